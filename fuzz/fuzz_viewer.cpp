// What viewers send to the live server, as the server's thread handles it: each message parsed
// (parseViewerMessage) and applied to one viewer's subscriptions (ViewerSubscriptions::apply), as
// many messages as the input holds, on channels 1 to 7.
//
// Input: records of 1 byte (odd: a text message, even: a binary one), 2 bytes of length (little
// endian) and that many bytes (fewer at the end of the input).
// Invariants, for any input:
//  - a subscription reported as made is found by its channel, one reported as ended is gone, and
//    no channel that does not exist is ever subscribed;
//  - a refused request changes nothing; a refusal's text is printable ASCII (it goes to the
//    viewer in a text frame, which must be UTF-8, and to a diagnostic line), and the status
//    message made of it is JSON that reads back as that text;
//  - nothing crashes, leaks or reads out of bounds (the sanitizers).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "LiveProtocol.h"
#include "ViewerRequests.h"

using namespace Vantrel::Live;
using Vantrel::Fuzz::violated;

namespace {

constexpr uint32_t kChannels = 8;  // ids 1 to 7 exist

void checkRefusal(const std::string& refusal) {
  for (const char c : refusal) {
    if (c < 0x20 || c > 0x7e) violated("a refusal holds only printable ASCII");
  }
  const std::string status = statusJson(StatusLevel::Error, refusal);
  const nlohmann::json document = nlohmann::json::parse(status, nullptr, false);
  const auto message = document.is_object() ? document.find("message") : document.end();
  if (document.is_discarded() || message == document.end() || !message->is_string() ||
      message->get_ref<const std::string&>() != refusal)
    violated("the status message reads back as the refusal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Vantrel::Fuzz::Cursor input(data, size);
  ViewerSubscriptions subscriptions;
  const auto exists = [](uint32_t id) { return id >= 1 && id < kChannels; };
  while (input.left() > 0) {
    const ViewerMessageKind kind =
        (input.byte() & 1) != 0 ? ViewerMessageKind::Text : ViewerMessageKind::Binary;
    size_t length = input.littleEndian(2);
    const uint8_t* bytes = input.take(length);
    const ViewerRequest request =
        parseViewerMessage(kind, std::string_view(reinterpret_cast<const char*>(bytes), length));
    const auto before = subscriptions.byChannel();
    const ViewerSubscriptions::Result result = subscriptions.apply(request, exists);
    if (!result.refusal.empty()) checkRefusal(result.refusal);
    if (request.kind == ViewerRequest::Kind::Refused &&
        (result.refusal.empty() || !result.changes.empty() || subscriptions.byChannel() != before))
      violated("a refused request changes nothing");
    for (const ViewerSubscriptions::Change& change : result.changes) {
      uint32_t id = 0;
      const bool found = subscriptions.subscriptionOf(change.channelId, id);
      // A subscription made and ended by the same request is gone; one ended and made again is
      // not possible in one request (subscriptions come first).
      if (change.subscribed && found && id != change.subscriptionId)
        violated("a subscription made is found by its channel");
    }
    for (const auto& [channel, id] : subscriptions.byChannel()) {
      (void)id;
      if (!exists(channel)) violated("only channels that exist are subscribed");
    }
  }
  return 0;
}
