// The sandbox engine's server: it listens on one address and serves up to `maxClients` clients at
// once, each on a thread of its own with a Session of its own; a client beyond the limit is sent an
// ErrorMessage (VANTREL_ERR_CONNECTION_FAILED) and closed. No client can hold or end the server:
// a frame header above the message limit, bytes that do not decode, a negative frame length, no
// whole message for the idle time-out, or a message not sent whole within the send time-out
// closes that client, with a line on standard error.
#ifndef VANTREL_SANDBOX_SERVER_H
#define VANTREL_SANDBOX_SERVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "EngineConnection.h"
#include "Log.h"
#include "Options.h"
#include "Session.h"

namespace Vantrel {
namespace Sandbox {

class SandboxServer {
 public:
  // The code of the ErrorMessage that refuses a client beyond the limit.
  static constexpr SDK::VantrelErr kRefusalCode = SDK::VANTREL_ERR_CONNECTION_FAILED;

  // `events` receives the story of each run (see Session); problems go to standard error.
  SandboxServer(EngineOptions options, std::ostream& events);
  ~SandboxServer();
  SandboxServer(const SandboxServer&) = delete;
  SandboxServer& operator=(const SandboxServer&) = delete;

  // Opens the listening socket on the options' host and port, with a backlog that fits the limit
  // of clients; false, with a line on standard error, when that fails.
  bool listen();
  // The port listened on, the system's choice for port "0"; -1 before listen().
  int port() const;
  // Accepts clients until stop() is called, then waits for the clients' threads to end.
  void serve();
  // Ends serve() within a fraction of a second, or within the send time-out while a client that
  // does not read holds a send; callable from any thread or a signal handler.
  void stop() { m_Stopping.store(true); }
  // The clients being served now.
  size_t clientsServed() const { return m_Served.load(); }

  // Sends one reply to the client; false, with `why` set, when it cannot.
  using SendReply = std::function<bool(const SDK::EngineToClientMessage& reply, std::string& why)>;
  // Answers the frames of one read of client `number` (what its connection made of the read, and
  // the length it refused if any) through `session`, each reply handed to `send` as soon as it is
  // made. False when the client is to be closed; the line that says why then went to `problems`
  // (none for a client that closed the connection itself).
  static bool answerRead(Session& session, unsigned long number,
                         Engine::EngineConnection::ReadResult result,
                         const std::vector<Engine::ClientFrame>& frames, int64_t refusedLength,
                         const SendReply& send, std::ostream& problems);

 private:
  struct Client;

  void collectFinishedClients();
  void refuse(Engine::EngineConnection& connection, unsigned long number);
  void start(std::unique_ptr<Engine::EngineConnection> connection, unsigned long number);
  void run(Client& client);
  void serveClient(Client& client, std::ostream& problems);

  EngineOptions m_Options;
  Log m_Events;
  Log m_Problems;
  Engine::Listener m_Listening;
  std::atomic<bool> m_Stopping{false};
  std::atomic<size_t> m_Served{0};
  std::list<std::unique_ptr<Client>> m_Clients;  // serve()'s own
};

}  // namespace Sandbox
}  // namespace Vantrel

#endif
