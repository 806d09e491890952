// Scene loading, start and stop, configuration, log lines and the frame loop, against the test
// engine. Replies are scripted to follow a given client frame, so every read brings exactly the
// messages a case names.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "SecondsTaken.h"
#include "TestEngine.h"
#include "VantrelSim.h"

using namespace Vantrel::SDK;
using namespace Vantrel::Testing;
using namespace Vantrel::TestSupport;
using namespace std::chrono_literals;

namespace {

using State = LoadingStateReport_stateType;
using States = std::vector<State>;

// The proxy deletes the object it was given, so what it records lives with the test.
class RecordingLoadingState : public LoadingState {
 public:
  // Either pointer may be null: a null `seen` records no states, and a null `destroyed` reports no
  // deletion.
  explicit RecordingLoadingState(States* seen, bool* destroyed = nullptr)
      : m_Seen(seen), m_Destroyed(destroyed) {}
  ~RecordingLoadingState() override {
    // Lets a test see which objects the proxy deleted, even after the object itself is gone.
    if (m_Destroyed != nullptr) *m_Destroyed = true;
  }
  // Appends each state in the order the proxy delivers it.
  void onLoadingStateChanged(State state) override {
    if (m_Seen != nullptr) m_Seen->push_back(state);
  }

 private:
  // Both pointees belong to the test and must outlive this object, since the proxy may delete it
  // late.
  States* m_Seen;
  bool* m_Destroyed;
};

// Builds a message with only an empty register report set. The tests here send it as the frame
// data that ends a frame wait.
EngineToClientMessage sensorData() {
  EngineToClientMessage message;
  message.mutable_registerreport();
  return message;
}

// Builds a message with only an empty query report set, which ends waitForQueryMessage.
EngineToClientMessage queryReport() {
  EngineToClientMessage message;
  message.mutable_queryreport();
  return message;
}

// Far below the 180-second wait for loading progress: a call that waited would not make it.
constexpr double kAtOnce = 5.0;

// Waits up to 2 s for the frame at `index`, counted from 0. If it never arrives, returns text
// naming it, so the comparison fails readably instead of indexing past the end.
std::string payloadHex(const TestEngine& engine, size_t index) {
  if (!engine.waitForFrames(index + 1, 2s)) return "no frame " + std::to_string(index);
  return hexOf(engine.frames()[index].payload);
}

// Sends a log line as a marker and checks that it is the only frame after the first `before`:
// anything sent in between would have arrived ahead of it.
void expectNothingSentSince(size_t before, TestEngine& engine, VantrelSim& sim) {
  // The marker goes out like any command, so it lands after anything the proxy sent before it.
  ASSERT_EQ(sim.log(0, "marker"), VANTREL_ERR_OK);
  ASSERT_TRUE(engine.waitForFrames(before + 1, 2s));
  const std::vector<ClientFrame> frames = engine.frames();
  // Checks equality rather than "at least": any frame sent since `before` makes the count too
  // large. For example, before = 3 plus one stray command gives 5 frames.
  ASSERT_EQ(frames.size(), before + 1);
  EXPECT_EQ(frames.back().message.command().logcommand().msg(), "marker");
}

// Client frame 1 is the start command, which the engine accepts.
void connectAndStart(TestEngine& engine, VantrelSim& sim) {
  // The acknowledgement is scripted before connecting, so it is in place when frame 1 goes out.
  engine.awaitFrames(1).send(acknowledgement(0));
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  // An ASSERT inside a void helper only leaves the helper, so callers wrap the helper in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
}

bool runningOf(VantrelSim& sim) {
  // Stays false when isRunning fails, so a failed query reads as not running.
  bool running = false;
  EXPECT_EQ(sim.isRunning(running), VANTREL_ERR_OK);
  return running;
}

// ---- Scene loading ------------------------------------------------------------------------------

struct LoadingCase {
  const char* name;
  std::vector<States> reads;  // what the engine sends before each call, in one write
  // Whether a RecordingLoadingState is registered before connecting.
  bool registered;
  std::vector<bool> loadingAfter;  // `loading` after each call
  // The states, in the order the callback must receive them.
  States seen;
};

TEST(SceneLoading, StatesAreTakenInNewestFirstAndDoneEndsTheLoading) {
  // In "two reads", the first call takes in Terrain and the scene still loads. The marker then
  // releases SpawningCars and Done together, which are taken newest first, so the callback sees
  // Terrain, Done, SpawningCars.
  const LoadingCase cases[] = {
      {"one read",
       {{LoadingStateReport::Terrain, LoadingStateReport::Sensors, LoadingStateReport::Done}},
       true,
       {false},
       {LoadingStateReport::Done, LoadingStateReport::Sensors, LoadingStateReport::Terrain}},
      {"two reads",
       {{LoadingStateReport::Terrain},
        {LoadingStateReport::SpawningCars, LoadingStateReport::Done}},
       true,
       {true, false},
       {LoadingStateReport::Terrain, LoadingStateReport::Done, LoadingStateReport::SpawningCars}},
      {"no LoadingState registered",
       {{LoadingStateReport::Sensors, LoadingStateReport::Done}},
       false,
       {false},
       {}},
  };
  for (const LoadingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine engine;
    for (size_t read = 0; read < c.reads.size(); ++read) {
      std::vector<EngineToClientMessage> messages;
      // Each read's states go out in one write, so one call meets them all at once. Read 0 waits
      // for no client frame and is sent as soon as the client connects.
      for (State state : c.reads[read]) messages.push_back(loadingState(state));
      // Before each later read the client sends a marker, so no read runs ahead of its call.
      engine.awaitFrames(read).sendTogether(messages);
    }
    States seen;
    VantrelSim sim;
    // The proxy deletes this object, so only `seen` outlives it.
    if (c.registered) sim.registerLoadingStateCallback(*new RecordingLoadingState(&seen));
    ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
    for (size_t call = 0; call < c.reads.size(); ++call) {
      if (call > 0) {
        // The marker is client frame `call`, which releases read `call`.
        ASSERT_EQ(sim.log(0, "next"), VANTREL_ERR_OK);
      }
      // Preset to the opposite of the expected value, so the check shows that the call wrote it.
      bool loading = !c.loadingAfter[call];
      EXPECT_EQ(sim.isLoadingScene(loading), VANTREL_ERR_OK);
      ASSERT_EQ(loading, c.loadingAfter[call]) << "call " << call;
    }
    EXPECT_EQ(seen, c.seen);

    // Once the loading is over the call answers at once: the engine sends nothing more.
    bool loading = true;
    int result = -1;
    // kAtOnce is well under the 180-second loading wait, so a call that waited would fail this
    // check.
    EXPECT_LT(secondsTaken([&] { result = sim.isLoadingScene(loading); }), kAtOnce);
    EXPECT_EQ(result, VANTREL_ERR_OK);
    EXPECT_FALSE(loading);
    // No state is delivered a second time.
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(SceneLoading, UnconnectedProxyTimesOutAtOnceAndLeavesLoadingUnwritten) {
  // Both starting values must survive, which shows that nothing is written on a timeout.
  for (const bool before : {true, false}) {
    VantrelSim sim;
    bool loading = before;
    int result = 0;
    EXPECT_LT(secondsTaken([&] { result = sim.isLoadingScene(loading); }), kAtOnce);
    EXPECT_EQ(result, VANTREL_ERR_CONNECTION_TIMEOUT);
    EXPECT_EQ(loading, before);
  }
}

TEST(SceneLoading, StatesQueuedDuringAnotherWaitAreTakenInWithoutWaiting) {
  TestEngine engine;
  // The query reply ends the query wait; the loading states that came with it stay queued.
  engine.sendTogether({loadingState(LoadingStateReport::Sensors),
                       loadingState(LoadingStateReport::Done), queryReport()});
  // A state that only a fresh wait would take in.
  engine.awaitFrames(1).send(loadingState(LoadingStateReport::Terrain));
  States seen;
  VantrelSim sim;
  sim.registerLoadingStateCallback(*new RecordingLoadingState(&seen));
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  // Returns at the query report. The two loading states sent in the same write stay queued.
  ASSERT_EQ(sim.waitForQueryMessage(60.0f), VANTREL_ERR_OK);
  // The marker is client frame 1, which releases Terrain.
  ASSERT_EQ(sim.log(0, "marker"), VANTREL_ERR_OK);
  // Waits until Terrain has been sent, so a call that read the socket could take it in.
  ASSERT_TRUE(engine.waitForScript(2s));

  bool loading = true;
  EXPECT_EQ(sim.isLoadingScene(loading), VANTREL_ERR_OK);
  EXPECT_FALSE(loading);
  // Only the queued Done and Sensors arrive, newest first. The call ended on the queued Done
  // without reading Terrain.
  EXPECT_EQ(seen, (States{LoadingStateReport::Done, LoadingStateReport::Sensors}));
}

// A replaced object is the client's again: deleting it, or registering it again, must be safe in
// either order, and the proxy deletes only the object registered last.
TEST(SceneLoading, OnlyTheLoadingStateRegisteredLastIsDeletedByTheProxy) {
  TestEngine engine;
  // Sent at once on connecting, to whichever object is registered at that time.
  engine.send(loadingState(LoadingStateReport::Done));
  bool firstDeleted = false;
  bool secondDeleted = false;
  States seenBySecond;
  {
    VantrelSim sim;
    auto* first = new RecordingLoadingState(nullptr, &firstDeleted);
    auto* second = new RecordingLoadingState(&seenBySecond, &secondDeleted);
    sim.registerLoadingStateCallback(*first);
    // Registering the same object twice in a row must not delete it.
    sim.registerLoadingStateCallback(*first);
    sim.registerLoadingStateCallback(*second);
    EXPECT_FALSE(firstDeleted) << "a replaced object belongs to the client";
    // The test deletes the replaced object itself, so the proxy must not touch it again.
    delete first;
    // Registering the current object again keeps it alive.
    sim.registerLoadingStateCallback(*second);
    EXPECT_FALSE(secondDeleted);

    ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
    bool loading = true;
    EXPECT_EQ(sim.isLoadingScene(loading), VANTREL_ERR_OK);
    // The Done state reaches only the object registered last.
    EXPECT_EQ(seenBySecond, States{LoadingStateReport::Done});
  }
  EXPECT_TRUE(secondDeleted) << "the proxy deletes the last one when it goes";
}

TEST(SceneLoading, AnObjectRegisteredAgainAfterAnotherIsDeletedOnce) {
  int firstDeletions = 0;
  bool secondDeleted = false;
  class CountingLoadingState : public LoadingState {
   public:
    explicit CountingLoadingState(int* deletions) : m_Deletions(deletions) {}
    // Counts deletions so the test can require exactly one.
    ~CountingLoadingState() override { ++*m_Deletions; }
    void onLoadingStateChanged(State) override {}

   private:
    int* m_Deletions;
  };
  auto* second = new RecordingLoadingState(nullptr, &secondDeleted);
  {
    VantrelSim sim;
    auto* first = new CountingLoadingState(&firstDeletions);
    sim.registerLoadingStateCallback(*first);
    sim.registerLoadingStateCallback(*second);
    // `first` replaces `second` again, and `second` goes back to the test. On scope exit the proxy
    // deletes `first` once and leaves `second` alone.
    sim.registerLoadingStateCallback(*first);
  }
  EXPECT_EQ(firstDeletions, 1);
  EXPECT_FALSE(secondDeleted);
  // The test owns `second` and deletes it here.
  delete second;
}

TEST(SceneLoading, AStateWhoseCallbackThrowsStaysQueuedForTheNextCall) {
  class ThrowingOnce : public LoadingState {
   public:
    explicit ThrowingOnce(States* seen) : m_Seen(seen) {}
    void onLoadingStateChanged(State state) override {
      m_Seen->push_back(state);
      // Throws on the first delivery only. Each delivery is recorded before the throw.
      if (m_Seen->size() == 1) throw std::runtime_error("client failure");
    }

   private:
    States* m_Seen;
  };
  TestEngine engine;
  engine.send(loadingState(LoadingStateReport::Done));
  States seen;
  VantrelSim sim;
  sim.registerLoadingStateCallback(*new ThrowingOnce(&seen));
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  bool loading = true;
  // The exception leaves isLoadingScene and reaches the caller.
  EXPECT_THROW(sim.isLoadingScene(loading), std::runtime_error);
  // The next call delivers the same Done again, because it was not taken off the queue, and this
  // time the loading ends.
  EXPECT_EQ(sim.isLoadingScene(loading), VANTREL_ERR_OK);
  EXPECT_FALSE(loading);
  EXPECT_EQ(seen, (States{LoadingStateReport::Done, LoadingStateReport::Done}));
}

// ---- Start and stop -----------------------------------------------------------------------------

TEST(Start, RefusedByTheEngineLeavesTheSimulationStopped) {
  TestEngine engine;
  // The engine refuses the start command, client frame 1, with VANTREL_ERR_START_FAILED.
  engine.awaitFrames(1).send(acknowledgement(VANTREL_ERR_START_FAILED));
  VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  EXPECT_EQ(sim.start(NonBlocking), VANTREL_ERR_START_FAILED);
  EXPECT_EQ(sim.lastError(), VANTREL_ERR_START_FAILED);
  // The refused start leaves the run flag unset.
  EXPECT_FALSE(runningOf(sim));
}

TEST(Start, EveryNonZeroMethodAsksForABlockingRun) {
  const struct {
    runMethod method;
    const char* payload;
  } cases[] = {
      {NonBlocking, "5a 04 5a 02 52 00"},  // isBlocking false: the field is absent
      {Blocking, "5a 06 5a 04 52 02 08 01"},
      {static_cast<runMethod>(7), "5a 06 5a 04 52 02 08 01"},
  };
  // Every method other than NonBlocking is sent like Blocking; 7 is a value outside the named
  // ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.method));
    // A fresh engine per case, so frame 0 is this case's start command.
    TestEngine engine;
    engine.awaitFrames(1).send(acknowledgement(0));
    VantrelSim sim;
    ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
    EXPECT_EQ(sim.start(c.method), VANTREL_ERR_OK);
    EXPECT_TRUE(runningOf(sim));
    EXPECT_EQ(payloadHex(engine, 0), c.payload);
  }
}

TEST(Stop, SendsNothingWhileNotRunning) {
  TestEngine engine;
  engine.awaitFrames(2).send(acknowledgement(0));  // frame 1 is the first marker
  VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  // Stop before start returns OK but sends nothing, as the marker then shows.
  EXPECT_EQ(sim.stop(3, "never started"), VANTREL_ERR_OK);
  expectNothingSentSince(0, engine, sim);

  ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
  ASSERT_EQ(sim.stop(0, "first"), VANTREL_ERR_OK);
  // A second stop after the run has ended also sends nothing.
  EXPECT_EQ(sim.stop(0, "second"), VANTREL_ERR_OK);
  // Three frames so far: the first marker, the start and the first stop.
  expectNothingSentSince(3, engine, sim);
}

TEST(Stop, SendsTheReasonAndEndsTheRun) {
  const struct {
    int reasonId;
    const char* reasonText;
    const char* payload;
  } cases[] = {
      {7, "done", "5a 0c 5a 0a 5a 08 08 07 12 04 64 6f 6e 65"},
      {-1, "bye", "5a 0f 5a 0d 5a 0b 08 ff ff ff ff 0f 12 03 62 79 65"},  // 0xffffffff
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reasonId);
    TestEngine engine;
    VantrelSim sim;
    // The start is client frame 1 (index 0), so the stop is at index 1.
    ASSERT_NO_FATAL_FAILURE(connectAndStart(engine, sim));
    EXPECT_EQ(sim.stop(c.reasonId, c.reasonText), VANTREL_ERR_OK);
    // A stop that was sent clears the run flag.
    EXPECT_FALSE(runningOf(sim));
    EXPECT_EQ(payloadHex(engine, 1), c.payload);
  }
}

TEST(Stop, FailedSendKeepsTheSimulationRunning) {
  TestEngine engine;
  // The engine closes the connection right after accepting the start.
  engine.awaitFrames(1).send(acknowledgement(0)).closeConnection();
  VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
  // Waits until the close has happened before probing.
  ASSERT_TRUE(engine.waitForScript(2s));
  // The kernel may still accept the first bytes after the engine has gone; the reset they draw
  // makes every later send fail. Probe with log lines, which leave the flags alone.
  int probe = VANTREL_ERR_OK;
  // Up to 200 probes 10 ms apart, about 2 seconds, stopping as soon as a send reports the failure.
  for (int attempt = 0; attempt < 200 && probe == VANTREL_ERR_OK; ++attempt) {
    probe = sim.log(0, "probe");
    if (probe == VANTREL_ERR_OK) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(probe, VANTREL_ERR_CONNECTION_FAILED);

  // The stop cannot be sent and returns the connection error.
  EXPECT_EQ(sim.stop(5, "engine gone"), VANTREL_ERR_CONNECTION_FAILED);
  // The run flag stays set when the stop could not be sent.
  EXPECT_TRUE(runningOf(sim));
}

// ---- Log lines and configuration ----------------------------------------------------------------

TEST(Log, SentInEveryStateUpToTheFirstNulWithTheLevelUnsigned) {
  TestEngine engine;
  engine.awaitFrames(2).send(acknowledgement(0));             // frame 2: start
  engine.awaitFrames(4).send(endOfSimulation("scene over"));  // frame 4: next frame
  VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);

  // Scene loading, not running.
  EXPECT_EQ(sim.log(3, "ok"), VANTREL_ERR_OK);
  // The log line before this went out as client frame 1, while the scene was still loading.
  ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
  // Running.
  EXPECT_EQ(sim.log(-2, std::string("hi\0there", 8)), VANTREL_ERR_OK);
  // Advancing is client frame 4 and draws the end of simulation, so the call returns
  // VANTREL_ERR_DISCONNECTED. Its notice is captured to keep it out of the output.
  diagnosticsOf(
      [&] { EXPECT_EQ(sim.advanceFramesAndBlockForMessages(5.0f), VANTREL_ERR_DISCONNECTED); });
  // Ended by the engine.
  EXPECT_EQ(sim.log(0, std::string("\0x", 2)), VANTREL_ERR_OK);

  // Indexes 0, 2 and 4 are the three log lines; 1 and 3 are the start and the next frame. The text
  // with an embedded NUL is cut at the NUL, and the text that starts with NUL sends an empty
  // message.
  EXPECT_EQ(payloadHex(engine, 0), "5a 08 6a 06 08 03 12 02 6f 6b");
  EXPECT_EQ(payloadHex(engine, 2), "5a 0c 6a 0a 08 fe ff ff ff 0f 12 02 68 69");  // 0xfffffffe
  EXPECT_EQ(payloadHex(engine, 4), "5a 02 6a 00");
}

// Returns a new command with a fixed timestep of 0.05 at 20 fps and rendering optimisation on; the
// byte check below expects exactly these values.
ConfigurationCommand* smallConfiguration() {
  auto* configuration = new ConfigurationCommand;
  configuration->mutable_timestepconfig()->set_fixeddeltatime(0.05f);
  configuration->mutable_timestepconfig()->set_fps(20);
  configuration->set_optimizerendering(true);
  return configuration;
}

TEST(Configuration, SentAsGivenAndAnsweredWithTheEngineCode) {
  // The call returns whatever code the engine acknowledges with, whether OK or a refusal.
  for (const int code : {0, static_cast<int>(VANTREL_ERR_BAD_TIMING_SETTINGS)}) {
    SCOPED_TRACE(code);
    TestEngine engine;
    engine.awaitFrames(1).send(acknowledgement(code));
    VantrelSim sim;
    ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
    EXPECT_EQ(sim.setConfiguration(smallConfiguration()), code);
    EXPECT_EQ(sim.lastError(), code);
    // The bytes sent are the same whatever the answer.
    EXPECT_EQ(payloadHex(engine, 0), "5a 0d 72 0b 0a 07 0d cd cc 4c 3d 18 14 18 01");
  }
}

TEST(Configuration, NullIsRefusedWithoutSending) {
  TestEngine engine;
  VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  // Null is refused before anything goes out, so the marker is the first frame.
  EXPECT_EQ(sim.setConfiguration(nullptr), VANTREL_ERR_BAD_PARAMS);
  expectNothingSentSince(0, engine, sim);
}

// ---- The frame loop -----------------------------------------------------------------------------

TEST(Advance, RefusedWhileNotRunning) {
  TestEngine engine;
  VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  int result = 0;
  // Refused locally, with an error diagnostic from the frame loop.
  EXPECT_EQ(diagnosticsOf([&] { result = sim.advanceFramesAndBlockForMessages(5.0f); }),
            (Diagnostics{{kError, "frame-loop", "Simulation not running"}}));
  EXPECT_EQ(result, VANTREL_ERR_UNEXPECTED);
  // No NextFrame was sent.
  expectNothingSentSince(0, engine, sim);
}

// The frame wait ends only with what answers its NextFrame: the frame's data, or a refusal.
TEST(Advance, ReadsPastOtherTrafficToItsFramesData) {
  TestEngine engine;
  VantrelSim sim;
  ASSERT_NO_FATAL_FAILURE(connectAndStart(engine, sim));
  // The first NextFrame (client frame 2) gets an acknowledgement and, 100 ms later, the data. The
  // acknowledgement alone must not end the wait.
  engine.awaitFrames(2).send(acknowledgement(0)).pause(100ms).send(sensorData());
  // The second NextFrame is answered with a refusal only.
  engine.awaitFrames(3).send(acknowledgement(-102));

  int result = 1;
  EXPECT_EQ(diagnosticsOf([&] { result = sim.advanceFramesAndBlockForMessages(5.0f); }),
            Diagnostics{});
  EXPECT_EQ(result, VANTREL_ERR_OK);
  // The refusal ends the second wait; the test expects VANTREL_ERR_UNEXPECTED both as the result
  // and in lastError.
  EXPECT_EQ(sim.advanceFramesAndBlockForMessages(5.0f), VANTREL_ERR_UNEXPECTED);
  EXPECT_EQ(sim.lastError(), VANTREL_ERR_UNEXPECTED);
  // Both NextFrame commands carry the same payload.
  EXPECT_EQ(payloadHex(engine, 1), "5a 04 5a 02 62 00");
  EXPECT_EQ(payloadHex(engine, 2), "5a 04 5a 02 62 00");
}

// A client that advances without dispatching keeps its lists at their bound (2 here), where each
// entry filed drops the oldest: every frame wait still ends with its own frame or refusal.
TEST(Advance, EndsWithItsAnswerWhileTheListsAreAtTheirBound) {
  using Answer = std::vector<EngineToClientMessage>;
  // The three answer shapes: data alone, an acknowledgement followed by data, and a refusal alone
  // whose code the call returns.
  const Answer data{sensorData()};
  const Answer acknowledgedData{acknowledgement(0), sensorData()};
  const Answer refusal{acknowledgement(-5000)};
  const struct {
    const char* name;
    std::vector<Answer> answers;  // one for each NextFrame
    std::vector<int> results;
    // Total drop warnings expected over the whole case. In "frames", six data messages are filed
    // with nothing dispatched. With a bound of 2, each of the last four drops one: 6 - 2 = 4.
    size_t drops;
  } cases[] = {
      {"frames", {data, data, data, data, data, data}, {0, 0, 0, 0, 0, 0}, 4},
      {"a refusal after acknowledged frames",
       {acknowledgedData, acknowledgedData, acknowledgedData, acknowledgedData, refusal},
       {0, 0, 0, 0, -5000},
       5},
  };
  const Diagnostic dropped{kWarning, "receive",
                           "dropped the oldest queued message, the queue holds at most 2"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine engine;
    VantrelSim sim;
    VantrelLimits limits;
    // The bound is set before connecting.
    limits.maxQueuedMessages = 2;
    sim.setLimits(limits);
    ASSERT_NO_FATAL_FAILURE(connectAndStart(engine, sim));
    for (size_t frame = 0; frame < c.answers.size(); ++frame) {
      // Answer i follows client frame 2 + i, the i-th NextFrame, because frame 1 is the start.
      engine.awaitFrames(2 + frame).sendTogether(c.answers[frame]);
    }
    size_t drops = 0;
    for (size_t frame = 0; frame < c.answers.size(); ++frame) {
      SCOPED_TRACE(frame);
      int result = 1;
      const Diagnostics seen =
          diagnosticsOf([&] { result = sim.advanceFramesAndBlockForMessages(5.0f); });
      EXPECT_EQ(result, c.results[frame]);
      // The only diagnostic allowed is the drop warning, and each one is counted.
      for (const Diagnostic& diagnostic : seen) EXPECT_EQ(diagnostic, dropped);
      drops += seen.size();
    }
    EXPECT_EQ(drops, c.drops);
  }
}

TEST(Advance, TimesOutWhenNoAnswerComes) {
  TestEngine engine;
  VantrelSim sim;
  ASSERT_NO_FATAL_FAILURE(connectAndStart(engine, sim));
  engine.awaitFrames(2).send(sensorData());
  // The first NextFrame is answered with data.
  EXPECT_EQ(sim.advanceFramesAndBlockForMessages(5.0f), VANTREL_ERR_OK);
  // The second NextFrame is not answered at all, so the 0.2 s wait times out and the run keeps
  // going.
  EXPECT_EQ(sim.advanceFramesAndBlockForMessages(0.2f), VANTREL_ERR_CONNECTION_TIMEOUT);
  EXPECT_TRUE(runningOf(sim));
}

TEST(Advance, EndOfSimulationEndsTheRun) {
  const EngineToClientMessage end = endOfSimulation("scenario finished");
  const struct {
    const char* name;
    std::vector<EngineToClientMessage> read;
    // With the end last, the wait returns VANTREL_ERR_DISCONNECTED; with data after the end, it
    // returns OK.
    int result;
  } cases[] = {
      {"alone", {end}, VANTREL_ERR_DISCONNECTED},
      {"after sensor data", {sensorData(), end}, VANTREL_ERR_DISCONNECTED},
      {"followed by sensor data", {end, sensorData()}, VANTREL_ERR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine engine;
    VantrelSim sim;
    ASSERT_NO_FATAL_FAILURE(connectAndStart(engine, sim));
    // The whole read answers the first NextFrame, client frame 2.
    engine.awaitFrames(2).sendTogether(c.read);

    int result = 0;
    EXPECT_EQ(diagnosticsOf([&] { result = sim.advanceFramesAndBlockForMessages(5.0f); }),
              (Diagnostics{{kNotice, "receive", "Simulation Ended, Reason: scenario finished"}}));
    EXPECT_EQ(result, c.result);
    // In all three cases the end of simulation stops the run and logs one notice.
    EXPECT_FALSE(runningOf(sim));
    bool loading = true;
    // After the end, the scene counts as loaded and the call answers without waiting.
    EXPECT_LT(secondsTaken([&] { EXPECT_EQ(sim.isLoadingScene(loading), VANTREL_ERR_OK); }),
              kAtOnce);
    EXPECT_FALSE(loading);

    // No stop goes out on disconnecting: the engine sees start, next frame, then the marker
    // that the proxy sends once connected again.
    EXPECT_EQ(sim.disconnectFromEngine(), VANTREL_ERR_OK);
    ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
    // Two frames come before the marker: the start and the next frame.
    expectNothingSentSince(2, engine, sim);
  }
}

TEST(Advance, CurrentFrameAndTimeComeFromTheLastMessageOfAnyKind) {
  const struct {
    const char* kind;
    EngineToClientMessage message;
    unsigned int frame;
    float time;
  } cases[] = {
      {"acknowledgement", acknowledgement(0), 11, 1.5f},
      {"sensor data", sensorData(), 12, 2.0f},
      {"loading state", loadingState(LoadingStateReport::Terrain), 13, 2.5f},
      {"query report", queryReport(), 14, 3.0f},
      {"no report", EngineToClientMessage(), 15, 3.5f},
      {"end of simulation", endOfSimulation("last"), 16, 4.0f},  // ends the loading: last
  };
  TestEngine engine;
  VantrelSim sim;
  unsigned int frame = 1;
  float time = 1.0f;
  // Before connecting, both getters succeed and write zero over the preset 1 and 1.0.
  EXPECT_EQ(sim.getCurrFrame(frame), VANTREL_ERR_OK);
  EXPECT_EQ(sim.getCurrSimulationTime(time), VANTREL_ERR_OK);
  EXPECT_EQ(frame, 0u);
  EXPECT_EQ(time, 0.0f);

  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].kind);
    // Case i's message follows client frame i + 1, the log on the next line.
    engine.awaitFrames(i + 1).send(stamped(cases[i].message, cases[i].frame, cases[i].time));
    ASSERT_EQ(sim.log(0, cases[i].kind), VANTREL_ERR_OK);
    // While the scene loads, isLoadingScene waits once for whatever comes.
    bool loading = false;
    // The result and diagnostics are ignored; the call only reads one message in, so its frame and
    // time are taken.
    diagnosticsOf([&] { sim.isLoadingScene(loading); });
    EXPECT_EQ(sim.getCurrFrame(frame), VANTREL_ERR_OK);
    EXPECT_EQ(sim.getCurrSimulationTime(time), VANTREL_ERR_OK);
    // Frame and time follow each message whatever its kind, even one with no report set.
    EXPECT_EQ(frame, cases[i].frame);
    EXPECT_EQ(time, cases[i].time);
  }
}

}  // namespace
