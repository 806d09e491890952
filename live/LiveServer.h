// A live server for robotics viewers over the Foxglove WebSocket protocol: channels advertised
// with protobuf schemas, messages published by reference, time messages, and viewers that
// subscribe to what they want. It knows nothing of the SDK: the live view feeds it.
//
// Threads: the server runs one thread of its own (an io_context), from start() to stop() or the
// destructor. Every other operation may be called from any thread and never waits for a viewer:
// it takes the server's lock for a few map operations and hands the rest to the server's thread.
// Each viewer has a bounded queue: replies and advertisements in order (at most
// maxQueuedReplyBytes, or the viewer is closed), one time message, and one message per subscribed
// channel, the newest, which replaces an unsent older one. A viewer that is slow sees fewer
// messages, never old ones, and keeps at most one message per subscribed channel alive besides
// the one being sent; a send that does not complete within sendTimeout closes the viewer.
#ifndef VANTREL_LIVE_SERVER_H
#define VANTREL_LIVE_SERVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LiveDiagnostics.h"
#include "LiveProtocol.h"

namespace Vantrel {
namespace Live {

struct LiveServerOptions {
  /// The address to listen on: the loopback unless another is named.
  std::string address = "127.0.0.1";
  /// The port; 0 picks a free one, which port() reports.
  uint16_t port = 8765;
  /// Shown by viewers as the server's name.
  std::string name = "Vantrel live view";
  /// At most this many messages a second on each channel (and time messages), so that watching
  /// costs little however fast the session runs; 0 passes every message.
  double maxMessagesPerSecond = 30;
  /// Viewers at once; one more is told so in a status message and closed.
  std::size_t maxViewers = 8;
  /// The largest message a viewer may send; a larger one closes it (close code 1009).
  std::size_t maxViewerMessageBytes = std::size_t{64} * 1024;
  /// Replies and advertisements queued for one viewer and not yet sent; beyond it, it is closed.
  std::size_t maxQueuedReplyBytes = std::size_t{8} * 1024 * 1024;
  /// Requests refused to one viewer before it is closed.
  unsigned maxRefusals = 32;
  /// How long one send to a viewer may take before the viewer is closed (it does not read).
  std::chrono::milliseconds sendTimeout{5000};
  /// How long a connection may take to send its HTTP request.
  std::chrono::milliseconds handshakeTimeout{10000};
  /// On stop, how long viewers are given to receive the end notice and close.
  std::chrono::milliseconds endGrace{1000};
  /// Where the server's diagnostics go, called on the server's thread or the caller's; empty:
  /// standard error, one line each.
  DiagnosticWriter diagnostics;
};

enum class StartResult {
  Started,
  AlreadyStarted,
  BadAddress,    ///< the address is not an IP address
  CannotListen,  ///< the address or port could not be bound (in use, not ours)
};

/// A piece of a message's payload, which stays valid as long as the message's owner lives.
struct Piece {
  const void* data;
  std::size_t size;
};

class LiveServer {
 public:
  explicit LiveServer(LiveServerOptions options = LiveServerOptions());
  /// Stops the server (see stop()).
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  /// Listens (on the caller's thread, so that a failure is known at once) and starts the server's
  /// thread. Writes the address to open, or why it could not listen, as a diagnostic.
  StartResult start();
  /// Sends every viewer a status message that the session ended and closes it, giving them
  /// endGrace in all, then ends the server's thread. Idempotent; the channels stay as they are.
  void stop();

  bool running() const;
  /// The port listened on (the one picked when the options asked for 0); 0 before start().
  uint16_t port() const;
  /// ws://ADDRESS:PORT, what a viewer opens.
  std::string url() const;

  /// Adds a channel and advertises it to every viewer, now and to those that join later.
  /// Returns its id (from 1, never reused).
  uint32_t advertise(const ChannelInfo& channel);
  /// Removes a channel: viewers are told, their subscriptions and unsent messages of it dropped.
  void unadvertise(uint32_t channelId);
  /// True when a message published now on the channel would reach a viewer: somebody subscribed
  /// and the rate cap lets it through. The caller converts nothing when it is false.
  bool wanted(uint32_t channelId) const;
  /// The same for a message of frame `frame` (see publish()): the cap counts frames, so the
  /// further messages of a frame that passed pass too.
  bool wanted(uint32_t channelId, std::optional<uint64_t> frame) const;
  /// Queues a message for every viewer subscribed to the channel, when wanted() would say so;
  /// returns whether it did. The pieces are sent as they are, one after the other, and `owner`
  /// keeps them alive until every viewer has sent or dropped it. `frame` names the frame that the
  /// message belongs to (a caller that publishes several messages per frame numbers its frames;
  /// without it the time stamp names it). A viewer that has not yet been sent the channel's
  /// messages of an older frame gets this one instead of them; those of the same frame are all
  /// sent, in order. Frames are told apart by `frame`, so frames that share a time stamp (an
  /// engine that sends no time, or a paused one) are capped and replaced as any others.
  bool publish(uint32_t channelId, uint64_t timestampNs, std::vector<Piece> pieces,
               std::shared_ptr<const void> owner, std::optional<uint64_t> frame = std::nullopt);
  /// Tells every viewer the time (the time stamp of the messages that follow), within the cap.
  void time(uint64_t timestampNs);

  /// Viewers connected now (those turned away not counted).
  std::size_t viewerCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> m_Impl;
};

}  // namespace Live
}  // namespace Vantrel

#endif
