// Replaying a recorded session as an engine: every command answered with the engine frames
// recorded after it, byte for byte; the demo client gets the same stream replayed as live; a client
// that differs from the recording gets the report and the error; a recording cut off replays up to
// its last complete frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "DemoClient.h"
#include "McapFormat.h"
#include "RecordedSession.h"
#include "Recording.h"
#include "ReplayServer.h"
#include "ReplaySession.h"
#include "Session.h"
#include "TemporaryFiles.h"
#include "TestEngine.h"
#include "VantrelSim.h"

namespace Vantrel {
namespace Testing {

using namespace TestSupport;
namespace {

using Record::Direction;
using Replay::Recording;
using Replay::ReplaySession;

uint64_t nowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The sandbox's session answering through the test engine, every frame either way recorded as it
// crossed the wire (both ends encode canonically, so re-encoding the decoded command gives its
// wire bytes): a recording made from the engine's side.
struct SandboxRecording {
  std::mutex mutex;
  Record::SessionRecorder recorder;
  std::ostringstream events;
  Sandbox::Session session;
  uint32_t frame = 0;

  explicit SandboxRecording(const Sandbox::EngineOptions& options)
      : session(options, events, events) {}

  void record(Direction direction, const std::string& payload, uint32_t frameNumber,
              std::optional<double> simulationTime) {
    const Record::Piece piece{payload.data(), payload.size()};
    recorder.record(direction, nowNs(), &piece, 1, frameNumber, simulationTime);
  }

  std::vector<SDK::EngineToClientMessage> handle(const SDK::ClientToEngineMessage& command) {
    std::lock_guard<std::mutex> lock(mutex);
    record(Direction::ClientToEngine, command.SerializeAsString(), frame, std::nullopt);
    std::vector<SDK::EngineToClientMessage> replies = session.handle(command);
    for (const auto& reply : replies) {
      frame = reply.framenumber();
      record(Direction::EngineToClient, reply.SerializeAsString(), frame,
             reply.simulationtimeinsec());
    }
    return replies;
  }
};

Sandbox::EngineOptions sandboxOptions() {
  Sandbox::EngineOptions options;
  options.port = "0";
  options.seed = 11;
  options.camera.width = 96;
  options.camera.height = 64;
  return options;
}

Demo::DemoRun runDemo(const std::string& connection, double targetSpeed = 12.0) {
  Demo::DemoOptions options;
  options.connection = connection;
  options.frames = 30;
  options.targetSpeed = targetSpeed;
  Demo::DemoClient client(options);
  client.run();
  return client.result();
}

// The engine has seen the client go and ended its replay.
bool clientGone(const TestEngine& engine) {
  for (int i = 0; i < 500 && engine.clientConnected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !engine.clientConnected();
}

// The demo driven live against the sandbox, recorded to `path`.
Demo::DemoRun recordLiveDemo(const std::string& path) {
  auto recording = std::make_shared<SandboxRecording>(sandboxOptions());
  EXPECT_TRUE(recording->recorder.open(path, {"test", "127.0.0.1:0", nowNs()}));
  Demo::DemoRun run;
  {
    TestEngine engine;
    engine.respondWith([recording](const SDK::ClientToEngineMessage& command) {
      return recording->handle(command);
    });
    run = runDemo(engine.connectionString());
    EXPECT_TRUE(clientGone(engine));  // every frame it sent is read and recorded
  }
  EXPECT_TRUE(recording->recorder.close()) << recording->recorder.error();
  return run;
}

class DemoReplay : public ::testing::Test {
 protected:
  // VANTREL_REPLAY_SAMPLE names where the recording is kept, for the replay engine program's test.
  static void SetUpTestSuite() {
    const char* sample = std::getenv("VANTREL_REPLAY_SAMPLE");
    keep = sample != nullptr;
    path = new std::string(keep ? sample : temporaryPath("demo-replay"));
    live = new Demo::DemoRun(recordLiveDemo(*path));
  }
  static void TearDownTestSuite() {
    if (!keep) std::remove(path->c_str());
    delete live;
    delete path;
  }
  static std::string* path;
  static Demo::DemoRun* live;
  static bool keep;
};
bool DemoReplay::keep = false;
std::string* DemoReplay::path = nullptr;
Demo::DemoRun* DemoReplay::live = nullptr;

void expectSameStream(const Demo::DemoRun& replayed, const Demo::DemoRun& live) {
  ASSERT_EQ(replayed.result, 0) << replayed.failure;
  EXPECT_EQ(replayed.frames.size(), live.frames.size());
  EXPECT_EQ(replayed.bytesReceived, live.bytesReceived);
  EXPECT_EQ(replayed.streamHash, live.streamHash);
  EXPECT_EQ(replayed.loadingStates, live.loadingStates);
}

TEST_F(DemoReplay, TheTestEngineGivesTheDemoTheLiveStream) {
  ASSERT_EQ(live->result, 0) << live->failure;
  ASSERT_EQ(live->frames.size(), 30u);
  TestEngine engine;
  std::string error;
  ASSERT_TRUE(engine.playRecording(*path, false, &error)) << error;
  expectSameStream(runDemo(engine.connectionString()), *live);
  ASSERT_TRUE(clientGone(engine));
  EXPECT_EQ(engine.replayReport(), "");
}

TEST_F(DemoReplay, TheReplayServerGivesTheDemoTheLiveStream) {
  Recording recording;
  ASSERT_TRUE(recording.open(*path)) << recording.error();
  ASSERT_TRUE(recording.complete());
  std::ostringstream events;
  Replay::ReplayServer server(recording, {}, events);
  ASSERT_TRUE(server.listen("127.0.0.1", "0"));
  bool wentThrough = false;
  std::thread serving([&] { wentThrough = server.serve(true); });
  const Demo::DemoRun replayed = runDemo("127.0.0.1 " + std::to_string(server.port()));
  serving.join();
  expectSameStream(replayed, *live);
  EXPECT_TRUE(wentThrough);
  ReplaySession counting(recording, {});
  EXPECT_EQ(events.str(), "client 1 connected\nclient 1: replayed to the end of the recording (" +
                              std::to_string(counting.commandsRecorded()) + " commands)\n");
}

// The stack under test drives another way: strict, it is stopped at its first car command;
// lenient, it gets the recorded sensor data all the same.
TEST_F(DemoReplay, CarCommandsThatDifferStopTheReplayUnlessLenient) {
  TestEngine strict;
  ASSERT_TRUE(strict.playRecording(*path));
  const Demo::DemoRun stopped = runDemo(strict.connectionString(), 6.0);
  EXPECT_EQ(stopped.result, SDK::VANTREL_ERR_UNEXPECTED);
  EXPECT_EQ(stopped.failure, "advanceFramesAndBlockForMessages");
  EXPECT_LT(stopped.frames.size(), live->frames.size());
  ASSERT_TRUE(clientGone(strict));
  const std::string report = strict.replayReport();
  EXPECT_EQ(report.rfind("the client's command differs from the recording at frame ", 0), 0u)
      << report;
  EXPECT_NE(report.find("\n  recorded: command.carCommand.drivingCommand "), std::string::npos)
      << report;
  EXPECT_NE(report.find("\n  came:     command.carCommand.drivingCommand "), std::string::npos)
      << report;

  TestEngine lenient;
  ASSERT_TRUE(lenient.playRecording(*path, true));
  expectSameStream(runDemo(lenient.connectionString(), 6.0), *live);
  ASSERT_TRUE(clientGone(lenient));
  EXPECT_EQ(lenient.replayReport(), "");
}

// ---- the small recorded session of the recording tests --------------------------------------

class SmallReplay : public RecordedSessionFile {};

// Each command's answer is the engine frames recorded between it and the next command, with their
// length headers, and nothing else.
TEST_F(SmallReplay, EachCommandIsAnsweredWithTheFramesRecordedAfterIt) {
  Recording recording;
  ASSERT_TRUE(recording.open(path)) << recording.error();
  ReplaySession replay(recording, {});
  EXPECT_EQ(replay.opening(), "");
  size_t commands = 0;
  for (size_t i = 0; i < session.size(); ++i) {
    if (session[i].direction != Direction::ClientToEngine) continue;
    std::string expected;
    for (size_t j = i + 1; j < session.size() && session[j].direction == Direction::EngineToClient;
         ++j) {
      expected += frameHeader(static_cast<int64_t>(session[j].payload.size())) + session[j].payload;
    }
    EXPECT_EQ(hexOf(replay.answer(session[i].payload)), hexOf(expected)) << "command " << i;
    ++commands;
  }
  EXPECT_EQ(replay.commandsMatched(), commands);
  EXPECT_EQ(replay.state(), ReplaySession::State::Finished);
  EXPECT_EQ(replay.report(), "");
}

SDK::CarCommand* drivingCommand(float steering) {
  auto* command = new SDK::CarCommand;
  command->set_id(1);
  auto* driving = command->mutable_drivingcommand();
  if (steering != 0.0f) driving->mutable_steeringcommand()->set_steervalue(steering);
  return command;
}

// The client of the small session: versions, start, then frames with a car command after every
// second one, as recorded; `steering` other than 0 makes its car commands differ.
struct SmallClient {
  SDK::VantrelSim sim;
  std::vector<int> advances;
  int start = 0;
  std::string version;
  unsigned int lastFrame = 0;

  void run(const std::string& connection, SDK::runMethod method, float steering) {
    ASSERT_EQ(sim.connectToEngine(connection), 0);
    ASSERT_EQ(sim.getEngineVersion(version), 0);
    start = sim.start(method);
    if (start != 0) return;
    for (int frame = 1; frame <= 6; ++frame) {
      const int advanced = sim.advanceFramesAndBlockForMessages(5.0f);
      advances.push_back(advanced);
      if (advanced != 0) break;
      sim.dispatchMessages();
      sim.getCurrFrame(lastFrame);
      if (frame % 2 == 0) sim.carControlCmd(drivingCommand(steering));
    }
  }
};

TEST_F(SmallReplay, ADivergingClientGetsTheReportAndTheError) {
  struct Case {
    const char* what;
    SDK::runMethod method;
    float steering;
    int start;
    std::vector<int> advances;
    const char* report;
  };
  const Case cases[] = {
      {"the start differs: the acknowledgement it waits for carries the error",
       SDK::NonBlocking,
       0.0f,
       SDK::VANTREL_ERR_UNEXPECTED,
       {},
       "the client's command differs from the recording at frame 0 (command 2 of 11)\n"
       "  recorded: command.simulationCommand.startSimulation command { simulationCommand { "
       "startSimulation { isBlocking: true } } }\n"
       "  came:     command.simulationCommand.startSimulation command { simulationCommand { "
       "startSimulation { } } }\n"},
      {"a car command differs: the next frame brings the error",
       SDK::Blocking,
       0.5f,
       0,
       {0, 0, SDK::VANTREL_ERR_UNEXPECTED},
       "the client's command differs from the recording at frame 2 (command 5 of 11)\n"
       "  recorded: command.carCommand.drivingCommand command { carCommand { id: 1 drivingCommand "
       "{ } } }\n"
       "  came:     command.carCommand.drivingCommand command { carCommand { id: 1 drivingCommand "
       "{ steeringCommand { steerValue: 0.5 } } } }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestEngine engine;
    ASSERT_TRUE(engine.playRecording(path));
    SmallClient client;
    client.run(engine.connectionString(), c.method, c.steering);
    EXPECT_EQ(client.version, "1.2.3");
    EXPECT_EQ(client.start, c.start);
    EXPECT_EQ(client.advances, c.advances);
    client.sim.disconnectFromEngine();
    ASSERT_TRUE(clientGone(engine));
    EXPECT_EQ(engine.replayReport(), c.report);
  }
}

TEST_F(SmallReplay, LenientCarCommandsLetTheClientSteerAsItLikes) {
  TestEngine engine;
  ASSERT_TRUE(engine.playRecording(path, true));
  SmallClient client;
  client.run(engine.connectionString(), SDK::Blocking, 0.5f);
  EXPECT_EQ(client.advances, std::vector<int>(6, 0));
  EXPECT_EQ(client.lastFrame, 6u);
  // The commands after the car commands are still checked: this recording ends without the stop
  // that the proxy sends on disconnecting while it has not read the end of the simulation.
  client.sim.disconnectFromEngine();
  ASSERT_TRUE(clientGone(engine));
  EXPECT_EQ(engine.replayReport(),
            "the client's command differs from the recording at frame 6 (command 12 of 11)\n"
            "  recorded: nothing, the recording ends here\n"
            "  came:     command.simulationCommand.stopSimulation command { simulationCommand { "
            "stopSimulation { reasonText: \"Disconnect requested\" } } }\n");
}

// The file cut in the middle of frame 4's sensor data, as a crash of the recording client leaves
// it: frames 1 to 3 are replayed, and the advance to frame 4 gets the end of the simulation.
TEST_F(SmallReplay, ACutOffRecordingReplaysUpToItsLastCompleteFrame) {
  const std::string bytes = readFile(path);
  const SessionFrame* frame4 = nullptr;
  for (const SessionFrame& frame : session) {
    if (frame.direction == Direction::EngineToClient && frame.frameNumber == 4) {
      frame4 = &frame;
      break;
    }
  }
  ASSERT_NE(frame4, nullptr);
  const size_t at = bytes.find(frame4->payload);
  ASSERT_NE(at, std::string::npos);
  {
    std::ofstream cut(path, std::ios::binary | std::ios::trunc);
    cut.write(bytes.data(), static_cast<std::streamsize>(at + frame4->payload.size() / 2));
  }
  Recording recording;
  ASSERT_TRUE(recording.open(path)) << recording.error();
  EXPECT_FALSE(recording.complete());
  EXPECT_EQ(recording.lastFrameNumber(), 3u);

  TestEngine engine;
  ASSERT_TRUE(engine.playRecording(path));
  SmallClient client;
  client.run(engine.connectionString(), SDK::Blocking, 0.0f);
  EXPECT_EQ(client.advances, (std::vector<int>{0, 0, 0, SDK::VANTREL_ERR_DISCONNECTED}));
  EXPECT_EQ(client.lastFrame, 3u);
  client.sim.disconnectFromEngine();
  ASSERT_TRUE(clientGone(engine));
  EXPECT_EQ(engine.replayReport(), "");
}

TEST(Replay, ARecordingThatCannotBeReadIsRefusedWithTheReadersError) {
  const std::string path = temporaryPath("not-a-recording");
  { std::ofstream(path) << "no MCAP here, just text"; }
  TestEngine engine;
  std::string error;
  EXPECT_FALSE(engine.playRecording(path, false, &error));
  Recording recording;
  EXPECT_FALSE(recording.open(path));
  EXPECT_EQ(error, recording.error());
  EXPECT_NE(error.find(path), std::string::npos) << error;
  std::remove(path.c_str());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint64_t u64At(const std::string& bytes, size_t offset) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t(uint8_t(bytes[offset + i])) << (8 * i);
  return value;
}

// The chunk record that holds `payload` (each message is in a chunk of its own here).
size_t chunkHolding(const std::string& bytes, const std::string& payload) {
  const size_t at = bytes.find(payload);
  size_t position = 8;
  while (position + 9 + u64At(bytes, position + 1) <= at)
    position += 9 + u64At(bytes, position + 1);
  return position;
}

// Past the last frame it can read, a replay says how the recording ends: cut off, corrupt (a chunk
// whose CRC does not match), or a chunk that it cannot read (compressed). The end of the
// simulation names it.
TEST_F(SmallReplay, HowARecordingEndsEarlyIsToldApart) {
  const std::string bytes = readFile(path);
  const SessionFrame* frame4 = nullptr;
  for (const SessionFrame& frame : session) {
    if (frame.direction == Direction::EngineToClient && frame.frameNumber == 4) frame4 = &frame;
  }
  ASSERT_NE(frame4, nullptr);
  const size_t chunk = chunkHolding(bytes, frame4->payload);
  const size_t chunkEnd = chunk + 9 + u64At(bytes, chunk + 1);
  std::string corrupt = bytes;
  corrupt[bytes.find(frame4->payload) + 100] ^= 0x01;
  // The same chunk, claiming its records are compressed.
  const std::string records = bytes.substr(chunk + 49, u64At(bytes, chunk + 41));
  std::string compressedChunk;
  Record::Mcap::FieldWriter fields(compressedChunk);
  fields.u8(Record::Mcap::kChunk).u64(8 + 8 + 8 + 4 + 4 + 4 + 8 + records.size());
  fields.u64(0).u64(0).u64(records.size()).u32(0).string("zstd").u64(records.size());
  fields.bytes(records);
  const std::string compressed = bytes.substr(0, chunk) + compressedChunk + bytes.substr(chunkEnd);

  struct Case {
    const char* what;
    std::string file;
    Record::McapReader::Problem problem;
    const char* why;
  };
  const Case cases[] = {
      {"cut off", bytes.substr(0, chunk + 100), Record::McapReader::Problem::Truncated,
       "it was cut off"},
      {"a bad CRC", corrupt, Record::McapReader::Problem::Corrupt, "it is corrupt after it"},
      {"a compressed chunk", compressed, Record::McapReader::Problem::Unsupported,
       "what follows is compressed, which this engine does not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, c.file);
    Recording recording;
    ASSERT_TRUE(recording.open(path)) << recording.error();
    EXPECT_FALSE(recording.complete());
    EXPECT_EQ(recording.problem(), c.problem) << recording.error();
    EXPECT_EQ(recording.whyItEnds(), c.why);
    ReplaySession replay(recording, {});
    std::vector<std::string> commands;
    for (const Replay::RecordedFrame& frame : recording.frames()) {
      if (frame.direction == Direction::ClientToEngine) commands.push_back(frame.payload());
    }
    ASSERT_FALSE(commands.empty());
    for (size_t i = 0; i + 1 < commands.size(); ++i) replay.answer(commands[i]);
    EXPECT_EQ(replay.whenIdle(Replay::kEndAfterIdleSeconds), "");  // frame 3 is still to come
    replay.answer(commands.back());
    EXPECT_EQ(replay.whenIdle(Replay::kEndAfterIdleSeconds / 2), "");
    EXPECT_EQ(hexOf(replay.whenIdle(Replay::kEndAfterIdleSeconds)),
              hexOf(frame(endOfSimulation("replay: the recording ends after frame 3 (" +
                                          std::string(c.why) + ")"))));
    EXPECT_EQ(replay.state(), ReplaySession::State::Exhausted);
    EXPECT_EQ(replay.whenIdle(Replay::kEndAfterIdleSeconds), "");
  }
}

// A recording cut off between two replies of one command: the client, waiting for the lost
// acknowledgement of its start, is sent the end of the simulation instead of waiting for its
// time-out.
TEST(Replay, AClientWaitingForAReplyLostWithTheCutIsToldTheSimulationEnded) {
  const std::string path = temporaryPath("cut-inside-an-exchange");
  std::vector<SessionFrame> session = recordedSession(1);
  // The start is answered with a loading report, then its acknowledgement; the cut comes between.
  const auto start = std::find_if(session.begin(), session.end(), [](const SessionFrame& frame) {
    SDK::ClientToEngineMessage command;
    return command.ParseFromString(frame.payload) && command.has_command() &&
           command.command().simulationcommand().has_startsimulation();
  });
  ASSERT_NE(start, session.end());
  SessionFrame loading = *(start + 1);
  loading.payload = loadingState(SDK::LoadingStateReport::Sensors).SerializeAsString();
  const std::string acknowledgementPayload = (start + 1)->payload;
  session.insert(start + 1, loading);
  std::string error;
  ASSERT_TRUE(recordSession(path, session, error)) << error;
  const std::string bytes = readFile(path);
  // Cut where the acknowledgement's chunk begins: after the loading report.
  const size_t loadingChunk = chunkHolding(bytes, loading.payload);
  writeFile(path, bytes.substr(0, loadingChunk + 9 + u64At(bytes, loadingChunk + 1) + 20));

  TestEngine engine;
  ASSERT_TRUE(engine.playRecording(path, false, &error)) << error;
  SDK::VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), 0);
  std::string version;
  ASSERT_EQ(sim.getEngineVersion(version), 0);
  EXPECT_EQ(sim.start(SDK::Blocking), SDK::VANTREL_ERR_DISCONNECTED);
  sim.disconnectFromEngine();
  std::remove(path.c_str());
}

// The small session, with `reply` as the engine's answer to the version query, served by a
// ReplayServer on a thread of its own to one raw client, which has sent the version query plus
// `after` and waits until the reply begins to arrive.
class LargeReply : public ::testing::Test {
 protected:
  void serve(const SDK::EngineToClientMessage& reply, const std::string& after) {
    path = temporaryPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    session = recordedSession(1);
    session[1].payload = reply.SerializeAsString();
    std::string error;
    ASSERT_TRUE(recordSession(path, session, error)) << error;
    ASSERT_TRUE(recording.open(path)) << recording.error();
    server = std::make_unique<Replay::ReplayServer>(recording, Replay::ReplayOptions{}, events);
    ASSERT_TRUE(server->listen("127.0.0.1", "0"));
    serving = std::thread([this] { server->serve(true); });
    ASSERT_EQ(zel_net_open_socket(&client, "127.0.0.1", std::to_string(server->port()).c_str()), 0);
    const std::string query =
        frameHeader(static_cast<int64_t>(session[0].payload.size())) + session[0].payload + after;
    ASSERT_EQ(zel_net_send(&client, query.data(), static_cast<int>(query.size())), 0);
    zel_net_set_t set;
    zel_net_init_socket_set(&set);
    zel_net_add_socket_to_set(&client, &set);
    ASSERT_EQ(zel_net_check_socket_set(&set, 10.0f), 1);
  }
  void SetUp() override { zel_net_reset_socket(&client); }
  void TearDown() override {
    if (serving.joinable()) {
      server->stop();
      serving.join();
    }
    zel_net_close_socket(&client);
    std::remove(path.c_str());
  }

  std::string path;
  std::vector<SessionFrame> session;
  Recording recording;
  std::ostringstream events;
  std::unique_ptr<Replay::ReplayServer> server;
  std::thread serving;
  zel_net_socket_t client;
};

// A client that stops reading while a large reply is sent to it cannot hold the replay engine:
// stop() ends the send and serve() returns.
TEST_F(LargeReply, StoppingTheServerEndsASendToAClientThatDoesNotRead) {
  SDK::EngineToClientMessage large;
  large.set_framenumber(1);
  large.mutable_registerreport()->add_sensorsoutput()->mutable_rgbcameraoutput()->set_pixels(
      std::string(64 << 20, 'p'));
  serve(large, "");
  server->stop();
  serving.join();
  EXPECT_NE(events.str().find("client 1: cannot send: Stopped while sending\n"), std::string::npos)
      << events.str();
}

// The replay engine closes a connection (here after a frame that does not decode) only after what
// it sent has gone out, also when the client sent more meanwhile: a plain close with unread bytes
// would reset the connection and drop the end of the last reply.
TEST_F(LargeReply, TheLastReplyArrivesWholeBeforeTheConnectionCloses) {
  SDK::EngineToClientMessage large;
  large.mutable_queryreport()->mutable_engineversionreport()->set_version(
      std::string(4 << 20, 'v'));
  serve(large, frameHeader(3) + "\xff\xff\xff");
  // Sent while the reply is on its way: the server never reads it.
  const std::string more = frameHeader(4000) + std::string(4000, '\x01');
  ASSERT_EQ(zel_net_send(&client, more.data(), static_cast<int>(more.size())), 0);
  std::string received;
  char chunk[65536];
  for (int got; (got = zel_net_recv(&client, chunk, sizeof chunk)) > 0;)
    received.append(chunk, got);
  serving.join();
  const std::string expected =
      frameHeader(static_cast<int64_t>(session[1].payload.size())) + session[1].payload;
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// A client that announces more than any client of the library sends (here an HTTP request, whose
// first 8 bytes read as a huge length) is closed at the header, its bytes unread.
TEST_F(LargeReply, AClientAnnouncingAMessageAboveTheLimitIsClosedAtItsHeader) {
  SDK::EngineToClientMessage version;
  version.mutable_queryreport()->mutable_engineversionreport()->set_version("1.2.3");
  const std::string request = "GET / HTTP/1.1\r\nHost: engine\r\n\r\n";
  serve(version, request);
  serving.join();
  const int64_t announced =
      Engine::frameLength(reinterpret_cast<const unsigned char*>(request.data()));
  EXPECT_NE(events.str().find("client 1: announced a message of " + std::to_string(announced) +
                              " bytes, above the limit of 2048; disconnected\n"),
            std::string::npos)
      << events.str();
}

}  // namespace
}  // namespace Testing
}  // namespace Vantrel
