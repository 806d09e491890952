// One client's replay of a recording: it answers each client command with what the engine sent
// after that command in the recording, as recorded (the wire frames' bytes unchanged), and checks
// that each command is the one recorded at that point.
//
// Strict by default: the first command that differs from the recorded one in kind or content ends
// the replay with a report (frame, what was recorded, what came). From then on the client is
// answered with an ErrorMessage of code VANTREL_ERR_UNEXPECTED (the command is not one the
// recording can answer) wherever it waits for an answer (an acknowledgement or the next frame),
// with nothing where it waits for none, and a query (which only a query report could answer) ends
// the connection. With lenient car commands, car commands may differ from the recorded ones, be
// missing or be extra; sensor data still come from the recording.
//
// A recording that was cut off (or is damaged after some messages) ends with an end of simulation:
// at the next command after its last recorded exchange, or once the client has been quiet for
// kEndAfterIdleSeconds after it (it may wait for a reply lost with the cut). From then on commands
// that expect an acknowledgement get one and the others none, so that the client can stop and
// disconnect as it would from an engine.
#ifndef VANTREL_REPLAY_SESSION_H
#define VANTREL_REPLAY_SESSION_H

#include <cstddef>
#include <string>
#include <vector>

#include "ClientToEngineMessage.pb.h"
#include "ErrorCodes.pb.h"
#include "Recording.h"

namespace Vantrel {
namespace Replay {

struct ReplayOptions {
  bool lenientCarCommands = false;
};

/// The error code sent to a client whose command differs from the recorded one.
constexpr int kDivergedErrorCode = SDK::VANTREL_ERR_UNEXPECTED;
/// How long a client may stay quiet after the last exchange of a cut-off recording before it is
/// sent the end of the simulation.
constexpr double kEndAfterIdleSeconds = 1.0;

class ReplaySession {
 public:
  enum class State {
    Replaying,  // commands are expected
    Finished,   // every recorded command came, the recording is served to its end
    Exhausted,  // the recording was cut off and the client went past its end
    Diverged,   // a command differed; report() says how
  };

  /// `recording` must outlive the session.
  ReplaySession(const Recording& recording, ReplayOptions options);

  /// The frames to send as soon as the client is connected: what the engine sent before the first
  /// command.
  std::string opening() const;
  /// The answer to one client frame (its payload, without the length header): the bytes to send,
  /// possibly none.
  std::string answer(const std::string& payload);
  /// What to send when the client has sent nothing for `idleSeconds` since its last command (or
  /// since it connected): the end of the simulation past the last exchange of a cut-off
  /// recording, once; nothing otherwise.
  std::string whenIdle(double idleSeconds);
  /// True once the connection should end after the last answer has been sent.
  bool over() const { return m_Close; }

  State state() const { return m_State; }
  /// Why the replay ended early: the divergence, or the client's leaving before the recording's
  /// end (see clientLeft). Empty otherwise.
  const std::string& report() const { return m_Report; }
  /// Notes that the client has gone; a replay still expecting commands gets a report.
  void clientLeft();
  /// Commands answered so far, and how many the recording holds.
  size_t commandsMatched() const { return m_Next; }
  size_t commandsRecorded() const { return m_Exchanges.size(); }

 private:
  // A recorded command and the engine frames that followed it, indexes into the recording.
  struct Exchange {
    size_t command;
    std::vector<size_t> replies;
    bool carCommand;
  };

  std::string framesOf(const std::vector<size_t>& indexes) const;
  // The replies of the next recorded command, which has come.
  std::string takeExchange();
  bool matches(const RecordedFrame& recorded, const std::string& payload,
               const SDK::ClientToEngineMessage* came) const;
  std::string diverge(const std::string& recorded, uint32_t frame,
                      const SDK::ClientToEngineMessage* came, const std::string& payload);
  std::string refuse(const SDK::ClientToEngineMessage* came);
  std::string lenientAnswer(const SDK::ClientToEngineMessage& came, std::string& skipped);
  std::string pastTheEnd(const SDK::ClientToEngineMessage* came, const std::string& payload);
  std::string endOfRecording() const;
  static std::string acknowledged(const SDK::ClientToEngineMessage* came);

  const Recording& m_Recording;
  ReplayOptions m_Options;
  std::vector<size_t> m_Opening;
  std::vector<Exchange> m_Exchanges;
  size_t m_Next = 0;
  State m_State = State::Replaying;
  bool m_Close = false;
  std::string m_Report;
};

}  // namespace Replay
}  // namespace Vantrel

#endif
