// The replay engine's side of a client: arbitrary client bytes, cut into arbitrary reads, through
// the engine side's frame cutting (EngineConnection::feed, with the replay's message limit) into
// the server's handling of each read and a ReplaySession over a recorded demo run, whole or cut
// off, strict or lenient about car commands. No socket: the answers are taken where the server
// would send them, and the client's quiet between reads is chosen by the input.
//
// Input: 4 bytes that seed the choices (the recording, the mode, the cuts, the quiet, now and then
// a send that fails), then the byte stream from the client.
// Invariants, for any input:
//  - the connection hands over exactly the frames that the stream holds, none above the limit;
//  - the server ends the connection exactly when the client sent what cannot be followed (a
//    negative length, a header above the limit, a frame that does not decode), a send failed or
//    the session is over; it sends nothing after a failed send;
//  - every answer is whole frames of engine messages;
//  - the session moves only forward: from replaying to finished, exhausted or diverged, from
//    finished only to diverged; commands are matched one at a time (more only when a lenient
//    replay skips car commands), never beyond the recording; a divergence has its report;
//  - once diverged, every command that waits for an answer gets one refusal
//    (VANTREL_ERR_UNEXPECTED), a query or bytes that do not decode end the connection, and the
//    rest get nothing; past the end of a cut-off recording, commands that expect an
//    acknowledgement get one with success and the rest nothing; the end of the simulation comes
//    on quiet only past the last exchange of a cut-off recording, once;
//  - after the client has left, a replay that did not get to the end says why;
//  - nothing crashes, leaks or reads out of bounds (the sanitizers).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ClientReads.h"
#include "EngineConnection.h"
#include "EngineFrames.h"
#include "EngineMessages.h"
#include "FuzzInput.h"
#include "Recording.h"
#include "ReferenceFraming.h"
#include "ReplayServer.h"
#include "ReplaySession.h"
#include "Silence.h"

#ifndef VANTREL_FUZZ_DEMO_RECORDING
#error "VANTREL_FUZZ_DEMO_RECORDING must name the recorded demo run"
#endif

using namespace Vantrel::SDK;
using Vantrel::Engine::ClientFrame;
using Vantrel::Engine::EngineConnection;
using Vantrel::Fuzz::Choices;
using Vantrel::Fuzz::ClientReads;
using Vantrel::Fuzz::Cursor;
using Vantrel::Fuzz::ReferenceFraming;
using Vantrel::Fuzz::silenceLibraryDiagnostics;
using Vantrel::Fuzz::violated;
using Vantrel::Replay::kDivergedErrorCode;
using Vantrel::Replay::Recording;
using Vantrel::Replay::ReplayOptions;
using Vantrel::Replay::ReplayServer;
using Vantrel::Replay::ReplaySession;
using ReadResult = EngineConnection::ReadResult;
using State = ReplaySession::State;

namespace {

Recording g_Whole;
Recording g_CutOff;

// The recording cut off as a crash of the recording client leaves it: at the largest cut (in steps
// of a twentieth of the file) that still holds some of its messages, but not all.
bool openCutOff(const std::string& bytes, size_t kept) {
  char name[] = "/tmp/vantrel-fuzz-replay-XXXXXX";
  const int descriptor = mkstemp(name);
  if (descriptor == -1) violated("no temporary file for the cut-off recording");
  const bool written = write(descriptor, bytes.data(), kept) == static_cast<ssize_t>(kept);
  close(descriptor);
  const bool opened = written && g_CutOff.open(name);
  unlink(name);  // the reader keeps its mapping
  return opened && !g_CutOff.complete() && !g_CutOff.frames().empty() &&
         g_CutOff.frames().size() < g_Whole.frames().size();
}

void openCutOffCopy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t twentieths = 19; twentieths > 0; --twentieths) {
    if (openCutOff(bytes, bytes.size() * twentieths / 20)) return;
  }
  violated("no cut of the demo recording opens as cut off");
}

// Every frame of `bytes` whole, each an engine message.
std::vector<EngineToClientMessage> framesOf(const std::string& bytes) {
  ReferenceFraming framing;
  framing.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (framing.stuck || framing.consumed != bytes.size())
    violated("an answer that is not whole frames");
  std::vector<EngineToClientMessage> messages(framing.pending.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].ParseFromString(framing.pending[i]))
      violated("an answer that does not decode");
  }
  return messages;
}

bool waitsForAnswer(const ClientToEngineMessage& message) {
  return Vantrel::Engine::expectsAcknowledgement(message) ||
         (message.has_command() && message.command().has_simulationcommand() &&
          message.command().simulationcommand().has_nextframe());
}

bool isCarCommand(const ClientToEngineMessage& message) {
  return message.has_command() && message.command().has_carcommand();
}

bool isAcknowledgement(const std::vector<EngineToClientMessage>& answer, int code) {
  return answer.size() == 1 && answer[0].has_errormessage() &&
         answer[0].errormessage().errorcode() == code;
}

bool movesForward(State from, State to) {
  if (from == to || from == State::Replaying) return true;
  return from == State::Finished && to == State::Diverged;
}

// Holds one answer of the session against what came before it.
struct Replay {
  const ReplaySession& session;
  bool lenient;
  bool cutOff;
  State state = State::Replaying;
  size_t matched = 0;

  void checkAnswer(const ClientFrame* frame, const std::string& bytes) {
    const std::vector<EngineToClientMessage> answer = framesOf(bytes);
    const State now = session.state();
    if (!movesForward(state, now)) violated("the session went back");
    if (session.commandsMatched() < matched ||
        session.commandsMatched() > session.commandsRecorded())
      violated("the commands matched went back or beyond the recording");
    if (now == State::Diverged && session.report().empty()) violated("a divergence without report");
    if (session.over() && now != State::Diverged) violated("an end of the connection undiverged");
    if (frame == nullptr) {
      checkQuiet(answer);
    } else {
      checkCommand(*frame, answer);
    }
    state = now;
    matched = session.commandsMatched();
  }

  void checkQuiet(const std::vector<EngineToClientMessage>& answer) {
    if (answer.empty()) return;
    const bool due = state == State::Replaying && cutOff && matched == session.commandsRecorded();
    if (!due || answer.size() != 1 || !answer[0].has_endofsimulation() ||
        session.state() != State::Exhausted)
      violated("an end of the simulation on quiet before the end of a cut-off recording");
  }

  void checkCommand(const ClientFrame& frame, const std::vector<EngineToClientMessage>& answer) {
    const ClientToEngineMessage* came = frame.decoded ? &frame.message : nullptr;
    switch (state) {
      case State::Diverged:
        if (came == nullptr || came->has_query()) {
          if (!session.over() || !answer.empty()) violated("a query after a divergence not ended");
        } else if (waitsForAnswer(*came)) {
          if (!isAcknowledgement(answer, kDivergedErrorCode))
            violated("a command after a divergence without its one refusal");
        } else if (!answer.empty()) {
          violated("an answer after a divergence where none is awaited");
        }
        return;
      case State::Exhausted:
        if (came != nullptr && Vantrel::Engine::expectsAcknowledgement(*came)
                ? !isAcknowledgement(answer, VANTREL_ERR_OK)
                : !answer.empty())
          violated("past the end of the recording, an answer that is not an acknowledgement");
        return;
      case State::Replaying:
      case State::Finished:
        break;
    }
    const size_t step = session.commandsMatched() - matched;
    const bool skipped = lenient && came != nullptr && !isCarCommand(*came);
    if (step > 1 && !skipped) violated("more than one command matched at once");
    if (session.state() == State::Diverged && step > 0 && !skipped)
      violated("a command both matched and diverged");
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silenceLibraryDiagnostics();
  if (!g_Whole.open(VANTREL_FUZZ_DEMO_RECORDING) || !g_Whole.complete())
    violated("the demo recording does not open whole");
  openCutOffCopy(VANTREL_FUZZ_DEMO_RECORDING);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor input(data, size);
  Choices choices(input.littleEndian(4));

  const bool cutOff = choices.below(4) == 0;
  ReplayOptions options;
  options.lenientCarCommands = choices.below(2) == 0;
  ReplaySession session(cutOff ? g_CutOff : g_Whole, options);
  Replay replay{session, options.lenientCarCommands, cutOff};
  EngineConnection connection;
  ClientReads reads(connection, input, choices);

  std::vector<ClientFrame> frames;
  size_t answered = 0;
  bool sendFailed = false;
  const ReplayServer::SendBytes send = [&](const std::string& bytes) {
    if (sendFailed) violated("a send after a send that failed");
    replay.checkAnswer(frames.empty() ? nullptr : &frames[answered++], bytes);
    if (bytes.empty() || choices.below(256) != 0) return true;
    sendFailed = true;
    return false;
  };

  framesOf(session.opening());
  bool connected = true;
  while (connected && input.left() > 0) {
    answered = 0;
    const ReadResult result = reads.next(frames);

    const double quiet = static_cast<double>(choices.below(3));
    connected = ReplayServer::answerRead(session, result, frames, quiet, send);

    const bool mustEnd = sendFailed || session.over() || reads.undecodable() || reads.stuck();
    if (connected == mustEnd)
      violated("the connection ended without cause, or went on despite one");
    if (connected && answered != frames.size()) violated("a frame left unanswered");
  }
  session.clientLeft();
  if (session.state() == State::Replaying && session.report().empty())
    violated("a client that left early without a report");
  return 0;
}
