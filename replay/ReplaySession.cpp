/*
 * Builds from a recording's frames a list of exchanges, each a client command with the engine
 * frames that followed it, plus the engine frames sent before any command, and walks that list
 * with one cursor, m_Next. answer() parses each payload and lets the state choose between
 * refusing, acknowledging and comparing. On a match it returns the recorded replies with their
 * length headers. On a mismatch it writes a report and the state becomes Diverged. whenIdle() and
 * pastTheEnd() close a cut-off recording with an end of simulation, and clientLeft() settles the
 * state and report when the connection drops.
 */
#include "ReplaySession.h"

#include <google/protobuf/util/message_differencer.h>

#include "EngineFrames.h"
#include "EngineMessages.h"
#include "MessageKind.h"

namespace Vantrel {
namespace Replay {

using Record::Direction;
using Record::kindOf;
using SDK::ClientToEngineMessage;

namespace {

// Long enough for every command but a sensor configuration, short enough for a terminal.
constexpr size_t kShownLength = 400;

// True only for a command that holds a car command; it marks exchanges at construction and
// classifies incoming messages in a lenient replay.
bool isCarCommand(const ClientToEngineMessage& message) {
  return message.has_command() && message.command().has_carcommand();
}

// Kind plus one-line debug text, cut to kShownLength characters with the encoded size appended, so
// a long sensor configuration shows its first 400 characters then "... (N bytes)".
std::string describe(const ClientToEngineMessage& message) {
  std::string text = kindOf(message) + " " + message.ShortDebugString();
  if (text.size() > kShownLength) {
    text = text.substr(0, kShownLength) + " ... (" + std::to_string(message.ByteSizeLong()) +
           " bytes)";
  }
  return text;
}

// A payload that did not parse is shown only by its length.
std::string describe(const ClientToEngineMessage* message, const std::string& payload) {
  if (message == nullptr) {
    return std::to_string(payload.size()) + " bytes that are no client message";
  }
  return describe(*message);
}

}  // namespace

ReplaySession::ReplaySession(const Recording& recording, ReplayOptions options)
    : m_Recording(recording), m_Options(options) {
  const std::vector<RecordedFrame>& frames = recording.frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    // Engine frames attach to the latest command seen, or to the opening before the first one, so
    // a command's replies are all engine frames up to the next client frame.
    if (frames[i].direction == Direction::EngineToClient) {
      (m_Exchanges.empty() ? m_Opening : m_Exchanges.back().replies).push_back(i);
      continue;
    }
    ClientToEngineMessage command;
    // A client frame that does not parse still becomes an exchange, marked as no car command, so
    // only equal bytes can match it.
    const bool car = command.ParseFromArray(frames[i].data, static_cast<int>(frames[i].size)) &&
                     isCarCommand(command);
    m_Exchanges.push_back({i, {}, car});
  }
  // A complete recording without commands is finished at once; a cut-off one stays Replaying so
  // that the first command or a quiet client can end it.
  if (m_Exchanges.empty() && recording.complete()) m_State = State::Finished;
}

std::string ReplaySession::opening() const { return framesOf(m_Opening); }

std::string ReplaySession::framesOf(const std::vector<size_t>& indexes) const {
  std::string bytes;
  size_t total = 0;
  // The reservation counts 8 header bytes per frame besides its payload.
  for (size_t index : indexes) total += 8 + m_Recording.frames()[index].size;
  bytes.reserve(total);
  for (size_t index : indexes) {
    const RecordedFrame& frame = m_Recording.frames()[index];
    bytes += Engine::frameHeader(static_cast<int64_t>(frame.size));
    bytes.append(reinterpret_cast<const char*>(frame.data), frame.size);
  }
  return bytes;
}

std::string ReplaySession::takeExchange() {
  // Callers check m_Next < m_Exchanges.size() first. Taking the last exchange finishes only a
  // complete recording; a cut-off one stays Replaying so its end can still be sent.
  const Exchange& exchange = m_Exchanges[m_Next++];
  if (m_Next == m_Exchanges.size() && m_Recording.complete()) m_State = State::Finished;
  return framesOf(exchange.replies);
}

std::string ReplaySession::whenIdle(double idleSeconds) {
  // Only a cut-off recording with every exchange taken qualifies; switching to Exhausted makes
  // later calls return nothing, so the end goes out once. With 0.4 s of quiet this returns
  // nothing, with 1.2 s the end of simulation.
  const bool pastTheLastExchange =
      m_State == State::Replaying && !m_Recording.complete() && m_Next == m_Exchanges.size();
  if (!pastTheLastExchange || idleSeconds < kEndAfterIdleSeconds) return "";
  m_State = State::Exhausted;
  return endOfRecording();
}

std::string ReplaySession::endOfRecording() const {
  return Engine::frame(Engine::endOfSimulation("replay: the recording ends after frame " +
                                               std::to_string(m_Recording.lastFrameNumber()) +
                                               " (" + m_Recording.whyItEnds() + ")"));
}

std::string ReplaySession::answer(const std::string& payload) {
  ClientToEngineMessage came;
  // An unparsed payload travels on as nullptr, which is refused or left unacknowledged below.
  const ClientToEngineMessage* cameMessage = came.ParseFromString(payload) ? &came : nullptr;
  // Finished falls through, so a command after a complete recording reaches pastTheEnd and
  // diverges.
  switch (m_State) {
    case State::Diverged:
      return refuse(cameMessage);
    case State::Exhausted:
      return acknowledged(cameMessage);
    case State::Finished:
    case State::Replaying:
      break;
  }
  std::string answer;
  if (m_Options.lenientCarCommands && cameMessage != nullptr) {
    const bool car = isCarCommand(came);
    // The recorded car commands that the client left out: what followed them comes first.
    while (!car && m_Next < m_Exchanges.size() && m_Exchanges[m_Next].carCommand) {
      answer += takeExchange();
    }
    if (car) {
      // A car command's content is never compared; with no recorded car command next, the cursor
      // stays and nothing is answered.
      const bool recorded = m_Next < m_Exchanges.size() && m_Exchanges[m_Next].carCommand;
      return recorded ? takeExchange() : "";  // an extra one is taken as it is
    }
  }
  if (m_State == State::Exhausted) return answer + acknowledged(cameMessage);
  // Every exchange taken, possibly by the lenient skipping just above.
  if (m_Next == m_Exchanges.size()) return answer + pastTheEnd(cameMessage, payload);

  const RecordedFrame& recorded = m_Recording.frames()[m_Exchanges[m_Next].command];
  // Equal commands get the replies recorded after them.
  if (matches(recorded, payload, cameMessage)) return answer + takeExchange();
  ClientToEngineMessage expected;
  // The recorded side of the report; a recorded payload that does not parse shows its size only.
  const std::string recordedText =
      expected.ParseFromArray(recorded.data, static_cast<int>(recorded.size))
          ? describe(expected)
          : describe(nullptr, recorded.payload());
  return answer + diverge(recordedText, recorded.frameNumber, cameMessage, payload);
}

// Equal bytes, or the same message encoded another way (field order, defaults written out).
bool ReplaySession::matches(const RecordedFrame& recorded, const std::string& payload,
                            const ClientToEngineMessage* came) const {
  // Equal bytes first; otherwise both sides must parse and compare equal as messages.
  if (recorded.size == payload.size() &&
      payload.compare(0, payload.size(), reinterpret_cast<const char*>(recorded.data),
                      recorded.size) == 0) {
    return true;
  }
  ClientToEngineMessage expected;
  return came != nullptr &&
         expected.ParseFromArray(recorded.data, static_cast<int>(recorded.size)) &&
         google::protobuf::util::MessageDifferencer::Equals(expected, *came);
}

std::string ReplaySession::diverge(const std::string& recorded, uint32_t frame,
                                   const ClientToEngineMessage* came, const std::string& payload) {
  // The report counts commands from 1: with m_Next at 0 it reads "command 1 of N".
  m_State = State::Diverged;
  m_Report = "the client's command differs from the recording at frame " + std::to_string(frame) +
             " (command " + std::to_string(m_Next + 1) + " of " +
             std::to_string(m_Exchanges.size()) + ")\n  recorded: " + recorded +
             "\n  came:     " + describe(came, payload) + "\n";
  return refuse(came);
}

std::string ReplaySession::refuse(const ClientToEngineMessage* came) {
  // A payload that does not parse, or a query, closes the connection with nothing sent.
  if (came == nullptr || came->has_query()) {
    m_Close = true;
    return "";
  }
  // Only a command that waits for an acknowledgement or for the next frame gets the error; others
  // get silence, so the client is not sent frames it does not read.
  const bool waitsForAnswer = Engine::expectsAcknowledgement(*came) ||
                              (came->has_command() && came->command().has_simulationcommand() &&
                               came->command().simulationcommand().has_nextframe());
  return waitsForAnswer ? Engine::frame(Engine::acknowledgement(kDivergedErrorCode)) : "";
}

std::string ReplaySession::pastTheEnd(const ClientToEngineMessage* came,
                                      const std::string& payload) {
  const uint32_t lastFrame = m_Recording.lastFrameNumber();
  // A complete recording treats any extra command as a divergence at its last frame; a cut-off one
  // ends the simulation and still acknowledges.
  if (m_Recording.complete()) {
    return diverge("nothing, the recording ends here", lastFrame, came, payload);
  }
  m_State = State::Exhausted;
  return endOfRecording() + acknowledged(came);
}

// Past the end of a cut-off recording: an acknowledgement where the client waits for one.
std::string ReplaySession::acknowledged(const ClientToEngineMessage* came) {
  // Reads no session state, hence static.
  return came != nullptr && Engine::expectsAcknowledgement(*came)
             ? Engine::frame(Engine::acknowledgement())
             : "";
}

void ReplaySession::clientLeft() {
  // A diverged, finished or exhausted replay keeps its state and report.
  if (m_State != State::Replaying) return;
  // Trailing car commands that a lenient client never sent do not count against it.
  while (m_Options.lenientCarCommands && m_Next < m_Exchanges.size() &&
         m_Exchanges[m_Next].carCommand) {
    ++m_Next;  // car commands that a lenient replay does without
  }
  if (m_Next == m_Exchanges.size() && m_Recording.complete()) {
    m_State = State::Finished;
    return;
  }
  if (m_Next == m_Exchanges.size()) {
    m_State = State::Exhausted;  // a cut-off recording, served to its end
    return;
  }
  const RecordedFrame& recorded = m_Recording.frames()[m_Exchanges[m_Next].command];
  // m_Next counts the commands that came, giving e.g. "3 of 10 commands came".
  m_Report = "the client left at frame " + std::to_string(recorded.frameNumber) +
             " before the recording's end (" + std::to_string(m_Next) + " of " +
             std::to_string(m_Exchanges.size()) + " commands came)\n";
}

}  // namespace Replay
}  // namespace Vantrel
