// Replaying a recorded session as an engine: every command answered with the engine frames
// recorded after it, byte for byte; the demo client gets the same stream replayed as live; a client
// that differs from the recording gets the report and the error; a recording cut off replays up to
// its last complete frame.
#include <gtest/gtest.h>
#include <unistd.h>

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
#include "RecordedSession.h"
#include "Recording.h"
#include "ReplayServer.h"
#include "ReplaySession.h"
#include "Session.h"
#include "TestEngine.h"
#include "VantrelSim.h"

namespace Vantrel {
namespace Testing {

using namespace TestSupport;
namespace {

using Record::Direction;
using Replay::Recording;
using Replay::ReplaySession;

std::string temporaryPath(const std::string& name) {
  return ::testing::TempDir() + name + "-" + std::to_string(::getpid()) + ".mcap";
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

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

class SmallReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    session = recordedSession(6);
    path = temporaryPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string error;
    ASSERT_TRUE(recordSession(path, session, error)) << error;
  }
  void TearDown() override { std::remove(path.c_str()); }

  std::vector<SessionFrame> session;
  std::string path;
};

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

}  // namespace
}  // namespace Testing
}  // namespace Vantrel
