// The replay engine's server: it listens on one address and replays one recording to each client
// that connects, one client at a time, each from the recording's start. The story of each replay
// (who connected, how it ended, the report of a divergence) goes to `events`.
#ifndef VANTREL_REPLAY_SERVER_H
#define VANTREL_REPLAY_SERVER_H

#include <atomic>
#include <ostream>
#include <string>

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
