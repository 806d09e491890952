// What a viewer sends, apart from the socket: a message is parsed into a request
// (parseViewerMessage) and the request applied to that viewer's subscriptions
// (ViewerSubscriptions::apply). Both are plain functions of their input, so that the tests and the
// fuzz target feed them bytes. Viewers are untrusted: anything but a well-formed subscribe or
// unsubscribe comes back as a refusal, whose text the server sends to the viewer as a status
// message and writes as one diagnostic line.
#ifndef VANTREL_LIVE_VIEWER_REQUESTS_H
#define VANTREL_LIVE_VIEWER_REQUESTS_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Vantrel {
namespace Live {

enum class ViewerMessageKind { Text, Binary };

struct Subscription {
  uint32_t id = 0;
  uint32_t channelId = 0;
};

struct ViewerRequest {
  enum class Kind { Subscribe, Unsubscribe, Refused };
  Kind kind = Kind::Refused;
  std::vector<Subscription> subscriptions;  // Subscribe
  std::vector<uint32_t> subscriptionIds;    // Unsubscribe
  std::string refusal;                      // Refused: why, for the viewer and the diagnostic
};

ViewerRequest parseViewerMessage(ViewerMessageKind kind, std::string_view bytes);

/// One viewer's subscriptions: at most one per channel, each id in use once.
class ViewerSubscriptions {
 public:
  struct Change {
    uint32_t channelId;
    uint32_t subscriptionId;
    bool subscribed;  // false: unsubscribed
  };
  struct Result {
    std::vector<Change> changes;
    std::string refusal;  // empty when the whole request was carried out
  };

  /// Carries out what can be of `request` (subscriptions to channels that exist, whose id and
  /// channel are not in use; unsubscriptions of ids in use), refusing the rest in one text.
  Result apply(const ViewerRequest& request, const std::function<bool(uint32_t)>& channelExists);
  /// Forgets the subscription to a channel that is gone; false when there was none.
  bool dropChannel(uint32_t channelId);
  /// The subscription id for `channelId`, or false.
  bool subscriptionOf(uint32_t channelId, uint32_t& subscriptionId) const;
  const std::map<uint32_t, uint32_t>& byChannel() const { return m_ByChannel; }

 private:
  std::map<uint32_t, uint32_t> m_BySubscription;  // subscription id -> channel id
  std::map<uint32_t, uint32_t> m_ByChannel;       // channel id -> subscription id
};

/// Viewer text fit for a status message and a diagnostic line: printable ASCII only, at most
/// `limit` characters, anything else replaced by '?'.
std::string printable(std::string_view text, std::size_t limit = 64);

}  // namespace Live
}  // namespace Vantrel

#endif
