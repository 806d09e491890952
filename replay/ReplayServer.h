// The replay engine's server: it listens on one address and replays one recording to each client
// that connects, one client at a time, each from the recording's start. The story of each replay
// (who connected, how it ended, the report of a divergence) goes to `events`.
#ifndef VANTREL_REPLAY_SERVER_H
#define VANTREL_REPLAY_SERVER_H

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "EngineConnection.h"
#include "Recording.h"
#include "ReplaySession.h"

namespace Vantrel {
namespace Replay {

class ReplayServer {
 public:
  /// `recording` must outlive the server.
  ReplayServer(const Recording& recording, ReplayOptions options, std::ostream& events);

  /// Listens on `host` and `port` ("0": a free port); false, with a line on `events`, when it
  /// cannot.
  bool listen(const std::string& host, const std::string& port);
  int port() const { return m_Listening.port(); }
  /// Serves clients until stop(), or until one client has been served when `once` is set. True
  /// when the last replay went to the recording's end (or past the end of a cut-off one).
  bool serve(bool once);
  /// Ends serve() within a fraction of a second; callable from any thread or a signal handler.
  void stop() { m_Stopping.store(true); }

  /// Sends bytes to the client; false when it cannot.
  using SendBytes = std::function<bool(const std::string& bytes)>;
  /// Answers the frames of one read (what the connection made of it) through `session`, each answer
  /// handed to `send`; after a read that brought no frame, the client's quiet of `quietSeconds`.
  /// False once the connection is to end: the client closed it or sent what cannot be followed,
  /// a send failed, or the session is over.
  static bool answerRead(ReplaySession& session, Engine::EngineConnection::ReadResult result,
                         const std::vector<Engine::ClientFrame>& frames, double quietSeconds,
                         const SendBytes& send);

 private:
  ReplaySession::State serveClient(Engine::EngineConnection& connection, unsigned long client);

  const Recording& m_Recording;
  ReplayOptions m_Options;
  std::ostream& m_Events;
  Engine::Listener m_Listening;
  std::atomic<bool> m_Stopping{false};
};

}  // namespace Replay
}  // namespace Vantrel

#endif
