// The engine's end of a connection: a listening socket, and one accepted client whose bytes are cut
// into frames by the client library's own frame reader (so that engine and client share one
// reading of the wire) and to whom messages, or bytes already encoded, are sent.
#ifndef VANTREL_ENGINE_CONNECTION_H
#define VANTREL_ENGINE_CONNECTION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ClientToEngineMessage.pb.h"
#include "EngineFrames.h"
#include "EngineToClientMessage.pb.h"
#include "zel_net.h"

namespace Vantrel {
namespace SDK {
namespace detail {
class FrameReader;
}  // namespace detail
}  // namespace SDK

namespace Engine {

/// The socket on which an engine waits for its clients.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Room for connections waiting to be accepted, as zel_net_open_listening_socket gives.
  static constexpr int kDefaultBacklog = 2;

  /// Listens on `host` and `port` ("0": a free port of the system's choice) with room for
  /// `backlog` connections waiting to be accepted. False when it cannot; zel_net_get_last_error()
  /// then tells why.
  bool open(const std::string& host, const std::string& port, int backlog = kDefaultBacklog);
  /// The port listened on; -1 when not listening.
  int port() const { return m_Port; }
  zel_net_socket_t& socket() { return m_Socket; }
  void close();

 private:
  zel_net_socket_t m_Socket;
  int m_Port = -1;
};

/// One wire frame received from the client.
struct ClientFrame {
  std::string raw;      // the whole frame, header included
  std::string payload;  // the bytes after the header
  bool decoded = false;
  SDK::ClientToEngineMessage message;
};

/// The engine side of one accepted connection. Its limits (frame size, send bound) are kept across
/// accept(); by default there are none.
class EngineConnection {
 public:
  EngineConnection();
  ~EngineConnection();
  EngineConnection(const EngineConnection&) = delete;
  EngineConnection& operator=(const EngineConnection&) = delete;

  /// Closes the client held, if any, and takes the next one from `listener`; false when none came
  /// within `timeout` seconds.
  bool accept(Listener& listener, float timeout);
  bool isOpen() const { return m_Socket.descriptor != -1; }
  void close();
  /// Closes so that what was sent still reaches the client: the unread bytes of a client would
  /// otherwise reset the connection and drop them. Stops sending, reads off without waiting what
  /// the client has sent already, then closes.
  void closeAfterSending();

  /// Refuses every frame whose header announces a payload above `bytes`, as soon as its header
  /// has arrived: receive() then gives Oversize and neither reads nor keeps the frame's payload,
  /// so that what a client announces costs nothing. 0: no limit.
  void limitFramesTo(uint64_t bytes);
  /// Makes a send that is not done within `seconds` of its call fail (a client that does not read,
  /// or reads a trickle): the bytes may then be partly sent, so the connection is to be closed.
  /// 0: sends wait as long as the client takes.
  void boundSendsTo(float seconds) { m_SendTimeout = seconds; }
  /// The payload length announced by the header that receive() refused with Oversize.
  int64_t refusedLength() const { return m_RefusedLength; }

  /// Makes a send end (fail) soon after `*stop` becomes true, whatever the client does; null: no
  /// such flag. The flag must outlive the connection's sends.
  void stopSendsWhen(const std::atomic<bool>* stop) { m_Stop = stop; }

  /// Sends `bytes` as they are, all of them or a failure (sendError() then says why).
  bool sendBytes(const std::string& bytes);
  bool sendBytes(const char* data, size_t size);
  const std::string& sendError() const { return m_SendError; }
  bool sendMessage(const SDK::EngineToClientMessage& message) { return sendBytes(frame(message)); }
  /// The messages' frames in one write.
  bool sendMessages(const std::vector<SDK::EngineToClientMessage>& messages) {
    return sendBytes(frame(messages));
  }

  enum class ReadResult { Frames, Nothing, Closed, BadFraming, Oversize };
  /// Waits up to `timeout` seconds, reads once and appends the frames completed to `frames`. A
  /// negative length or an undecodable frame gives BadFraming, a header above the frame limit
  /// Oversize; the frames before it are kept.
  ReadResult receive(float timeout, std::vector<ClientFrame>& frames);
  /// Cuts bytes received from the client into frames exactly as receive() does with what it reads,
  /// without a socket.
  ReadResult feed(const unsigned char* bytes, size_t count, std::vector<ClientFrame>& frames);

 private:
  /// Keeps a frame the reader completed for the receive() under way.
  void takeFrame(const unsigned char* data, size_t size);
  void resetReader();
  bool failSend(const char* why);

  zel_net_socket_t m_Socket;
  zel_net_set_t m_Set;
  std::unique_ptr<SDK::detail::FrameReader> m_Reader;
  std::vector<ClientFrame>* m_Sink = nullptr;
  bool m_Undecodable = false;
  float m_SendTimeout = 0.0f;
  const std::atomic<bool>* m_Stop = nullptr;
  std::string m_SendError;
  int64_t m_RefusedLength = -1;
};

}  // namespace Engine
}  // namespace Vantrel

#endif
