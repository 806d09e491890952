// The server's thread runs an io_context: the acceptor, each connection's HTTP request and each
// viewer's WebSocket, all with Boost.Beast. What the callers' threads and the server's thread
// share (channels, viewers' subscriptions and queues) is under one lock, held only for map and
// queue operations; every socket operation happens on the server's thread.
#include "LiveServer.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "HttpAnswer.h"
#include "ViewerRequests.h"

namespace Vantrel {
namespace Live {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
namespace D = Diagnostics;

namespace {

// The status text sent with going_away, both when stop() ends the session and when a viewer
// finishes its handshake while the server is ending.
constexpr char kSessionEnded[] = "The Vantrel session ended.";
// The request of a connection that is not yet a viewer: a WebSocket upgrade has no body.
constexpr std::size_t kRequestHeaderLimit = std::size_t{8} * 1024;
// A request whose body is larger than this fails to parse, and the connection is turned away with
// the parser's error message.
constexpr std::size_t kRequestBodyLimit = 1024;

// One published message, shared by every subscribed viewer's queue. `pieces` point into memory
// that `owner` keeps alive until the last viewer lets go of the message. `frame` is the key that
// groups messages and that the cap counts.
struct Message {
  uint64_t timestampNs;
  uint64_t frame;  // what the message's frame is told apart by
  std::vector<Piece> pieces;
  std::shared_ptr<const void> owner;
};

// `subscribers` counts the viewers subscribed to the channel; publish and wanted refuse at 0. The
// last* fields hold the cap's state and change only when a message is taken (publish).
struct Channel {
  ChannelInfo info;
  std::size_t subscribers = 0;
  std::optional<Clock::time_point> lastPublished;
  std::optional<uint64_t> lastPublishedFrame;  // the frame that passed last
};

// True when a message may pass the cap now, and notes it as passed when `take`.
bool passesCap(std::optional<Clock::time_point>& last, double perSecond, bool take) {
  // With perSecond 10 the interval is 0.1 s, so a message 50 ms after the last one is refused and
  // `last` stays as it was. A perSecond of 0 or less means no cap.
  const Clock::time_point now = Clock::now();
  if (perSecond > 0 && last && now - *last < std::chrono::duration<double>(1.0 / perSecond))
    return false;
  if (take) last = now;
  return true;
}

// The cap counts frames, not messages: the messages of a frame that passed (its transforms on /tf,
// say) pass with it, so that a viewer never gets half of a frame's picture of the world.
bool framePassesCap(Channel& channel, std::optional<uint64_t> frame, double perSecond, bool take) {
  // A frame equal to the last one that passed goes through without the time check and without
  // moving the clock. A frame of nullopt never matches here.
  if (frame && channel.lastPublishedFrame == frame) return true;
  if (!passesCap(channel.lastPublished, perSecond, take)) return false;
  if (take) channel.lastPublishedFrame = frame;
  return true;
}

// Splits on commas, trims spaces and tabs, and compares each token exactly, case included. "json,
// foxglove.websocket.v1" matches on the second token. An absent header gives an empty view, and so
// false.
bool offersSubprotocol(beast::string_view header) {
  // A comma-separated list of tokens.
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    beast::string_view token = header.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token == kSubprotocol) return true;
    if (comma == beast::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// One WebSocket connection after its upgrade. Socket state is touched only on the server's thread,
// and the queues only under the server's lock. `buffers` point into sendingText, sendingMessage,
// header or timeBytes, so these stay set until the write's completion clears them.
class Viewer {
 public:
  Viewer(websocket::stream<tcp::socket> stream, std::string address)
      : ws(std::move(stream)), sendTimer(ws.get_executor()), peer(std::move(address)) {}

  websocket::stream<tcp::socket> ws;
  beast::flat_buffer readBuffer;
  net::steady_timer sendTimer;
  std::string peer;
  // Counts this viewer's refused requests; refuseLocked closes the viewer when the count reaches
  // maxRefusals.
  unsigned refusals = 0;
  bool socketClosed = false;  // server's thread only

  // Under the server's lock.
  ViewerSubscriptions subscriptions;
  // JSON texts, sent ahead of anything else. replyBytes is their total size, kept within
  // maxQueuedReplyBytes by queueReplyLocked.
  std::deque<std::shared_ptr<const std::string>> replies;
  std::size_t replyBytes = 0;
  // By channel, the unsent messages of its newest frame.
  std::map<uint32_t, std::deque<std::shared_ptr<const Message>>> latest;
  // A channel is pushed when its slot is first filled and pushed back to the front when part of a
  // frame remains, so each channel appears at most once.
  std::deque<uint32_t> order;  // channels of `latest`, in order
  // Only the newest time is kept; each call of time() overwrites it.
  std::optional<uint64_t> time;
  // writing marks a write or close in flight, and wakePending a posted sendNext. Together they
  // allow at most one send chain per viewer.
  bool writing = false;
  bool wakePending = false;
  bool closing = false;  // sends what is queued, then closes with closeCode
  bool closed = false;   // sends nothing more
  websocket::close_code closeCode = websocket::close_code::normal;

  // The send in flight, on the server's thread.
  uint64_t sendSerial = 0;
  std::shared_ptr<const std::string> sendingText;
  std::shared_ptr<const Message> sendingMessage;
  MessageDataHeader header{};
  TimeMessage timeBytes{};
  std::vector<net::const_buffer> buffers;
};

// A connection until its HTTP request is read and answered or it becomes a viewer.
struct Handshake {
  // The timer bounds the wait for the request (handshakeTimeout). It is cancelled once the request
  // fails, the response is written or the upgrade completes.
  explicit Handshake(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  net::steady_timer timer;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  http::response<http::string_body> response;
  std::string peer;
};

struct LiveServer::Impl {
  explicit Impl(LiveServerOptions o) : options(std::move(o)) {}

  LiveServerOptions options;
  // A concurrency hint of 1: a single thread runs this io_context.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  // retryTimer spaces out accept retries after errors. graceTimer bounds how long the end waits
  // for viewers to close.
  net::steady_timer retryTimer{io};
  net::steady_timer graceTimer{io};
  // Keeps io.run() from returning while there is no work. stop() resets it so that run() returns
  // once the remaining handlers finish.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;

  mutable std::mutex mutex;
  // Under the lock.
  std::map<uint32_t, Channel> channels;
  // Ids start at 1 and only ever increase, so a channel id is not given out twice by one server.
  uint32_t nextChannelId = 1;
  std::vector<std::shared_ptr<Viewer>> viewers;  // admitted and not closing
  // Whether `viewers` has any, readable without the lock: a frame that nobody watches is asked
  // about many times (each channel it would make, the time), and the answer is no without taking
  // the lock. Only viewers in the list are sent anything, so a stale answer costs at most the
  // frame that a viewer joined during.
  std::atomic<bool> watched{false};
  std::optional<Clock::time_point> lastTime;
  bool running = false;
  bool ending = false;
  uint16_t boundPort = 0;

  // The server's thread only.
  std::vector<std::weak_ptr<Handshake>> handshakes;
  // Pruned of expired entries on each upgrade. The end uses it to count open sockets and to
  // force-close the ones left.
  std::vector<std::weak_ptr<Viewer>> sockets;  // every WebSocket not yet closed
  // Set by start() from the system clock's tick count, so each start gives a new id.
  std::string sessionId;

  // When no writer is set in the options, the text goes to stderr with a newline.
  void write(const Diagnostic& diagnostic, const std::string& detail) const {
    const std::string text = diagnostic.text + detail;
    if (options.diagnostics) {
      options.diagnostics(diagnostic.level, text);
      return;
    }
    std::cerr << text + "\n" << std::flush;
  }

  std::string urlLocked() const {
    const bool v6 = options.address.find(':') != std::string::npos;
    return "ws://" + (v6 ? "[" + options.address + "]" : options.address) + ":" +
           std::to_string(boundPort);
  }

  // ---- Queues, under the lock.

  void wakeLocked(const std::shared_ptr<Viewer>& viewer) {
    // Posts only when the viewer is idle. A viewer that is busy writing picks up new data when its
    // write completes and calls sendNext.
    if (viewer->writing || viewer->wakePending || viewer->closed) return;
    viewer->wakePending = true;
    net::post(io, [this, viewer] { sendNext(viewer); });
  }

  // Takes the viewer out of the publishing: no subscriptions, no unsent messages.
  void unsubscribeAllLocked(const std::shared_ptr<Viewer>& viewer) {
    // Decrements each subscribed channel's count. Channels already unadvertised are skipped.
    for (const auto& [channelId, subscriptionId] : viewer->subscriptions.byChannel()) {
      (void)subscriptionId;
      const auto channel = channels.find(channelId);
      if (channel != channels.end()) --channel->second.subscribers;
    }
    viewer->subscriptions = ViewerSubscriptions();
    viewer->latest.clear();
    viewer->order.clear();
    viewer->time.reset();
    // Removing the viewer from `viewers` is what makes publish, time and advertise skip it from
    // now on.
    for (auto it = viewers.begin(); it != viewers.end(); ++it) {
      if (*it == viewer) {
        viewers.erase(it);
        break;
      }
    }
    viewersChangedLocked();
  }

  // The release store pairs with the acquire loads in wanted() and time().
  void viewersChangedLocked() { watched.store(!viewers.empty(), std::memory_order_release); }

  // Stops everything for a viewer that cannot be served any more; its socket is closed on the
  // server's thread, with one diagnostic.
  void abandonLocked(const std::shared_ptr<Viewer>& viewer, const std::string& why) {
    // Later calls do nothing, so a viewer gets one diagnostic and one close.
    if (viewer->closed) return;
    unsubscribeAllLocked(viewer);
    viewer->closed = true;
    viewer->replies.clear();
    viewer->replyBytes = 0;
    // Posted because the caller holds the lock and may be off the server's thread; closeSocket
    // takes the lock itself.
    net::post(io, [this, viewer, why] {
      write(D::kViewerClosed, viewer->peer + ": " + why);
      closeSocket(viewer);
    });
  }

  void queueReplyLocked(const std::shared_ptr<Viewer>& viewer,
                        const std::shared_ptr<const std::string>& text) {
    if (viewer->closed) return;
    // With a limit of 1,000,000 bytes, 999,990 queued and a 20-byte text, the whole viewer is
    // abandoned, not just the reply dropped.
    if (viewer->replyBytes + text->size() > options.maxQueuedReplyBytes) {
      abandonLocked(viewer, "more than " + std::to_string(options.maxQueuedReplyBytes) +
                                " bytes of replies unread");
      return;
    }
    viewer->replies.push_back(text);
    viewer->replyBytes += text->size();
    wakeLocked(viewer);
  }

  void dropSlotLocked(Viewer& viewer, uint32_t channelId) {
    // No slot means nothing in `order` either, so `latest` and `order` stay in step.
    if (viewer.latest.erase(channelId) == 0) return;
    for (auto it = viewer.order.begin(); it != viewer.order.end(); ++it) {
      if (*it == channelId) {
        viewer.order.erase(it);
        break;
      }
    }
  }

  // Sends what is queued, then closes with `code`.
  void closeAfterLocked(const std::shared_ptr<Viewer>& viewer, websocket::close_code code,
                        const std::string& status, StatusLevel level) {
    // Unsubscribing first stops further data. The status reply goes out before the close because
    // sendNext sends all replies before it closes.
    if (viewer->closed || viewer->closing) return;
    unsubscribeAllLocked(viewer);
    queueReplyLocked(viewer, std::make_shared<const std::string>(statusJson(level, status)));
    viewer->closing = true;
    viewer->closeCode = code;
    wakeLocked(viewer);
  }

  // ---- Sending, on the server's thread.

  void armSendTimer(const std::shared_ptr<Viewer>& viewer) {
    // Ties the callback to this send, since the timer is rearmed for every send.
    const uint64_t serial = ++viewer->sendSerial;
    viewer->sendTimer.expires_after(options.sendTimeout);
    viewer->sendTimer.async_wait([this, viewer, serial](const ErrorCode& ec) {
      // An error means the timer was cancelled because the send completed, or the io_context is
      // shutting down.
      if (ec || viewer->sendSerial != serial || viewer->socketClosed) return;
      bool stalled = false;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        // A write still pending at the timeout counts as stalled. Marking the viewer closed under
        // the lock stops all queuing. Closing the socket then aborts the write, whose handler
        // finds socketClosed already set.
        stalled = viewer->writing && !viewer->closed;
        if (stalled) {
          unsubscribeAllLocked(viewer);
          viewer->closed = true;
        }
      }
      if (!stalled) return;
      write(D::kViewerClosed, viewer->peer + ": a send did not complete within " +
                                  std::to_string(options.sendTimeout.count()) + " ms");
      closeSocket(viewer);
    });
  }

  void sendNext(const std::shared_ptr<Viewer>& viewer) {
    // Sends in priority order: queued replies, then the close, then the time, then channel
    // messages, one per call.
    std::unique_lock<std::mutex> lock(mutex);
    viewer->wakePending = false;
    // Clearing wakePending first lets a later wake post again.
    if (viewer->writing || viewer->closed || viewer->socketClosed) return;
    bool text = false;
    viewer->buffers.clear();
    if (!viewer->replies.empty()) {
      viewer->sendingText = std::move(viewer->replies.front());
      viewer->replies.pop_front();
      viewer->replyBytes -= viewer->sendingText->size();
      viewer->buffers.emplace_back(viewer->sendingText->data(), viewer->sendingText->size());
      text = true;
    } else if (viewer->closing) {
      viewer->writing = true;
      lock.unlock();
      armSendTimer(viewer);
      // Whether the close handshake succeeds or fails, the socket is closed.
      viewer->ws.async_close(viewer->closeCode, [this, viewer](const ErrorCode&) {
        viewer->sendTimer.cancel();
        closeSocket(viewer);
      });
      return;
    } else if (viewer->time) {
      // Stored on the viewer because the buffer must outlive the asynchronous write.
      viewer->timeBytes = timeMessage(*viewer->time);
      viewer->time.reset();
      viewer->buffers.emplace_back(viewer->timeBytes.data(), viewer->timeBytes.size());
    } else if (!viewer->order.empty()) {
      const uint32_t channelId = viewer->order.front();
      viewer->order.pop_front();
      const auto slot = viewer->latest.find(channelId);
      uint32_t subscriptionId = 0;
      // A slot exists only while its subscription does (both go together), so this holds.
      if (slot == viewer->latest.end() ||
          !viewer->subscriptions.subscriptionOf(channelId, subscriptionId))
        return;
      viewer->sendingMessage = std::move(slot->second.front());
      slot->second.pop_front();
      if (slot->second.empty()) {
        viewer->latest.erase(slot);
      } else {
        // Putting the channel back at the front keeps a frame's remaining messages ahead of other
        // channels.
        viewer->order.push_front(channelId);  // the rest of the frame goes next
      }
      // Held on the viewer for the same reason as timeBytes.
      viewer->header = messageDataHeader(subscriptionId, viewer->sendingMessage->timestampNs);
      viewer->buffers.emplace_back(viewer->header.data(), viewer->header.size());
      for (const Piece& piece : viewer->sendingMessage->pieces)
        viewer->buffers.emplace_back(piece.data, piece.size);
    } else {
      return;
    }
    viewer->writing = true;
    // The lock is released before any socket call. writing = true keeps wakes from other threads
    // from posting meanwhile.
    lock.unlock();
    // Chooses a text or a binary frame for this message.
    viewer->ws.text(text);
    armSendTimer(viewer);
    viewer->ws.async_write(viewer->buffers, [this, viewer](const ErrorCode& ec, std::size_t) {
      viewer->sendTimer.cancel();
      {
        const std::lock_guard<std::mutex> relock(mutex);
        viewer->writing = false;
      }
      // What was sent is let go here, on the server's thread: its owner may go with it.
      viewer->sendingText.reset();
      viewer->sendingMessage.reset();
      viewer->buffers.clear();
      if (ec) {
        // lost() does nothing when the socket was already closed, for example by the stall timer.
        lost(viewer, ec);
        return;
      }
      sendNext(viewer);
    });
  }

  void closeSocket(const std::shared_ptr<Viewer>& viewer) {
    // Runs only on the server's thread, so socketClosed needs no lock. A second call returns here.
    if (viewer->socketClosed) return;
    viewer->socketClosed = true;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      unsubscribeAllLocked(viewer);
      viewer->closed = true;
      viewer->replies.clear();
      viewer->replyBytes = 0;
    }
    viewer->sendTimer.cancel();
    ErrorCode ignored;
    beast::get_lowest_layer(viewer->ws).close(ignored);
    // During the end, closing the last open socket cancels the grace timer, whose pending wait
    // would otherwise keep io.run() from returning.
    if (endingNow() && openSockets() == 0) graceTimer.cancel();
  }

  bool endingNow() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return ending;
  }

  // Counts viewers that are still alive and whose socket is still open.
  std::size_t openSockets() {
    std::size_t open = 0;
    for (const auto& weak : sockets) {
      const auto viewer = weak.lock();
      if (viewer && !viewer->socketClosed) ++open;
    }
    return open;
  }

  // A viewer whose connection failed or that left.
  void lost(const std::shared_ptr<Viewer>& viewer, const ErrorCode& ec) {
    if (viewer->socketClosed) return;
    bool quiet = false;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // A viewer the server itself closed has already had its diagnostic.
      quiet = viewer->closed || viewer->closing;
    }
    if (!quiet) {
      // Only these three codes count as the viewer leaving; any other error is shown with its
      // message.
      const bool left = ec == websocket::error::closed || ec == net::error::eof ||
                        ec == net::error::connection_reset;
      write(D::kViewerLeft, left ? viewer->peer : viewer->peer + " (" + ec.message() + ")");
    }
    closeSocket(viewer);
  }

  // ---- Reading, on the server's thread.

  void read(const std::shared_ptr<Viewer>& viewer) {
    // Each completion calls onRead, which starts the next read, so one read is in flight per
    // viewer.
    viewer->ws.async_read(viewer->readBuffer,
                          [this, viewer](const ErrorCode& ec, std::size_t) { onRead(viewer, ec); });
  }

  // Why a read error means the viewer broke the rules, or empty when it left or was lost.
  std::string violation(const ErrorCode& ec) const {
    // message_too_big comes from the read_message_max set in upgrade().
    if (ec == websocket::error::message_too_big)
      return "a message above " + std::to_string(options.maxViewerMessageBytes) + " bytes";
    if (ec == websocket::error::bad_frame_payload) return "a text message that is not UTF-8";
    // Any other WebSocket-category error except `closed` is a breach of the protocol. Errors from
    // other categories fall through as a lost connection.
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category() &&
        ec != websocket::error::closed)
      return "it broke the WebSocket protocol (" + ec.message() + ")";
    return std::string();
  }

  void onRead(const std::shared_ptr<Viewer>& viewer, const ErrorCode& ec) {
    if (viewer->socketClosed) return;
    const std::string why = violation(ec);
    if (!why.empty()) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        unsubscribeAllLocked(viewer);
        viewer->closed = true;
      }
      write(D::kViewerClosed, viewer->peer + ": " + why);
      closeSocket(viewer);
      return;
    }
    if (ec) {
      lost(viewer, ec);
      return;
    }
    const auto data = viewer->readBuffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    const ViewerRequest request = parseViewerMessage(
        viewer->ws.got_text() ? ViewerMessageKind::Text : ViewerMessageKind::Binary, bytes);
    // The whole buffer is consumed once the message is parsed, so each read starts empty.
    viewer->readBuffer.consume(viewer->readBuffer.size());
    std::string refusal;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // A closing or closed viewer keeps being read so the close handshake can complete, but its
      // requests are ignored.
      if (viewer->closing || viewer->closed) {
        read(viewer);
        return;
      }
      // apply is given a test for whether a channel exists, and its changes keep each channel's
      // subscriber count in step.
      const ViewerSubscriptions::Result result = viewer->subscriptions.apply(
          request, [this](uint32_t id) { return channels.count(id) != 0; });
      for (const ViewerSubscriptions::Change& change : result.changes) {
        Channel& channel = channels.at(change.channelId);
        if (change.subscribed) {
          ++channel.subscribers;
        } else {
          --channel.subscribers;
          // Unsubscribing also drops the channel's unsent messages.
          dropSlotLocked(*viewer, change.channelId);
        }
      }
      refusal = result.refusal;
      if (!refusal.empty()) refuseLocked(viewer, refusal);
    }
    // The diagnostic is written outside the lock.
    if (!refusal.empty()) write(D::kViewerRefused, viewer->peer + ": " + refusal);
    read(viewer);
  }

  void refuseLocked(const std::shared_ptr<Viewer>& viewer, const std::string& refusal) {
    // With maxRefusals 3, refusals 1 and 2 each get an error status, and the third closes the
    // viewer with policy_error. With 0 or 1, the first refusal closes it.
    if (++viewer->refusals < options.maxRefusals) {
      queueReplyLocked(
          viewer, std::make_shared<const std::string>(statusJson(StatusLevel::Error, refusal)));
      return;
    }
    const std::string why =
        refusal + "; closed after " + std::to_string(options.maxRefusals) + " refused requests";
    closeAfterLocked(viewer, websocket::close_code::policy_error, why, StatusLevel::Error);
    // Posted because the lock is held here.
    net::post(io, [this, viewer] {
      write(D::kViewerClosed,
            viewer->peer + ": " + std::to_string(options.maxRefusals) + " refused requests");
    });
  }

  // ---- Connections, on the server's thread.

  void accept() {
    // Each completed accept starts the next one.
    acceptor.async_accept([this](const ErrorCode& ec, tcp::socket socket) {
      // Aborted, or a closed acceptor, means beginEnd closed it: accepting stops.
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors, for instance: try again shortly rather than spin.
        retryTimer.expires_after(std::chrono::milliseconds(100));
        retryTimer.async_wait([this](const ErrorCode& waited) {
          if (!waited) accept();
        });
        return;
      }
      handshake(std::move(socket));
      accept();
    });
  }

  void handshake(tcp::socket socket) {
    auto connection = std::make_shared<Handshake>(std::move(socket));
    ErrorCode ec;
    // The peer may already be gone, in which case it is named "unknown".
    const tcp::endpoint remote = connection->socket.remote_endpoint(ec);
    connection->peer = ec ? std::string("unknown")
                          : remote.address().to_string() + ":" + std::to_string(remote.port());
    connection->parser.header_limit(kRequestHeaderLimit);
    connection->parser.body_limit(kRequestBodyLimit);
    // Expired entries are pruned so that the list does not grow with every connection.
    handshakes.erase(std::remove_if(handshakes.begin(), handshakes.end(),
                                    [](const std::weak_ptr<Handshake>& h) { return h.expired(); }),
                     handshakes.end());
    handshakes.push_back(connection);
    connection->timer.expires_after(options.handshakeTimeout);
    // An error here means the timer was cancelled, because the request came or the end began.
    connection->timer.async_wait([this, connection](const ErrorCode& waited) {
      if (waited) return;
      write(D::kViewerTurnedAway, connection->peer + ": no request within " +
                                      std::to_string(options.handshakeTimeout.count()) + " ms");
      ErrorCode ignored;
      // Closing the socket aborts the pending read, whose handler sees operation_aborted and
      // writes nothing more.
      connection->socket.close(ignored);
    });
    http::async_read(connection->socket, connection->buffer, connection->parser,
                     [this, connection](const ErrorCode& readError, std::size_t) {
                       onRequest(connection, readError);
                     });
  }

  void onRequest(const std::shared_ptr<Handshake>& connection, const ErrorCode& ec) {
    if (ec) {
      connection->timer.cancel();
      // A connection closed before it said anything (a port check) is no news.
      if (ec != http::error::end_of_stream && ec != net::error::operation_aborted)
        write(D::kViewerTurnedAway, connection->peer + ": " + ec.message());
      ErrorCode ignored;
      connection->socket.close(ignored);
      return;
    }
    const http::request<http::string_body>& request = connection->parser.get();
    if (!websocket::is_upgrade(request)) {
      answer(connection, request);
      return;
    }
    // A missing header gives an empty view, so it is refused with a 400.
    if (!offersSubprotocol(request[http::field::sec_websocket_protocol])) {
      write(D::kViewerTurnedAway,
            connection->peer + ": it did not ask for the subprotocol " + kSubprotocol);
      respond(connection, http::status::bad_request, "text/plain; charset=utf-8",
              std::string("This port speaks the subprotocol ") + kSubprotocol + ".\n", true);
      return;
    }
    upgrade(connection);
  }

  void answer(const std::shared_ptr<Handshake>& connection,
              const http::request<http::string_body>& request) {
    // HEAD is answered as GET would be, without the body.
    const bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) {
      respond(connection, http::status::method_not_allowed, "text/plain; charset=utf-8",
              "Only GET is answered here.\n", true);
      return;
    }
    std::string url;
    {
      // The URL is built under the lock because it reads boundPort.
      const std::lock_guard<std::mutex> lock(mutex);
      url = urlLocked();
    }
    HttpAnswer page = answerHttp(std::string(request.target()), url);
    respond(connection, static_cast<http::status>(page.status), page.contentType,
            std::move(page.body), !head);
  }

  void respond(const std::shared_ptr<Handshake>& connection, http::status status,
               const std::string& contentType, std::string body, bool withBody) {
    auto& response = connection->response;
    // HTTP/1.1 with Connection: close: one request per connection.
    response.version(11);
    response.result(status);
    response.set(http::field::content_type, contentType);
    response.set(http::field::connection, "close");
    response.content_length(body.size());
    if (withBody) response.body() = std::move(body);
    // The length stays that of the body a GET would have, as HEAD requires.
    http::async_write(connection->socket, response, [connection](const ErrorCode&, std::size_t) {
      // Whatever the write's outcome, the send side is shut down and the socket closed.
      connection->timer.cancel();
      ErrorCode ignored;
      connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
      connection->socket.close(ignored);
    });
  }

  // The handshake's socket moves into the WebSocket stream. parser.release() hands over the
  // request already read, so the upgrade does not read it again.
  void upgrade(const std::shared_ptr<Handshake>& connection) {
    auto viewer = std::make_shared<Viewer>(
        websocket::stream<tcp::socket>(std::move(connection->socket)), connection->peer);
    ErrorCode ignored;
    // no_delay sends small messages at once instead of holding them back to batch.
    beast::get_lowest_layer(viewer->ws).set_option(tcp::no_delay(true), ignored);
    viewer->ws.read_message_max(options.maxViewerMessageBytes);
    // One frame per message: the payload's pieces go out in one gathered write.
    viewer->ws.auto_fragment(false);
    // Adds the chosen subprotocol to the 101 response.
    viewer->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, kSubprotocol);
      response.set(http::field::server, "Vantrel live view");
    }));
    sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                                 [](const std::weak_ptr<Viewer>& v) { return v.expired(); }),
                  sockets.end());
    sockets.push_back(viewer);
    viewer->ws.async_accept(connection->parser.release(),
                            [this, viewer, connection](const ErrorCode& ec) {
                              connection->timer.cancel();
                              if (ec) {
                                write(D::kViewerTurnedAway, viewer->peer + ": " + ec.message());
                                closeSocket(viewer);
                                return;
                              }
                              admit(viewer);
                            });
  }

  // Decides under the lock: while the server is ending, close with going_away; when full, close
  // with try_again_later; otherwise add the viewer and queue serverInfo and then an advertise of
  // every channel, in that order. The read is started in every case so the close handshake can
  // complete.
  void admit(const std::shared_ptr<Viewer>& viewer) {
    std::optional<std::string> turnedAway;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (ending) {
        closeAfterLocked(viewer, websocket::close_code::going_away, kSessionEnded,
                         StatusLevel::Info);
      } else if (viewers.size() >= options.maxViewers) {
        const std::string why =
            "too many viewers: at most " + std::to_string(options.maxViewers) + " at once";
        closeAfterLocked(viewer, websocket::close_code::try_again_later, why, StatusLevel::Error);
        turnedAway = why;
      } else {
        viewers.push_back(viewer);
        viewersChangedLocked();
        queueReplyLocked(
            viewer, std::make_shared<const std::string>(serverInfoJson(options.name, sessionId)));
        // The pointers into `channels` are used only while the lock is held.
        std::vector<std::pair<uint32_t, const ChannelInfo*>> all;
        for (const auto& [id, channel] : channels) all.emplace_back(id, &channel.info);
        queueReplyLocked(viewer, std::make_shared<const std::string>(advertiseJson(all)));
      }
    }
    if (turnedAway)
      write(D::kViewerTurnedAway, viewer->peer + ": " + *turnedAway);
    else if (!endingNow())
      write(D::kViewerJoined, viewer->peer);
    read(viewer);
  }

  // ---- The end, on the server's thread.

  void beginEnd() {
    ErrorCode ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    for (const auto& weak : handshakes) {
      if (const auto connection = weak.lock()) {
        connection->timer.cancel();
        connection->socket.close(ignored);
      }
    }
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // A copy, because closeAfterLocked removes each viewer from `viewers` while the loop runs.
      const std::vector<std::shared_ptr<Viewer>> ended = viewers;
      for (const auto& viewer : ended)
        closeAfterLocked(viewer, websocket::close_code::going_away, kSessionEnded,
                         StatusLevel::Info);
    }
    // With nothing open, returning lets io.run() end once the handlers finish, since stop() has
    // dropped the work guard.
    if (openSockets() == 0) return;
    graceTimer.expires_after(options.endGrace);
    graceTimer.async_wait([this](const ErrorCode& ec) {
      if (ec) return;
      for (const auto& weak : sockets) {
        if (const auto viewer = weak.lock()) closeSocket(viewer);
      }
    });
  }
};

LiveServer::LiveServer(LiveServerOptions options)
    : m_Impl(std::make_shared<Impl>(std::move(options))) {}

LiveServer::~LiveServer() { stop(); }

// Listens on the address and port of the options, with port 0 letting the system pick one. It then
// starts the server's thread and writes the address to open. Any failure closes the acceptor and
// returns a result with a diagnostic.
StartResult LiveServer::start() {
  Impl& impl = *m_Impl;
  {
    const std::lock_guard<std::mutex> lock(impl.mutex);
    if (impl.running) return StartResult::AlreadyStarted;
  }
  ErrorCode ec;
  const net::ip::address address = net::ip::make_address(impl.options.address, ec);
  if (ec) {
    impl.write(D::kNotStarted, "\"" + impl.options.address + "\" is not an IP address");
    return StartResult::BadAddress;
  }
  const tcp::endpoint endpoint(address, impl.options.port);
  // restart() is needed after an earlier run() returned, so that a second start runs handlers
  // again.
  impl.io.restart();
  impl.acceptor.open(endpoint.protocol(), ec);
  // reuse_address allows rebinding a port that still has connections in TIME_WAIT.
  if (!ec) impl.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl.acceptor.bind(endpoint, ec);
  if (!ec) impl.acceptor.listen(net::socket_base::max_listen_connections, ec);
  // local_endpoint gives the real port when the options ask for port 0.
  const tcp::endpoint bound = ec ? endpoint : impl.acceptor.local_endpoint(ec);
  if (ec) {
    ErrorCode ignored;
    impl.acceptor.close(ignored);
    impl.write(D::kNotStarted, impl.options.address + " port " + std::to_string(impl.options.port) +
                                   ": " + ec.message());
    return StartResult::CannotListen;
  }
  std::string url;
  {
    const std::lock_guard<std::mutex> lock(impl.mutex);
    impl.boundPort = bound.port();
    impl.running = true;
    impl.ending = false;
    url = impl.urlLocked();
  }
  impl.sessionId = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  // The work guard is set before the thread starts, so run() does not return at once for lack of
  // work.
  impl.work.emplace(impl.io.get_executor());
  impl.accept();
  // Captures impl by reference. The destructor calls stop(), which joins the thread before Impl
  // can go.
  impl.thread = std::thread([&impl] {
    try {
      impl.io.run();
    } catch (const std::exception& e) {
      impl.write(D::kServerFailed, e.what());
    }
  });
  impl.write(D::kListening, url);
  return StartResult::Started;
}

// Only the first call on a running server goes on. It posts beginEnd, drops the work guard and
// joins the thread, then clears the viewers so that watched reads false.
void LiveServer::stop() {
  Impl& impl = *m_Impl;
  {
    const std::lock_guard<std::mutex> lock(impl.mutex);
    if (!impl.running || impl.ending) return;
    impl.ending = true;
  }
  // Posted because sockets are touched only on the server's thread.
  net::post(impl.io, [&impl] { impl.beginEnd(); });
  impl.work.reset();
  if (impl.thread.joinable()) impl.thread.join();
  const std::lock_guard<std::mutex> lock(impl.mutex);
  impl.running = false;
  impl.viewers.clear();
  impl.viewersChangedLocked();
}

bool LiveServer::running() const {
  const std::lock_guard<std::mutex> lock(m_Impl->mutex);
  // Reads false as soon as stop() has begun.
  return m_Impl->running && !m_Impl->ending;
}

uint16_t LiveServer::port() const {
  const std::lock_guard<std::mutex> lock(m_Impl->mutex);
  return m_Impl->boundPort;
}

std::string LiveServer::url() const {
  const std::lock_guard<std::mutex> lock(m_Impl->mutex);
  return m_Impl->urlLocked();
}

// The channel is added even when the server is not running. Current viewers get an advertise now,
// and later viewers get it in admit's list.
uint32_t LiveServer::advertise(const ChannelInfo& channel) {
  Impl& impl = *m_Impl;
  const std::lock_guard<std::mutex> lock(impl.mutex);
  const uint32_t id = impl.nextChannelId++;
  Channel& added = impl.channels[id];
  added.info = channel;
  if (impl.viewers.empty()) return id;
  const auto text = std::make_shared<const std::string>(advertiseJson({{id, &added.info}}));
  // A copy, because queueReplyLocked may abandon a viewer and so remove it from `viewers`.
  const std::vector<std::shared_ptr<Viewer>> viewers = impl.viewers;
  for (const auto& viewer : viewers) impl.queueReplyLocked(viewer, text);
  return id;
}

// An unknown id does nothing. Each viewer subscribed to the channel loses its subscription and
// unsent messages, and every viewer is told the channel is gone.
void LiveServer::unadvertise(uint32_t channelId) {
  Impl& impl = *m_Impl;
  const std::lock_guard<std::mutex> lock(impl.mutex);
  if (impl.channels.erase(channelId) == 0) return;
  const auto text = std::make_shared<const std::string>(unadvertiseJson({channelId}));
  const std::vector<std::shared_ptr<Viewer>> viewers = impl.viewers;
  for (const auto& viewer : viewers) {
    if (viewer->subscriptions.dropChannel(channelId)) impl.dropSlotLocked(*viewer, channelId);
    impl.queueReplyLocked(viewer, text);
  }
}

bool LiveServer::wanted(uint32_t channelId) const { return wanted(channelId, std::nullopt); }

// Checks the lock-free flag first, then the channel under the lock. take = false means that asking
// does not use up the cap.
bool LiveServer::wanted(uint32_t channelId, std::optional<uint64_t> frame) const {
  Impl& impl = *m_Impl;
  if (!impl.watched.load(std::memory_order_acquire)) return false;
  const std::lock_guard<std::mutex> lock(impl.mutex);
  const auto channel = impl.channels.find(channelId);
  if (!impl.running || impl.ending || channel == impl.channels.end() ||
      channel->second.subscribers == 0)
    return false;
  return framePassesCap(channel->second, frame, impl.options.maxMessagesPerSecond, false);
}

bool LiveServer::publish(uint32_t channelId, uint64_t timestampNs, std::vector<Piece> pieces,
                         std::shared_ptr<const void> owner, std::optional<uint64_t> frame) {
  // Without a frame, the timestamp serves as one, so messages with the same timestamp go together
  // as one frame.
  const uint64_t frameKey = frame.value_or(timestampNs);
  Impl& impl = *m_Impl;
  std::shared_ptr<const Message> message;
  const std::lock_guard<std::mutex> lock(impl.mutex);
  const auto channel = impl.channels.find(channelId);
  if (!impl.running || impl.ending || channel == impl.channels.end() ||
      channel->second.subscribers == 0 ||
      !framePassesCap(channel->second, frameKey, impl.options.maxMessagesPerSecond, true))
    return false;
  message = std::make_shared<const Message>(
      Message{timestampNs, frameKey, std::move(pieces), std::move(owner)});
  for (const auto& viewer : impl.viewers) {
    uint32_t subscriptionId = 0;
    if (!viewer->subscriptions.subscriptionOf(channelId, subscriptionId)) continue;
    auto& slot = viewer->latest[channelId];
    if (slot.empty()) {
      viewer->order.push_back(channelId);
    } else if (slot.back()->frame != frameKey) {
      slot.clear();  // an older frame's, unsent: the newer one takes its place
    }
    slot.push_back(message);
    impl.wakeLocked(viewer);
  }
  return true;
}

// The time has a cap of its own, on lastTime. Each viewer keeps only the newest timestamp, sent
// ahead of channel messages.
void LiveServer::time(uint64_t timestampNs) {
  Impl& impl = *m_Impl;
  if (!impl.watched.load(std::memory_order_acquire)) return;
  const std::lock_guard<std::mutex> lock(impl.mutex);
  if (!impl.running || impl.ending || impl.viewers.empty() ||
      !passesCap(impl.lastTime, impl.options.maxMessagesPerSecond, true))
    return;
  for (const auto& viewer : impl.viewers) {
    viewer->time = timestampNs;
    impl.wakeLocked(viewer);
  }
}

std::size_t LiveServer::viewerCount() const {
  const std::lock_guard<std::mutex> lock(m_Impl->mutex);
  return m_Impl->viewers.size();
}

}  // namespace Live
}  // namespace Vantrel
