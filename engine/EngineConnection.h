// The engine's end of a connection: a listening socket, and one accepted client whose bytes are cut
// into frames by the client library's own framing (so that engine and client share one reading of
// the wire) and to whom messages, or bytes already encoded, are sent.
#ifndef VANTREL_ENGINE_CONNECTION_H
#define VANTREL_ENGINE_CONNECTION_H

#include <string>
#include <vector>

#include "ClientToEngineMessage.pb.h"
#include "EngineFrames.h"
#include "EngineToClientMessage.pb.h"
#include "VantrelSocket.h"
#include "zel_net.h"

namespace Vantrel {
namespace Engine {

/// The socket on which an engine waits for its clients.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Listens on `host` and `port` ("0": a free port of the system's choice). False when it cannot;
  /// zel_net_get_last_error() then tells why.
  bool open(const std::string& host, const std::string& port);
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

/// The engine side of one accepted connection.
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
  /// Sends `bytes` as they are, all of them or a failure.
  bool sendBytes(const std::string& bytes);
  bool sendMessage(const SDK::EngineToClientMessage& message) { return sendBytes(frame(message)); }
  /// The messages' frames in one write.
  bool sendMessages(const std::vector<SDK::EngineToClientMessage>& messages) {
    return sendBytes(frame(messages));
  }

  enum class ReadResult { Frames, Nothing, Closed, BadFraming };
  /// Waits up to `timeout` seconds, reads once and appends the frames completed to `frames`. A
  /// negative length or an undecodable frame gives BadFraming; the frames before it are kept.
  ReadResult receive(float timeout, std::vector<ClientFrame>& frames);

 private:
  zel_net_socket_t m_Socket;
  zel_net_set_t m_Set;
  SDK::VantrelSocket m_Framer;
  std::vector<ClientFrame>* m_Sink = nullptr;
  bool m_Undecodable = false;
};

}  // namespace Engine
}  // namespace Vantrel

#endif
