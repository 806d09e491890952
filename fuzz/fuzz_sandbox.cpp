// The sandbox engine's side of a client: arbitrary client bytes, cut into arbitrary reads, through
// the engine side's frame cutting (EngineConnection::feed, the library's frame reader with the
// sandbox's message limit) into the server's handling of each read and the client's Session. No
// socket: the replies are taken where the server would send them.
//
// Input: 4 bytes that seed the choices (the cuts, a frame budget, now and then a send that
// fails), then the byte stream from the client.
// Invariants, for any input:
//  - the connection hands over exactly the frames that the stream holds, none above the limit,
//    and refuses a negative length or a header above the limit as soon as it arrives;
//  - the server closes the client exactly when a frame does not decode, the framing cannot go on
//    or a send failed, and says why in one line; it sends nothing after a failed send;
//  - every message is answered as the protocol says: one acknowledgement for each command that
//    expects one (after the first version command, the loading states), one report of the same
//    kind for a query of a known kind, sensor data or the end of the simulation for a next frame,
//    nothing for the rest; a refusal is an acknowledgement with a failure code;
//  - the session's state holds together: frame numbers never go back, the sensor data's outputs
//    carry the envelope's frame and belong to sensors registered with success, the run ends once
//    and stays ended (a start after it is refused), and a frame budget is kept;
//  - nothing crashes, leaks or reads out of bounds (the sanitizers), and no reply is large.
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ClientReads.h"
#include "EngineConnection.h"
#include "EngineMessages.h"
#include "FuzzInput.h"
#include "Options.h"
#include "SandboxServer.h"
#include "Session.h"
#include "Silence.h"

using namespace Vantrel::SDK;
using Vantrel::Engine::ClientFrame;
using Vantrel::Engine::EngineConnection;
using Vantrel::Fuzz::Choices;
using Vantrel::Fuzz::ClientReads;
using Vantrel::Fuzz::Cursor;
using Vantrel::Fuzz::silenceLibraryDiagnostics;
using Vantrel::Fuzz::violated;
using Vantrel::Sandbox::EngineOptions;
using Vantrel::Sandbox::SandboxServer;
using Vantrel::Sandbox::Session;
using ReadResult = EngineConnection::ReadResult;

namespace {

// Far above any reply of a scene with the small camera below, far below trouble.
constexpr size_t kLargestReply = size_t{4} << 20;
constexpr int kLoadingStates =
    LoadingStateReport::stateType_MAX - LoadingStateReport::stateType_MIN + 1;

// The report kind that answers each query kind.
QueryReport::QueryTypeCase reportFor(Query::QueryTypeCase query) {
  switch (query) {
    case Query::kSensorsQuery:
      return QueryReport::kSensorsQueryReport;
    case Query::kEngineVersionQuery:
      return QueryReport::kEngineVersionReport;
    case Query::kCarsQuery:
      return QueryReport::kCarsQueryReport;
    case Query::kTerrainQuery:
      return QueryReport::kTerrainQueryReport;
    case Query::kMovingObjectsQuery:
      return QueryReport::kMovingObjectsQueryReport;
    case Query::kGlobalSensorsQuery:
      return QueryReport::kGlobalSensorsQueryReport;
    case Query::QUERYTYPE_NOT_SET:
      break;
  }
  return QueryReport::QUERYTYPE_NOT_SET;
}

bool isNextFrame(const ClientToEngineMessage& message) {
  return message.has_command() && message.command().has_simulationcommand() &&
         message.command().simulationcommand().has_nextframe();
}

bool isStart(const ClientToEngineMessage& message) {
  return message.has_command() && message.command().has_simulationcommand() &&
         message.command().simulationcommand().has_startsimulation();
}

bool isVersion(const ClientToEngineMessage& message) {
  return message.has_command() && message.command().has_versioncommand();
}

// The sensor that a registration names, if the message is one.
bool registers(const ClientToEngineMessage& message, uint32_t& sensor) {
  if (!message.has_command()) return false;
  const Command& command = message.command();
  if (command.has_sensorcommand() && command.sensorcommand().has_registersensor()) {
    sensor = command.sensorcommand().sensorid();
    return true;
  }
  if (command.has_globalsensorcommand() && command.globalsensorcommand().has_registersensor()) {
    sensor = command.globalsensorcommand().sensorid();
    return true;
  }
  return false;
}

// What one client's run has shown so far, against which each reply is held.
struct Run {
  uint32_t frameBudget = 0;
  uint32_t lastFrame = 0;
  bool versionAnswered = false;
  bool ended = false;
  std::set<uint32_t> registered;

  void checkStamp(const EngineToClientMessage& reply) {
    if (reply.framenumber() < lastFrame) violated("a reply's frame number went back");
    lastFrame = reply.framenumber();
    if (reply.ByteSizeLong() > kLargestReply) violated("a reply beyond any bound");
  }

  void checkFrame(const EngineToClientMessage& reply) {
    if (reply.has_endofsimulation()) {
      ended = true;
      return;
    }
    if (!reply.has_registerreport()) violated("a next frame answered by neither data nor the end");
    if (ended) violated("sensor data after the end of the simulation");
    for (const SensorOutput& output : reply.registerreport().sensorsoutput()) {
      if (output.outputframenum() != reply.framenumber())
        violated("a sensor output of another frame than its envelope");
      if (!output.has_wakeupoutput() && registered.count(output.outputsensorid()) == 0)
        violated("an output of a sensor that was never registered");
    }
  }

  // Takes the replies to `message` from `replies` at `next`, checking them; false when the replies
  // ran out at a send that failed.
  bool answer(const ClientToEngineMessage& message,
              const std::vector<EngineToClientMessage>& replies, size_t& next, bool cutShort) {
    auto take = [&]() -> const EngineToClientMessage* {
      if (next == replies.size()) {
        if (!cutShort) violated("a message that expects an answer got none");
        return nullptr;
      }
      checkStamp(replies[next]);
      return &replies[next++];
    };
    if (message.has_query()) {
      const QueryReport::QueryTypeCase wanted = reportFor(message.query().QueryType_case());
      if (wanted == QueryReport::QUERYTYPE_NOT_SET) return true;
      const EngineToClientMessage* reply = take();
      if (reply == nullptr) return false;
      if (!reply->has_queryreport() || reply->queryreport().QueryType_case() != wanted)
        violated("a query answered by another kind of report");
      return true;
    }
    if (isNextFrame(message)) {
      const EngineToClientMessage* reply = take();
      if (reply == nullptr) return false;
      checkFrame(*reply);
      return true;
    }
    if (!Vantrel::Engine::expectsAcknowledgement(message)) return true;
    const EngineToClientMessage* reply = take();
    if (reply == nullptr) return false;
    if (!reply->has_errormessage())
      violated("a command answered by something else than its result");
    const int code = reply->errormessage().errorcode();
    uint32_t sensor = 0;
    if (code == VANTREL_ERR_OK && registers(message, sensor)) registered.insert(sensor);
    if (isStart(message) && ended && code == VANTREL_ERR_OK) violated("a start after the end");
    if (isVersion(message) && !versionAnswered) {
      versionAnswered = true;
      for (int state = 0; state < kLoadingStates; ++state) {
        const EngineToClientMessage* loading = take();
        if (loading == nullptr) return false;
        if (!loading->has_loadingstate() ||
            loading->loadingstate().state() != LoadingStateReport::stateType_MIN + state)
          violated("the loading states out of order after the first version");
      }
    }
    return true;
  }
};

// Whether the last line of what the server wrote on problems closes client 1, with the reason.
bool closingLine(const std::string& written) {
  if (written.empty() || written.back() != '\n') return false;
  const size_t start = written.rfind('\n', written.size() - 2);
  const std::string line = written.substr(start == std::string::npos ? 0 : start + 1);
  const std::string disconnected = "; disconnected\n";
  const bool closes =
      (line.size() > disconnected.size() &&
       line.compare(line.size() - disconnected.size(), disconnected.size(), disconnected) == 0) ||
      line.rfind("sandbox: client 1: cannot send: ", 0) == 0;
  return line.rfind("sandbox: client 1", 0) == 0 && closes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silenceLibraryDiagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor input(data, size);
  Choices choices(input.littleEndian(4));

  EngineOptions options;
  options.camera = {8, 6};  // the sensors' code, at a small price per frame
  options.frameBudget = choices.below(4) == 0 ? 1 + choices.below(8) : 0;
  std::ostream discarded(nullptr);
  std::ostringstream problems;
  Session session(options, discarded, problems);
  EngineConnection connection;
  ClientReads reads(connection, input, choices);
  Run run;
  run.frameBudget = options.frameBudget;

  std::vector<ClientFrame> frames;
  std::vector<EngineToClientMessage> replies;
  bool sendFailed = false;
  const SandboxServer::SendReply send = [&](const EngineToClientMessage& reply, std::string& why) {
    if (sendFailed) violated("a send after a send that failed");
    replies.push_back(reply);
    if (choices.below(256) != 0) return true;
    sendFailed = true;
    why = "Cannot send data";
    return false;
  };

  while (input.left() > 0) {
    replies.clear();
    problems.str("");
    const ReadResult result = reads.next(frames);
    const bool undecodable = reads.undecodable();

    const bool stays = SandboxServer::answerRead(session, 1, result, frames,
                                                 connection.refusedLength(), send, problems);

    // The replies, frame by frame, up to the frame that closes the client or the failed send.
    size_t next = 0;
    for (const ClientFrame& frame : frames) {
      if (!frame.decoded) break;
      if (!run.answer(frame.message, replies, next, sendFailed)) break;
    }
    if (next != replies.size()) violated("replies that no message asked for");

    const bool mustClose = undecodable || sendFailed || result == ReadResult::BadFraming ||
                           result == ReadResult::Oversize;
    if (stays == mustClose) violated("the client closed without cause, or kept despite one");
    if (mustClose != closingLine(problems.str()))
      violated("a closed client without its line on why, or such a line for one kept");

    if (session.frame() != run.lastFrame)
      violated("the session's frame is not the one its last reply carried");
    if (session.ended() != run.ended) violated("the session's end differs from what it sent");
    if (run.frameBudget > 0 && session.frame() > run.frameBudget) violated("the budget overrun");
    if (!stays) break;
  }
  return 0;
}
