// The proxy's message exchange against the test engine: sending and its limits, the receive
// handler's filing and diagnostics, the acknowledgement and query waits, connection strings,
// reconnecting, the engine closing, destruction, and frames that take many reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "TestEngine.h"
#include "VantrelSim.h"
#include "Versions.h"
#include "zel_net.h"

using namespace Vantrel::SDK;
using namespace Vantrel::Testing;
using namespace Vantrel::TestSupport;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const Diagnostic kNegativeLength{kError, "framing", "Can't parse negative size message"};
const Diagnostic kBadMessage{kError, "receive", "bad message"};

// Polls the condition every 2 ms until it holds, returning false once the deadline has passed. The
// condition is checked before each sleep, so a condition that already holds returns true at once,
// even with a zero timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

ClientToEngineMessage logMessage(const std::string& text) {
  ClientToEngineMessage message;
  message.mutable_command()->mutable_logcommand()->set_msg(text);
  return message;
}

ClientToEngineMessage engineVersionQuery() {
  ClientToEngineMessage message;
  message.mutable_query()->mutable_engineversionquery();
  return message;
}

EngineToClientMessage engineVersionReply(const std::string& version) {
  EngineToClientMessage message;
  message.mutable_queryreport()->mutable_engineversionreport()->set_version(version);
  return message;
}

// Builds a frame around arbitrary bytes, so a test can send payloads that are not encoded
// messages. The header carries the payload's byte count.
std::string rawFrame(const std::string& payload) {
  return frameHeader(static_cast<int64_t>(payload.size())) + payload;
}

// Matches only frames that decoded as a log command carrying exactly this text. An undecodable
// frame never matches, even if its bytes happen to contain the text.
bool isLog(const ClientFrame& sent, const std::string& text) {
  return sent.decoded && sent.message.command().has_logcommand() &&
         sent.message.command().logcommand().msg() == text;
}

// A report that is neither an acknowledgement nor a query reply. The tests send it as unrelated
// traffic that wakes a wait without answering it.
const EngineToClientMessage kLoading = loadingState(LoadingStateReport::Terrain);

// A proxy connected to its own test engine.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every fixture test starts connected, so the engine's frame count begins with the test's
    // first send.
    ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  }

  // Sends a log line: a client frame that the engine's script can wait for, with no reply.
  void sendFrame(const std::string& text = "sync") { ASSERT_EQ(sim.log(0, text), VANTREL_ERR_OK); }

  // Starts the simulation; the engine acknowledges the start, the `frame`-th client frame.
  void startRunning(size_t frame) {
    // The script step is queued before the start is sent, so the reply cannot arrive ahead of the
    // request.
    engine.awaitFrames(frame).send(acknowledgement(0));
    ASSERT_EQ(sim.start(NonBlocking), VANTREL_ERR_OK);
    bool running = false;
    sim.isRunning(running);
    ASSERT_TRUE(running);
  }

  // Members are destroyed in reverse order, so the proxy is destroyed while the engine still
  // listens.
  TestEngine engine;  // declared first, so that the proxy goes before its engine
  VantrelSim sim;
};

TEST_F(Exchange, FrameArrivingInSeveralReadsIsDeliveredOnce) {
  const std::string ack =
      frame(stamped(acknowledgement(VANTREL_ERR_BAD_TIMING_SETTINGS), 4, 0.25f));
  // The one acknowledgement frame is cut at offsets 3, 8 and 11, so the proxy must join four reads
  // into one frame.
  engine.awaitFrames(1).sendCut(ack, {3, 8, 11});
  EXPECT_EQ(sim.setVersionCommand(versions()), VANTREL_ERR_BAD_TIMING_SETTINGS);
  unsigned int frameNumber = 0;
  sim.getCurrFrame(frameNumber);
  // The frame number comes from the stamp on the acknowledgement (4), so the assembled frame was
  // decoded intact.
  EXPECT_EQ(frameNumber, 4u);

  // Had the pieces been delivered twice, this wait would find the acknowledgement again.
  engine.awaitFrames(2).send(kLoading);
  sendFrame();
  int result = 0;
  // Only the loading state is sent now, so the 0.3 s wait must time out quietly. A second copy of
  // the acknowledgement would end it with the bad-timing code instead.
  EXPECT_EQ(diagnosticsOf([&] { result = sim.waitForErrorMessage(0.3f); }), Diagnostics{});
  EXPECT_EQ(result, VANTREL_ERR_CONNECTION_TIMEOUT);
}

// Each case arrives in one read while the simulation runs; the acknowledgement wait reports the
// status of the read's last frame.
TEST(ReceiveHandler, FilesEachReportTypeAndReportsTheLastFrameOfTheRead) {
  EngineToClientMessage noReport;
  // Two bytes that do not decode as a message. Each case places them before or after a valid frame
  // in the same read.
  const std::string undecodable = rawFrame("\xff\xff");
  struct Case {
    const char* name;
    std::string read;
    int result;
    Diagnostics diagnostics;
    unsigned int frameNumber;
    float simulationTime;
    bool running;
  };
  const std::vector<Case> cases = {
      {"undecodable frame last",
       frame(stamped(acknowledgement(-5000), 7, 1.5f)) + undecodable,
       VANTREL_ERR_UNEXPECTED,
       {kBadMessage},
       7,
       1.5f,
       true},
      {"undecodable frame before an acknowledgement",
       undecodable + frame(stamped(acknowledgement(-5000), 8, 2.0f)),
       -5000,
       {kBadMessage},
       8,
       2.0f,
       true},
      {"no report type: the wait goes on",
       frame(stamped(noReport, 12, 3.5f)),
       VANTREL_ERR_CONNECTION_TIMEOUT,
       {{kWarning, "receive", "Unknown ReportType"}},
       12,
       3.5f,
       true},
      {"end of simulation last",
       frame(stamped(endOfSimulation("scene finished"), 30, 9.0f)),
       VANTREL_ERR_DISCONNECTED,
       {{kNotice, "receive", "Simulation Ended, Reason: scene finished"}},
       30,
       9.0f,
       false},
      {"end of simulation before an acknowledgement",
       frame(endOfSimulation("")) + frame(stamped(acknowledgement(-103), 31, 9.5f)),
       -103,
       {{kNotice, "receive", "Simulation Ended, Reason: "}},
       31,
       9.5f,
       false},
      {"an acknowledgement with frame number 0 resets the current frame",
       frame(stamped(acknowledgement(0), 9, 4.0f)) + frame(acknowledgement(-2000)),
       -2000,
       {},
       0,
       0.0f,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine engine;
    VantrelSim sim;
    ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
    // The start is acknowledged as frame 1 at 0.5 s. Each case then starts from a running proxy
    // with those values before its read arrives.
    engine.awaitFrames(1).send(stamped(acknowledgement(0), 1, 0.5f));
    ASSERT_EQ(sim.start(NonBlocking), VANTREL_ERR_OK);
    // The case's bytes go out as one raw read, only after the log line below reaches the engine as
    // the second client frame.
    engine.awaitFrames(2).sendRaw(c.read);
    ASSERT_EQ(sim.log(0, "sync"), VANTREL_ERR_OK);

    int result = 0;
    EXPECT_EQ(diagnosticsOf([&] { result = sim.waitForErrorMessage(1.0f); }), c.diagnostics);
    EXPECT_EQ(result, c.result);
    // Sentinels that no case expects, so a getter that writes nothing fails the comparison.
    unsigned int frameNumber = 1234;
    float simulationTime = -1.0f;
    sim.getCurrFrame(frameNumber);
    sim.getCurrSimulationTime(simulationTime);
    EXPECT_EQ(frameNumber, c.frameNumber);
    EXPECT_EQ(simulationTime, c.simulationTime);
    // Starts opposite to the expected value, so the check fails unless isRunning writes it.
    bool running = !c.running;
    sim.isRunning(running);
    EXPECT_EQ(running, c.running);
  }
}

TEST_F(Exchange, NegativeLengthEndsTheReadAndEveryLaterOne) {
  // An acknowledgement, then a header announcing -1 bytes, all in one read. The wait reports
  // VANTREL_ERR_UNEXPECTED rather than the -5000 that came ahead of the bad header.
  engine.awaitFrames(1).sendRaw(frame(acknowledgement(-5000)) + frameHeader(-1) + "x");
  sendFrame();
  int result = 0;
  EXPECT_EQ(diagnosticsOf([&] { result = sim.waitForErrorMessage(10); }),
            Diagnostics{kNegativeLength});
  EXPECT_EQ(result, VANTREL_ERR_UNEXPECTED);

  // The bad header stays in front: a read that delivers nothing does not end the wait.
  engine.awaitFrames(2).send(acknowledgement(0));
  sendFrame();
  // Every later read meets the same header first, repeats the one diagnostic and delivers nothing.
  // The acknowledgement behind it is never seen, so the 1.5 s wait times out.
  EXPECT_EQ(diagnosticsOf([&] { result = sim.waitForErrorMessage(1.5f); }),
            Diagnostics{kNegativeLength});
  EXPECT_EQ(result, VANTREL_ERR_CONNECTION_TIMEOUT);
}

TEST_F(Exchange, EndOfSimulationClearsBothFlagsAndLeavesNothingToStop) {
  // Frame 1 is the start, acknowledged with 0.
  startRunning(1);
  engine.awaitFrames(2).send(endOfSimulation("time limit reached"));
  sendFrame();
  int result = 0;
  EXPECT_EQ(diagnosticsOf([&] { result = sim.waitForErrorMessage(10); }),
            (Diagnostics{{kNotice, "receive", "Simulation Ended, Reason: time limit reached"}}));
  EXPECT_EQ(result, VANTREL_ERR_DISCONNECTED);
  bool running = true;
  sim.isRunning(running);
  EXPECT_FALSE(running);

  // Should the loading flag still be set, this loading state ends the wait at once instead of
  // the scene-loading time-out.
  engine.awaitFrames(3).send(kLoading);
  sendFrame();
  bool loading = true;
  // The loading state sent after the end did not set the loading flag again.
  EXPECT_EQ(sim.isLoadingScene(loading), VANTREL_ERR_OK);
  EXPECT_FALSE(loading);

  // Waiting for the engine to see the client first makes the later check that it left mean that
  // the disconnect closed it.
  ASSERT_TRUE(eventually([&] { return engine.clientConnected(); }));
  EXPECT_EQ(sim.disconnectFromEngine(), VANTREL_ERR_OK);
  ASSERT_TRUE(eventually([&] { return !engine.clientConnected(); }));
  const std::vector<ClientFrame> sent = engine.frames();
  // Start, then two log lines; no stop frame follows, because the simulation had already ended
  // before the disconnect.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(isLog(sent[2], "sync"));
}

TEST_F(Exchange, AcknowledgementsAreTakenNewestFirst) {
  // Both acknowledgements come in one read. The command's wait takes -5002, the later one, and
  // sets lastError from it.
  engine.awaitFrames(1).sendTogether({acknowledgement(-5001), acknowledgement(-5002)});
  EXPECT_EQ(sim.setVersionCommand(versions()), -5002);
  EXPECT_EQ(sim.lastError(), -5002);

  // The older one stays filed; the next wait, woken by other traffic, takes it.
  engine.awaitFrames(2).send(kLoading);
  sendFrame();
  // No new acknowledgement arrives, so -5001 can only come from the one left filed by the first
  // wait.
  EXPECT_EQ(sim.waitForErrorMessage(10), -5001);
  EXPECT_EQ(sim.lastError(), -5001);
}

TEST_F(Exchange, AcknowledgementWaitReadsOnPastOtherTraffic) {
  // The loading state arrives first and the refusal 100 ms later. The command's wait must read
  // past the loading state rather than end on it.
  engine.awaitFrames(1).send(kLoading).pause(100ms).send(acknowledgement(-6000));
  int result = 0;
  // The versions helper is given two strings here, and each is announced by its own notice.
  EXPECT_EQ(diagnosticsOf([&] { result = sim.setVersionCommand(versions("1.3.51", "oem 2")); }),
            (Diagnostics{{kNotice, "version", "sending the version  1.3.51"},
                         {kNotice, "version", "sending the version  oem 2"}}));
  EXPECT_EQ(result, -6000);
}

// An acknowledgement queued before a command was sent is not its answer: with unrequested traffic
// before each answer, a refusal must never be reported as success.
TEST_F(Exchange, AnAcknowledgementQueuedBeforeACommandIsDroppedNotTaken) {
  // Two acknowledgements arrive together. The first command takes the newer one, leaving exactly
  // one filed for the warning below to count.
  engine.awaitFrames(1).sendTogether({acknowledgement(0), acknowledgement(0)});
  // The refusal arrives 100 ms after unrelated traffic. Taking the leftover acknowledgement would
  // make the second command report 0 instead of -6000.
  engine.awaitFrames(2).send(kLoading).pause(100ms).send(acknowledgement(-6000));
  ASSERT_EQ(sim.setVersionCommand(versions()), VANTREL_ERR_OK);
  int result = 0;
  EXPECT_EQ(diagnosticsOf([&] { result = sim.setVersionCommand(versions("a", "b")); }),
            (Diagnostics{{kNotice, "version", "sending the version  a"},
                         {kNotice, "version", "sending the version  b"},
                         {kWarning, "acknowledgement",
                          "dropped acknowledgements queued before the command was sent: 1"}}));
  EXPECT_EQ(result, -6000);
  EXPECT_EQ(sim.lastError(), -6000);
}

TEST_F(Exchange, LastErrorIsTheLastCodeTaken) {
  EXPECT_EQ(sim.lastError(), VANTREL_ERR_OK);
  // The loop sends one code per command, frames 1 to 4, and each becomes lastError as soon as it
  // is taken.
  const std::vector<int> codes = {-5002, 0, -7, -2000};  // -7 is not a listed code
  for (size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    engine.awaitFrames(i + 1).send(acknowledgement(codes[i]));
    EXPECT_EQ(sim.setVersionCommand(versions()), codes[i]);
    EXPECT_EQ(sim.lastError(), codes[i]);
  }

  EngineToClientMessage loading = kLoading;
  // A message that is not an acknowledgement returns OK and leaves lastError at -2000. Only an
  // acknowledgement, such as the -7 below, changes it.
  EXPECT_EQ(sim.checkMessageError(loading), VANTREL_ERR_OK);
  EXPECT_EQ(sim.lastError(), -2000);
  EngineToClientMessage refusal = acknowledgement(-7);
  EXPECT_EQ(sim.checkMessageError(refusal), -7);
  EXPECT_EQ(sim.lastError(), -7);
}

TEST_F(Exchange, QueryWaitGivesUpWhenItsTimeIsUsedWhileOtherTrafficGoesOn) {
  // 100 loading states 50 ms apart keep traffic flowing well past the 0.3 s limit. A wait that
  // restarted its clock on each read would run until the traffic stopped.
  for (int i = 0; i < 100; ++i) engine.send(kLoading).pause(50ms);  // five seconds of traffic
  const auto start = Clock::now();
  EXPECT_EQ(sim.waitForQueryMessage(0.3f), VANTREL_ERR_CONNECTION_TIMEOUT);
  const auto elapsed = Clock::now() - start;
  // 290 ms allows for clock granularity. The 3 s bound shows the wait did not run on until the
  // traffic ended.
  EXPECT_GE(elapsed, 290ms);
  EXPECT_LT(elapsed, 3s);
}

TEST_F(Exchange, QueryWaitEndsOnceAReplyIsFiledAndLeavesIt) {
  // The wait reads past a loading state and an acknowledgement, and ends only on the
  // engine-version reply. The reply's stamp then sets frame 5.
  engine.send(kLoading)
      .pause(30ms)
      .send(acknowledgement(-4000))
      .pause(30ms)
      .send(stamped(engineVersionReply("7.1"), 5, 0.0f));
  EXPECT_EQ(sim.waitForQueryMessage(10), VANTREL_ERR_OK);
  unsigned int frameNumber = 0;
  sim.getCurrFrame(frameNumber);
  EXPECT_EQ(frameNumber, 5u);

  // The reply is still filed: the next wait ends after any read.
  engine.awaitFrames(1).send(kLoading);
  sendFrame();
  EXPECT_EQ(sim.waitForQueryMessage(10), VANTREL_ERR_OK);
}

TEST_F(Exchange, EncodedMessagesUpTo2040BytesGoOutAsOneFrame) {
  // Message, command and log command each add a tag byte and a two-byte length.
  const ClientToEngineMessage atLimit = logMessage(std::string(2031, 'm'));
  ClientToEngineMessage overLimit = logMessage(std::string(2032, 'm'));
  ASSERT_EQ(atLimit.ByteSizeLong(), 2040u);
  ASSERT_EQ(overLimit.ByteSizeLong(), 2041u);

  ClientToEngineMessage sendable = atLimit;
  EXPECT_EQ(sim.sendMessage(sendable), VANTREL_ERR_OK);
  int result = 0;
  // The oversized message fails with VANTREL_ERR_SEND_CMD_FAILED and emits no diagnostic.
  EXPECT_EQ(diagnosticsOf([&] { result = sim.sendMessage(overLimit); }), Diagnostics{});
  EXPECT_EQ(result, VANTREL_ERR_SEND_CMD_FAILED);
  sendFrame("after");

  ASSERT_TRUE(engine.waitForFrames(2, 5s));
  const std::vector<ClientFrame> sent = engine.frames();
  // 2048 raw bytes are the 8-byte header plus the 2040-byte payload.
  ASSERT_EQ(sent[0].raw.size(), 2048u);
  EXPECT_EQ(hexOf(sent[0].raw.substr(0, 8)), "f8 07 00 00 00 00 00 00");
  EXPECT_EQ(sent[0].payload, atLimit.SerializeAsString());
  // The "after" line being the second frame shows the refused message sent nothing, not even part
  // of a frame.
  EXPECT_TRUE(isLog(sent[1], "after"));  // nothing went out in between
}

TEST_F(Exchange, QueriesAreRefusedWhileRunningAndCommandsAreNot) {
  ClientToEngineMessage query = engineVersionQuery();
  EXPECT_EQ(sim.sendMessage(query), VANTREL_ERR_OK);
  // The query was client frame 1, so the start is frame 2.
  startRunning(2);

  int result = 0;
  EXPECT_EQ(
      diagnosticsOf([&] { result = sim.sendMessage(query); }),
      (Diagnostics{{kError, "query", "Can't call query commands after simulation has started"}}));
  EXPECT_EQ(result, VANTREL_ERR_UNEXPECTED);
  ClientToEngineMessage command = logMessage("while running");
  EXPECT_EQ(sim.sendMessage(command), VANTREL_ERR_OK);

  ASSERT_TRUE(engine.waitForFrames(3, 5s));
  const std::vector<ClientFrame> sent = engine.frames();
  EXPECT_TRUE(sent[0].message.query().has_engineversionquery());
  EXPECT_TRUE(sent[1].message.command().simulationcommand().has_startsimulation());
  EXPECT_TRUE(isLog(sent[2], "while running"));
}

// Each case uses its own engine and proxy, so one case's connection cannot affect the next.
TEST(ConnectionString, HostEndsAtTheFirstBlankAndThePortIsTheRest) {
  struct Case {
    const char* name;
    // The placeholder is replaced with the engine's actual port before connecting.
    std::string connection;  // "PORT" stands for the engine's port
    int result;
    Diagnostics diagnostics;
    // The net layer's error text is preset to "marker". It is unchanged when the string was
    // rejected before any network call, or when the connection succeeded.
    std::string lastError;  // after the call; "marker" when nothing was tried
  };
  const Diagnostic invalid{kError, "connection", "invalid connection string"};
  const std::vector<Case> cases = {
      {"no blank", "127.0.0.1:PORT", VANTREL_ERR_CONNECTION_FAILED, {invalid}, "marker"},
      {"empty", "", VANTREL_ERR_CONNECTION_FAILED, {invalid}, "marker"},
      {"the port runs to the end",
       "127.0.0.1 PORT x",
       VANTREL_ERR_CONNECTION_FAILED,
       {},
       "Cannot resolve hostname"},
      {"host and port", "127.0.0.1 PORT", VANTREL_ERR_OK, {}, "marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine engine;
    std::string connection = c.connection;
    const size_t port = connection.find("PORT");
    if (port != std::string::npos) connection.replace(port, 4, engine.port());
    VantrelSim sim;
    zel_net_set_last_error("marker");
    int result = 0;
    EXPECT_EQ(diagnosticsOf([&] { result = sim.connectToEngine(connection); }), c.diagnostics);
    EXPECT_EQ(result, c.result);
    EXPECT_STREQ(zel_net_get_last_error(), c.lastError.c_str());
    // An unconnected proxy refuses to send.
    EXPECT_EQ(sim.log(0, "probe"),
              c.result == VANTREL_ERR_OK ? VANTREL_ERR_OK : VANTREL_ERR_CONNECTION_FAILED);
    if (c.result == VANTREL_ERR_OK) {
      EXPECT_TRUE(engine.waitForFrames(1, 5s));
    }
  }
}

TEST(ConnectionString, DefaultIsLocalPort8052) {
  zel_net_socket_t probe;
  zel_net_reset_socket(&probe);
  // A successful probe means another process owns the default port, so the default connection
  // could not be expected to fail.
  if (zel_net_open_socket(&probe, "127.0.0.1", "8052") == 0) {
    zel_net_close_socket(&probe);
    GTEST_SKIP() << "something listens on 127.0.0.1 port 8052";
  }
  VantrelSim sim;
  zel_net_set_last_error("marker");
  // With no argument, the proxy tries local port 8052, and the net layer reports that nothing
  // accepted the connection.
  EXPECT_EQ(sim.connectToEngine(), VANTREL_ERR_CONNECTION_FAILED);
  EXPECT_STREQ(zel_net_get_last_error(), "Cannot connect to host");
}

TEST_F(Exchange, ReconnectingClosesTheOldConnectionAndDropsItsUnfinishedFrame) {
  // The first connection ends inside a frame that announces 100 bytes.
  engine.awaitFrames(1).sendRaw(frame(acknowledgement(0)) + frameHeader(100) + "abc");
  ASSERT_EQ(sim.setVersionCommand(versions()), VANTREL_ERR_OK);

  // The engine serves one client at a time: it reaches the new one only once the old one left.
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  // Frame 2 counts the log line sent on the new connection, after the version command on the old
  // one.
  engine.awaitFrames(2).send(stamped(acknowledgement(-5000), 3, 0.5f));
  sendFrame();
  EXPECT_EQ(sim.waitForErrorMessage(10), -5000);
  unsigned int frameNumber = 0;
  sim.getCurrFrame(frameNumber);
  // Frame 3 from the stamp shows the new acknowledgement was decoded from its own first byte, not
  // appended to the leftover bytes.
  EXPECT_EQ(frameNumber, 3u);
}

TEST_F(Exchange, OrderlyCloseByTheEngineDuringAWait) {
  engine.awaitFrames(1).closeConnection();
  sendFrame();
  // Presetting this error text shows that the reported close comes from the socket shutting down,
  // not from a leftover receive error.
  zel_net_set_last_error("Cannot receive data");  // an unrelated earlier failure
  int result = 0;
  const Diagnostics closed{{kError, "framing", "Connection closed by peer"}};
  EXPECT_EQ(diagnosticsOf([&] { result = sim.waitForErrorMessage(10); }), closed);
  EXPECT_EQ(result, VANTREL_ERR_CONNECTION_FAILED);
  // The proxy stays usable and keeps reporting the close.
  EXPECT_EQ(diagnosticsOf([&] { result = sim.waitForErrorMessage(10); }), closed);
  EXPECT_EQ(result, VANTREL_ERR_CONNECTION_FAILED);
}

TEST(Destruction, RunningProxyIsStoppedBeforeItsConnectionCloses) {
  // ClientToEngineMessage.command (11) > Command.simulationCommand (11) >
  // SimulationCommand.stopSimulation (11) > StopSimulation.reasonText (2); reasonID 0 is not
  // encoded.
  const std::string stop =
      bytesFromHex("1c 00 00 00 00 00 00 00  5a 1a 5a 18 5a 16 12 14") + "Disconnect requested";
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "not running");
    TestEngine engine;
    {
      VantrelSim sim;
      ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
      if (running) {
        engine.awaitFrames(1).send(acknowledgement(0));
        ASSERT_EQ(sim.start(NonBlocking), VANTREL_ERR_OK);
      }
      ASSERT_TRUE(eventually([&] { return engine.clientConnected(); }));
    }
    ASSERT_TRUE(eventually([&] { return !engine.clientConnected(); }));
    const std::vector<ClientFrame> sent = engine.frames();
    // A running proxy sends the start and then the stop. An idle one sends nothing before its
    // connection closes.
    ASSERT_EQ(sent.size(), running ? 2u : 0u);
    if (running) {
      EXPECT_EQ(hexOf(sent[1].raw), hexOf(stop));
    }
  }
}

TEST_F(Exchange, NullVersionCommandIsRefusedAndSendsNothing) {
  // A null pointer is refused with VANTREL_ERR_BAD_PARAMS before anything is encoded.
  EXPECT_EQ(sim.setVersionCommand(nullptr), VANTREL_ERR_BAD_PARAMS);
  sendFrame("after");
  ASSERT_TRUE(engine.waitForFrames(1, 5s));
  // The first frame the engine receives is the later log line, so the refused call wrote nothing
  // to the socket.
  EXPECT_TRUE(isLog(engine.frames()[0], "after"));
}

TEST(Proxy, UnconnectedProxyAnswersItsOwnQuestions) {
  VantrelSim sim;
  EXPECT_EQ(sim.getSDKVersion(), "1.3.51");
  EXPECT_EQ(sim.getId(), "");
  std::string version = "left over";
  // The call returns VANTREL_ERR_NOT_IMPLEMENTED and still empties the output string it was given.
  EXPECT_EQ(sim.geStudioVersion(version), VANTREL_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(version, "");
  // Until an acknowledgement has been taken, lastError is VANTREL_ERR_OK.
  EXPECT_EQ(sim.lastError(), VANTREL_ERR_OK);
  // Disconnecting a proxy that never connected is not an error.
  EXPECT_EQ(sim.disconnectFromEngine(), VANTREL_ERR_OK);
}

// The framing object alone against the engine: a frame far larger than one read, cut at odd
// places, arrives intact and the small frames behind it still come through.
TEST(LargeFrame, ArrivesIntactAndSmallFramesFollow) {
  // 8 MiB, far beyond one read. The index-derived pattern gives every region different bytes, so a
  // misplaced or repeated piece would not compare equal.
  std::string large(8u << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 11));
  std::vector<std::string> expected = {large};
  std::string stream = rawFrame(large);
  // The offset where the large frame ends. The cuts below are placed relative to it.
  const size_t largeEnd = stream.size();
  for (int i = 0; i < 60; ++i) {
    expected.push_back("small " + std::to_string(i));
    stream += rawFrame(expected.back());
  }

  TestEngine engine;
  // Cut inside the first header, early in the large payload, just past its midpoint, one byte
  // before its end, and inside the first small frame's header.
  engine.sendCut(stream, {5, 3000, (4u << 20) + 1, largeEnd - 1, largeEnd + 7}, 5ms);
  VantrelSocket socket;
  std::vector<std::string> received;
  // The callback records each delivered frame. A frame delivered twice or split in two would
  // change the count or the contents.
  socket.register_callback([&](unsigned char* data, unsigned long size, VantrelErr&) {
    received.emplace_back(reinterpret_cast<const char*>(data), size);
  });
  ASSERT_EQ(socket.connect(engine.host(), engine.port()), VANTREL_ERR_OK);
  // One wait may deliver several frames, so the loop runs until the expected count is reached,
  // with a 10 s limit on each wait.
  while (received.size() < expected.size()) {
    ASSERT_EQ(socket.waitForMessage(10), VANTREL_ERR_OK);
  }
  ASSERT_EQ(received.size(), expected.size());
  // Compared with == and a short message, because printing an 8 MiB mismatch would flood the test
  // output.
  EXPECT_TRUE(received[0] == large) << "the large frame arrived altered";
  EXPECT_EQ(std::vector<std::string>(received.begin() + 1, received.end()),
            std::vector<std::string>(expected.begin() + 1, expected.end()));
}

}  // namespace
