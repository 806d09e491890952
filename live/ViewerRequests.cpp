/*
 * Turns each message a viewer sends into a request, and keeps one viewer's subscriptions. Text
 * messages are parsed as JSON: subscribe and unsubscribe become requests that carry uint32 ids.
 * Every other operation, and every binary message, comes back as a refusal with its reason.
 * ViewerSubscriptions::apply then checks a request against two maps that mirror each other
 * (channel to subscription, subscription to channel) and reports each change, with all refusals
 * joined into one string.
 */
#include "ViewerRequests.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace Vantrel {
namespace Live {

namespace {

using Kind = ViewerRequest::Kind;
using Json = nlohmann::json;

// A uint32 of the JSON, or false: ids are never negative, fractional or wider.
bool uint32Of(const Json& json, uint32_t& value) {
  // is_number_unsigned is false for negative and floating numbers, so -1 and 1.5 stop here;
  // 4294967296 passes this check but fails the next.
  if (!json.is_number_unsigned()) return false;
  const auto number = json.get<Json::number_unsigned_t>();
  if (number > UINT32_MAX) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

// The member `name` of an object, or null.
const Json* memberOf(const Json& object, const char* name) {
  // A non-object gives null rather than an exception, so a subscriptions item that is a bare
  // number is refused like a missing member.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

ViewerRequest refused(std::string why) {
  ViewerRequest request;
  request.kind = Kind::Refused;
  request.refusal = std::move(why);
  return request;
}

// Operations of the protocol that belong to capabilities this server does not offer.
constexpr std::array<const char*, 8> kNotOffered = {"getParameters",
                                                    "setParameters",
                                                    "subscribeParameterUpdates",
                                                    "fetchAsset",
                                                    "unsubscribeParameterUpdates",
                                                    "subscribeConnectionGraph",
                                                    "unsubscribeConnectionGraph",
                                                    "unadvertiseServices"};

constexpr char kNoPublishing[] = "publishing is not offered: the server has no clientPublish";

ViewerRequest parseSubscribe(const Json& message) {
  const Json* list = memberOf(message, "subscriptions");
  if (list == nullptr || !list->is_array())
    return refused("subscribe without a \"subscriptions\" array");
  ViewerRequest request;
  request.kind = Kind::Subscribe;
  // One bad item refuses the whole subscribe: none of its subscriptions reach apply, not even the
  // valid ones before it.
  for (const Json& item : *list) {
    const Json* id = memberOf(item, "id");
    const Json* channel = memberOf(item, "channelId");
    Subscription subscription;
    if (id == nullptr || channel == nullptr || !uint32Of(*id, subscription.id) ||
        !uint32Of(*channel, subscription.channelId))
      return refused("subscribe: each subscription needs an \"id\" and a \"channelId\" (uint32)");
    request.subscriptions.push_back(subscription);
  }
  return request;
}

ViewerRequest parseUnsubscribe(const Json& message) {
  const Json* list = memberOf(message, "subscriptionIds");
  if (list == nullptr || !list->is_array())
    return refused("unsubscribe without a \"subscriptionIds\" array");
  ViewerRequest request;
  request.kind = Kind::Unsubscribe;
  for (const Json& item : *list) {
    uint32_t id = 0;
    if (!uint32Of(item, id)) return refused("unsubscribe: each subscription id is a uint32");
    request.subscriptionIds.push_back(id);
  }
  return request;
}

ViewerRequest parseText(std::string_view bytes) {
  // Without exceptions: what is not JSON comes back discarded. The parser keeps its nesting on the
  // heap, within the message bound.
  const Json document = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (document.is_discarded()) return refused("not JSON");
  if (!document.is_object()) return refused("not a JSON object");
  const Json* op = memberOf(document, "op");
  if (op == nullptr || !op->is_string()) return refused("a message without an \"op\" string");
  const std::string& name = op->get_ref<const std::string&>();
  if (name == "subscribe") return parseSubscribe(document);
  if (name == "unsubscribe") return parseUnsubscribe(document);
  // Viewer-side advertise and unadvertise are publishing, which is refused with the same reason as
  // binary opcode 0x01.
  if (name == "advertise" || name == "unadvertise") return refused(kNoPublishing);
  for (const char* notOffered : kNotOffered) {
    if (name == notOffered)
      return refused("operation \"" + name + "\" is not offered by this server");
  }
  // The unknown name goes through printable, so control and non-ASCII bytes come back as '?' and a
  // long name is cut; the names matched above are known and echoed as they are.
  return refused("unknown operation \"" + printable(name) + "\"");
}

ViewerRequest parseBinary(std::string_view bytes) {
  if (bytes.empty()) return refused("an empty binary message");
  // The cast makes bytes above 0x7f into 0x80 to 0xff, so both kHex indexes stay within 0 to 15.
  const auto opcode = static_cast<uint8_t>(bytes[0]);
  if (opcode == 0x01) return refused(kNoPublishing);
  if (opcode == 0x02) return refused("service calls are not offered by this server");
  static constexpr char kHex[] = "0123456789abcdef";
  // Two hex digits: opcode 0xA3 gives kHex[10] 'a' and kHex[3] '3', so "0xa3".
  return refused(std::string("a binary message of unknown opcode 0x") + kHex[opcode >> 4] +
                 kHex[opcode & 15]);
}

// Joins reasons with "; ", so that one reply names every failed item of a request.
void appendRefusal(std::string& refusal, const std::string& why) {
  if (!refusal.empty()) refusal += "; ";
  refusal += why;
}

}  // namespace

ViewerRequest parseViewerMessage(ViewerMessageKind kind, std::string_view bytes) {
  return kind == ViewerMessageKind::Text ? parseText(bytes) : parseBinary(bytes);
}

ViewerSubscriptions::Result ViewerSubscriptions::apply(
    const ViewerRequest& request, const std::function<bool(uint32_t)>& channelExists) {
  Result result;
  // A refused request changes no state; only its reason passes through.
  if (request.kind == Kind::Refused) {
    result.refusal = request.refusal;
    return result;
  }
  for (const Subscription& subscription : request.subscriptions) {
    const std::string which = "subscription " + std::to_string(subscription.id) + ": ";
    // Looked up before the checks so that the third branch can name the subscription that already
    // holds the channel.
    const auto channelTaken = m_ByChannel.find(subscription.channelId);
    // The checks run in order (missing channel, then id in use, then channel taken), so each
    // subscription gets one reason. Each accepted one is stored at once, so a request with two
    // subscriptions to channel 3 accepts the first and refuses the second as already subscribed.
    if (!channelExists(subscription.channelId)) {
      appendRefusal(result.refusal, which + "no channel " + std::to_string(subscription.channelId));
    } else if (m_BySubscription.count(subscription.id) != 0) {
      appendRefusal(result.refusal, which + "the id is in use");
    } else if (channelTaken != m_ByChannel.end()) {
      appendRefusal(result.refusal, which + "channel " + std::to_string(subscription.channelId) +
                                        " is already subscribed as " +
                                        std::to_string(channelTaken->second));
    } else {
      m_BySubscription.emplace(subscription.id, subscription.channelId);
      m_ByChannel.emplace(subscription.channelId, subscription.id);
      result.changes.push_back({subscription.channelId, subscription.id, true});
    }
  }
  // Subscriptions are applied before unsubscriptions, and each unknown id adds its own reason
  // while the rest still go through.
  for (const uint32_t id : request.subscriptionIds) {
    const auto found = m_BySubscription.find(id);
    if (found == m_BySubscription.end()) {
      appendRefusal(result.refusal, "unsubscribe: no subscription " + std::to_string(id));
      continue;
    }
    // The channel is read from the entry before it is erased, since found is invalid after the
    // erase.
    result.changes.push_back({found->second, id, false});
    m_ByChannel.erase(found->second);
    m_BySubscription.erase(found);
  }
  return result;
}

// Removes this viewer's subscription to a channel from both maps and returns whether there was
// one; a channel nobody subscribed to changes nothing.
bool ViewerSubscriptions::dropChannel(uint32_t channelId) {
  const auto found = m_ByChannel.find(channelId);
  if (found == m_ByChannel.end()) return false;
  m_BySubscription.erase(found->second);
  m_ByChannel.erase(found);
  return true;
}

bool ViewerSubscriptions::subscriptionOf(uint32_t channelId, uint32_t& subscriptionId) const {
  const auto found = m_ByChannel.find(channelId);
  if (found == m_ByChannel.end()) return false;
  subscriptionId = found->second;
  return true;
}

std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  // Keeps only printable ASCII, 0x20 through 0x7e. Bytes above 0x7f fail one bound or the other
  // whether char is signed or not, so they become '?'.
  for (const char c : text.substr(0, limit)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  // The "..." marks a cut: a text of limit+1 characters gives its first limit characters followed
  // by "...".
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace Live
}  // namespace Vantrel
