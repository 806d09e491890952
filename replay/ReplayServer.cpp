/*
 * Accepts clients one after another and replays the recording to each through a fresh
 * ReplaySession. The session's opening is sent first; then each poll either answers the received
 * frames in order or sends the idle answer. This goes on until the session is over, the client is
 * lost or m_Stopping is set, and the outcomes are written to the events stream.
 */
#include "ReplayServer.h"

#include <chrono>
#include <vector>

namespace Vantrel {
namespace Replay {

using Engine::ClientFrame;
using Engine::EngineConnection;

namespace {

// How often a waiting server looks whether it is to stop.
constexpr float kPollSeconds = 0.05f;
// How long one answer may take to reach a client whole before the client is given up: it reads
// nothing any more, or too little to matter.
constexpr float kSendBoundSeconds = 30.0f;

// Finished and Exhausted both count as replayed to the end; Diverged and Replaying do not.
bool replayedToTheEnd(ReplaySession::State state) {
  return state == ReplaySession::State::Finished || state == ReplaySession::State::Exhausted;
}

}  // namespace

ReplayServer::ReplayServer(const Recording& recording, ReplayOptions options, std::ostream& events)
    : m_Recording(recording), m_Options(options), m_Events(events) {}

bool ReplayServer::listen(const std::string& host, const std::string& port) {
  if (m_Listening.open(host, port)) return true;
  m_Events << "replay: cannot listen on " << host << ":" << port << ": " << zel_net_get_last_error()
           << std::endl;
  return false;
}

bool ReplayServer::serve(bool once) {
  unsigned long clients = 0;
  bool lastWentThrough = false;
  // Each pass waits at most kPollSeconds for a client, so a set m_Stopping is noticed within about
  // 0.05 s.
  while (!m_Stopping.load()) {
    EngineConnection connection;
    connection.limitFramesTo(Engine::kLargestClientMessage);
    connection.boundSendsTo(kSendBoundSeconds);
    // Sends are bounded by kSendBoundSeconds and end once m_Stopping is set, so a client that
    // stops reading does not stall a send indefinitely.
    connection.stopSendsWhen(&m_Stopping);
    if (!connection.accept(m_Listening, kPollSeconds)) continue;
    ++clients;
    m_Events << "client " << clients << " connected" << std::endl;
    // Overwritten for each client, so the result is the last client's; it stays false when none
    // connected before stopping.
    lastWentThrough = replayedToTheEnd(serveClient(connection, clients));
    // What was sent still reaches the client, also when it sent more than was read.
    connection.closeAfterSending();
    if (once) break;
  }
  return lastWentThrough;
}

ReplaySession::State ReplayServer::serveClient(EngineConnection& connection, unsigned long client) {
  ReplaySession session(m_Recording, m_Options);
  const SendBytes send = [&](const std::string& bytes) {
    // Empty bytes mean there is nothing to send, and they succeed without touching the connection.
    if (bytes.empty() || connection.sendBytes(bytes)) return true;
    m_Events << "client " << client << ": cannot send: " << connection.sendError() << std::endl;
    return false;
  };
  bool connected = send(session.opening());
  std::vector<ClientFrame> frames;
  // Reset only when frames arrive, so the quiet time grows over empty polls: three empty polls of
  // 0.05 s give about 0.15 s.
  auto lastHeard = std::chrono::steady_clock::now();
  while (connected && !session.over() && !m_Stopping.load()) {
    frames.clear();
    const EngineConnection::ReadResult result = connection.receive(kPollSeconds, frames);
    const auto now = std::chrono::steady_clock::now();
    connected = answerRead(session, result, frames,
                           std::chrono::duration<double>(now - lastHeard).count(), send);
    if (!frames.empty()) lastHeard = now;
    // answerRead has already returned false for this result, so the loop ends after this report.
    if (result == EngineConnection::ReadResult::Oversize) {
      m_Events << "client " << client << ": announced a message of " << connection.refusedLength()
               << " bytes, above the limit of " << Engine::kLargestClientMessage << "; disconnected"
               << std::endl;
    }
  }
  // Reached after a lost connection, a failed send or a stop; the session is told the client left
  // before its state is read.
  if (!session.over()) session.clientLeft();
  switch (session.state()) {
    case ReplaySession::State::Finished:
      m_Events << "client " << client << ": replayed to the end of the recording ("
               << session.commandsRecorded() << " commands)" << std::endl;
      break;
    case ReplaySession::State::Exhausted:
      m_Events << "client " << client << ": replayed to frame " << m_Recording.lastFrameNumber()
               << ", where the recording ends (" << m_Recording.whyItEnds() << ")" << std::endl;
      break;
    case ReplaySession::State::Diverged:
    case ReplaySession::State::Replaying:
      m_Events << "client " << client << ": " << session.report() << std::flush;
      break;
  }
  return session.state();
}

bool ReplayServer::answerRead(ReplaySession& session, EngineConnection::ReadResult result,
                              const std::vector<ClientFrame>& frames, double quietSeconds,
                              const SendBytes& send) {
  // The idle answer is requested only when a poll brought no frame.
  if (frames.empty() && !send(session.whenIdle(quietSeconds))) return false;
  for (const ClientFrame& frame : frames) {
    if (!send(session.answer(frame.payload))) return false;
    // Frames after the one that ended the session are left unanswered.
    if (session.over()) return false;
  }
  // Closing results end the connection only after the frames read alongside them have been
  // answered.
  switch (result) {
    case EngineConnection::ReadResult::Closed:
    case EngineConnection::ReadResult::BadFraming:
    case EngineConnection::ReadResult::Oversize:
      return false;
    case EngineConnection::ReadResult::Frames:
    case EngineConnection::ReadResult::Nothing:
      break;
  }
  return true;
}

}  // namespace Replay
}  // namespace Vantrel
