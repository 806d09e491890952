// Recording a session from the proxy: the file holds every frame that crossed the wire, either
// way, byte for byte and in order, also where large payloads were received apart from their frame
// and the lengths around them rewritten; a write that fails stops the recording and not the
// session; a client killed mid-run leaves a file that replays up to its last complete frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "McapReader.h"
#include "ProtobufWire.h"
#include "Recording.h"
#include "SensorSession.h"
#include "SessionRecorder.h"
#include "TemporaryFiles.h"
#include "TestEngine.h"
#include "VantrelSim.h"

namespace Vantrel {
namespace Testing {

using namespace TestSupport;
namespace {

using namespace std::chrono_literals;
using Record::Direction;
using Record::McapMessage;
using Record::McapReader;
using SDK::VANTREL_ERR_BAD_PARAMS;
using SDK::VANTREL_ERR_DISCONNECTED;
using SDK::VANTREL_ERR_LOG_FAILED;
using SDK::VANTREL_ERR_OK;
using SDK::VANTREL_ERR_UNEXPECTED;

constexpr unsigned kCameraId = 1;
constexpr unsigned kLidarId = 2;

SDK::SensorOutput camera(const std::string& pixels) {
  SDK::SensorOutput output = sensorOutput(SDK::SensorOutput::kRgbCameraOutput, kCameraId);
  output.mutable_rgbcameraoutput()->set_width(640);
  output.mutable_rgbcameraoutput()->set_pixels(pixels);
  return output;
}

SDK::SensorOutput lidar(const std::string& points) {
  SDK::SensorOutput output = sensorOutput(SDK::SensorOutput::kLidarOutput, kLidarId);
  output.mutable_lidaroutput()->set_points(points);
  return output;
}

struct Recorded {
  Direction direction;
  std::string payload;
  uint32_t sequence;
  uint64_t publishTime;
};

// Every message of the file, and the reader's verdict at its end.
std::vector<Recorded> readRecording(const std::string& path, McapReader::Result& last,
                                    std::string& error, McapReader* reader = nullptr) {
  McapReader own;
  McapReader& from = reader != nullptr ? *reader : own;
  std::vector<Recorded> messages;
  if (!from.open(path)) {
    last = McapReader::Result::Error;
    error = from.error();
    return messages;
  }
  McapMessage message;
  while ((last = from.next(message)) == McapReader::Result::Message) {
    messages.push_back({static_cast<Direction>(message.channelId),
                        std::string(reinterpret_cast<const char*>(message.data), message.size),
                        message.sequence, message.publishTime});
  }
  error = from.error();
  return messages;
}

std::vector<std::string> payloadsOf(const std::vector<Recorded>& messages, Direction direction) {
  std::vector<std::string> payloads;
  for (const Recorded& message : messages) {
    if (message.direction == direction) payloads.push_back(message.payload);
  }
  return payloads;
}

// A test engine that acknowledges every command and notes the bytes of every reply, in order.
struct NotingEngine {
  std::mutex mutex;
  std::vector<std::string> sent;  // payloads, as the engine encoded them
  TestEngine engine;

  NotingEngine() {
    engine.respondWith([this](const SDK::ClientToEngineMessage& command) {
      std::vector<SDK::EngineToClientMessage> replies;
      if (expectsAcknowledgement(command)) replies.push_back(acknowledgement(0));
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& reply : replies) sent.push_back(reply.SerializeAsString());
      return replies;
    });
  }
  // The engine answers the next NextFrame with `payload` as one frame, written in pieces.
  void answerNextFrameWith(const std::string& payload, unsigned seed) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back(payload);
    }
    const std::string bytes = frameHeader(static_cast<int64_t>(payload.size())) + payload;
    std::vector<size_t> cuts;
    for (size_t at = 5 + seed; at < bytes.size() && cuts.size() < 5; at = at * 3 + 4099 * seed)
      cuts.push_back(at);
    engine.awaitFrames(engine.frameCount() + 1).sendCut(bytes, cuts, 2ms);
  }
};

struct FrameCase {
  const char* name;
  std::string payload;
  size_t threshold;  // of the direct payloads; 0: left as it is
  int advanced;
};

// Frames split and not, kept whole after the walk gave up, below and at the threshold, and one
// that does not decode: each is recorded as the engine sent it, with its frame number and time.
TEST(ProxyRecording, TheFileHoldsEveryFrameSentAndReceivedByteForByteInOrder) {
  const std::string path = temporaryPath("proxy-recording");
  const auto frame = [](uint32_t number, const std::vector<SDK::SensorOutput>& outputs) {
    return stamped(sensorData(number, outputs), number, 0.25f * number).SerializeAsString();
  };
  const std::string cameraOutput = camera(pattern(200 << 10, 9)).SerializeAsString();
  const FrameCase cases[] = {
      {"camera, lidar and small outputs, split",
       frame(1, {camera(pattern(3 << 20, 1)), lidar(pattern(1 << 20, 2)), camera(pattern(100, 3))}),
       0, VANTREL_ERR_OK},
      {"below the threshold, not split", frame(2, {camera(pattern(1000, 4))}), 0, VANTREL_ERR_OK},
      {"tiny payloads taken apart", frame(3, {camera(pattern(5, 5)), lidar(pattern(12, 6))}), 1,
       VANTREL_ERR_OK},
      {"a large unknown field: the walk gives up, the frame is kept whole",
       field(11, field(1, lidar(pattern(90 << 10, 7)).SerializeAsString() +
                              field(99, pattern(100 << 10, 8))) +
                     field(1, cameraOutput)),
       8 << 10, VANTREL_ERR_OK},
      {"a payload cut short, which does not decode",
       field(11, field(1, cameraOutput.substr(0, 1000))), 0, VANTREL_ERR_UNEXPECTED},
      {"after it, split again", frame(6, {camera(pattern(1 << 20, 10))}), 0, VANTREL_ERR_OK},
  };

  NotingEngine noting;
  SDK::VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(noting.engine.connectionString()), VANTREL_ERR_OK);
  ASSERT_EQ(sim.startRecording(path), VANTREL_ERR_OK);
  EXPECT_TRUE(sim.isRecording());
  EXPECT_EQ(sim.startRecording(path), VANTREL_ERR_UNEXPECTED);
  CallLog log;
  Recorder<SDK::RGBCameraOutput> cameraSensor{"camera", log};
  Recorder<SDK::LidarOutput> lidarSensor{"lidar", log};
  ASSERT_EQ(sim.registerSensor(0, kCameraId, cameraSensor), VANTREL_ERR_OK);
  ASSERT_EQ(sim.registerSensor(0, kLidarId, lidarSensor), VANTREL_ERR_OK);
  ASSERT_EQ(sim.start(SDK::Blocking), VANTREL_ERR_OK);
  unsigned seed = 0;
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.threshold > 0) {
      ASSERT_EQ(sim.setDirectPayloadThreshold(c.threshold), VANTREL_ERR_OK);
    }
    noting.answerNextFrameWith(c.payload, ++seed);
    int advanced = 0;
    stderrOf([&] { advanced = sim.advanceFramesAndBlockForMessages(30.0f); });
    EXPECT_EQ(advanced, c.advanced);
    EXPECT_EQ(sim.dispatchMessages(), VANTREL_ERR_OK);
  }
  ASSERT_EQ(sim.stopRecording(), VANTREL_ERR_OK);
  EXPECT_FALSE(sim.isRecording());
  EXPECT_EQ(sim.stopRecording(), VANTREL_ERR_UNEXPECTED);
  const size_t commands = noting.engine.frameCount();
  EXPECT_EQ(sim.stop(0, "not recorded"), VANTREL_ERR_OK);

  McapReader reader;
  McapReader::Result last;
  std::string error;
  const std::vector<Recorded> recorded = readRecording(path, last, error, &reader);
  ASSERT_EQ(last, McapReader::Result::End) << error;
  std::vector<std::string> expectedCommands;
  for (const ClientFrame& sent : noting.engine.frames()) expectedCommands.push_back(sent.payload);
  expectedCommands.resize(commands);
  EXPECT_EQ(payloadsOf(recorded, Direction::ClientToEngine), expectedCommands);
  {
    std::lock_guard<std::mutex> lock(noting.mutex);
    const std::vector<std::string> received = payloadsOf(recorded, Direction::EngineToClient);
    ASSERT_EQ(received.size(), noting.sent.size());
    for (size_t i = 0; i < received.size(); ++i) {
      EXPECT_TRUE(received[i] == noting.sent[i]) << "engine frame " << i << " differs";
    }
  }
  // Each command follows the two acknowledgements or the frame before it; the frames carry their
  // numbers and times.
  std::vector<std::pair<uint32_t, uint64_t>> stamps;
  for (const Recorded& message : recorded) {
    if (message.direction == Direction::EngineToClient && message.sequence > 0)
      stamps.emplace_back(message.sequence, message.publishTime);
  }
  EXPECT_EQ(stamps, (std::vector<std::pair<uint32_t, uint64_t>>{
                        {1, 250000000}, {2, 500000000}, {3, 750000000}, {6, 1500000000}}));
  EXPECT_EQ(recorded.back().direction, Direction::EngineToClient);
  ASSERT_EQ(reader.metadata().size(), 1u);
  const Record::StringMap& session = reader.metadata()[0].entries;
  EXPECT_EQ(session.at("library_version"), sim.getSDKVersion());
  EXPECT_EQ(session.at("connection"), noting.engine.connectionString());
  std::remove(path.c_str());
}

TEST(ProxyRecording, CommandsCarryTheLastFrameNumberReceived) {
  const std::string path = temporaryPath("proxy-recording-numbers");
  SensorSession session;
  ASSERT_EQ(session.sim.startRecording(path), VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.start(SDK::Blocking), VANTREL_ERR_OK);
  ASSERT_EQ(session.advanceWith(stamped(sensorData(7, {}), 7, 1.0f)), VANTREL_ERR_OK);
  ASSERT_EQ(session.advanceWith(stamped(sensorData(8, {}), 8, 1.5f)), VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.stopRecording(), VANTREL_ERR_OK);
  McapReader::Result last;
  std::string error;
  std::vector<std::pair<Direction, uint32_t>> numbers;
  for (const Recorded& message : readRecording(path, last, error))
    numbers.emplace_back(message.direction, message.sequence);
  ASSERT_EQ(last, McapReader::Result::End) << error;
  const Direction in = Direction::EngineToClient;
  const Direction out = Direction::ClientToEngine;
  EXPECT_EQ(numbers, (std::vector<std::pair<Direction, uint32_t>>{
                         {out, 0}, {in, 0}, {out, 0}, {in, 7}, {out, 7}, {in, 8}}));
  std::remove(path.c_str());
}

// The writer works off the client's thread; flushRecording waits until what was handed over is in
// the file, which then reads (as cut off after its last chunk, the summary being still to come)
// with every frame so far.
TEST(ProxyRecording, FlushRecordingPutsEveryFrameSoFarIntoTheFile) {
  const std::string path = temporaryPath("proxy-recording-flushed");
  SensorSession session;
  EXPECT_EQ(session.sim.flushRecording(), VANTREL_ERR_UNEXPECTED);
  ASSERT_EQ(session.sim.startRecording(path), VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.start(SDK::Blocking), VANTREL_ERR_OK);
  for (uint32_t frame = 1; frame <= 3; ++frame) {
    ASSERT_EQ(session.advanceWith(sensorData(frame, {camera(pattern(1 << 20, frame))})),
              VANTREL_ERR_OK);
    ASSERT_EQ(session.sim.dispatchMessages(), VANTREL_ERR_OK);
  }
  ASSERT_EQ(session.sim.flushRecording(), VANTREL_ERR_OK);
  McapReader::Result last;
  std::string error;
  const std::vector<Recorded> recorded = readRecording(path, last, error);
  struct stat written {};
  ASSERT_EQ(::stat(path.c_str(), &written), 0);
  EXPECT_EQ(last, McapReader::Result::Error);
  EXPECT_EQ(error, path + " is cut off at byte " + std::to_string(written.st_size) +
                       ": it ends before the data end record");
  const std::vector<std::string> frames = payloadsOf(recorded, Direction::EngineToClient);
  ASSERT_EQ(frames.size(), 4u);  // the start's acknowledgement and three frames
  for (uint32_t frame = 1; frame <= 3; ++frame) {
    EXPECT_TRUE(frames[frame] ==
                sensorData(frame, {camera(pattern(1 << 20, frame))}).SerializeAsString())
        << "frame " << frame;
  }
  EXPECT_EQ(session.sim.stopRecording(), VANTREL_ERR_OK);
  std::remove(path.c_str());
}

TEST(ProxyRecording, AFileThatCannotBeCreatedIsRefusedWithTheReason) {
  SDK::VantrelSim sim;
  int started = 0;
  const std::string diagnostics =
      stderrOf([&] { started = sim.startRecording("/nonexistent-directory/x.mcap"); });
  EXPECT_EQ(started, VANTREL_ERR_BAD_PARAMS);
  EXPECT_EQ(diagnostics,
            "recording not started: cannot create /nonexistent-directory/x.mcap: No such file or "
            "directory\n");
  EXPECT_FALSE(sim.isRecording());
  EXPECT_EQ(sim.stopRecording(), VANTREL_ERR_UNEXPECTED);
}

// The file may not grow much beyond what startRecording wrote (as on a full disk): the write of
// the first camera frame fails, the recording stops with a diagnostic, the session goes on, and
// stopRecording reports the failure once; SIGXFSZ does not end the client. With room left for the
// summary, the file ends well with the commands and acknowledgements before the frame; with none,
// it keeps what it had.
TEST(ProxyRecording, AWriteThatFailsStopsTheRecordingAndNotTheSession) {
  struct Case {
    const char* what;
    off_t room;  // beyond what startRecording wrote
    McapReader::Result last;
    size_t messages;
  };
  const Case cases[] = {
      {"room for the summary", 64 << 10, McapReader::Result::End, 3},
      {"no room at all", 1, McapReader::Result::Error, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temporaryPath("proxy-recording-full");
    SensorSession session;
    ASSERT_EQ(session.sim.startRecording(path), VANTREL_ERR_OK);
    ASSERT_EQ(session.sim.start(SDK::Blocking), VANTREL_ERR_OK);
    struct stat written {};
    ASSERT_EQ(::stat(path.c_str(), &written), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(written.st_size + c.room);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    int advanced = 0;
    int stopped = 0;
    // The writer meets the failure on its own thread; the client's thread reports it at its next
    // frame or, as here, when the recording stops.
    const Diagnostics diagnostics = diagnosticsOf([&] {
      advanced = session.advanceWith(sensorData(1, {camera(pattern(1 << 20, 1))}));
      stopped = session.sim.stopRecording();
    });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(advanced, VANTREL_ERR_OK);
    EXPECT_EQ(diagnostics,
              (Diagnostics{{kError, "recording",
                            "recording stopped: cannot write " + path + ": File too large"}}));
    EXPECT_FALSE(session.sim.isRecording());
    EXPECT_EQ(stopped, VANTREL_ERR_LOG_FAILED);
    EXPECT_EQ(session.advanceWith(sensorData(2, {})), VANTREL_ERR_OK);
    EXPECT_EQ(session.sim.stopRecording(), VANTREL_ERR_UNEXPECTED);
    McapReader::Result last;
    std::string error;
    EXPECT_EQ(readRecording(path, last, error).size(), c.messages);
    EXPECT_EQ(last, c.last) << error;
    std::remove(path.c_str());
  }
}

// The client of the killed run and of its replay: registers the camera, starts and advances until
// an advance fails; the camera frames it saw, in order.
struct CameraClient {
  SDK::VantrelSim sim;
  CallLog log;
  Recorder<SDK::RGBCameraOutput> cameraSensor{"camera", log};
  std::vector<std::string> pixels;
  int lastAdvance = 0;

  int run(const std::string& connection, const std::string& recordTo, unsigned frames) {
    cameraSensor.then = [this](const SDK::EngineToClientMessage&, const SDK::SensorOutput&,
                               const SDK::RGBCameraOutput& image) {
      pixels.push_back(image.pixels());
    };
    if (sim.connectToEngine(connection) != VANTREL_ERR_OK) return 1;
    if (!recordTo.empty() && sim.startRecording(recordTo) != VANTREL_ERR_OK) return 2;
    if (sim.registerSensor(0, kCameraId, cameraSensor) != VANTREL_ERR_OK) return 3;
    if (sim.start(SDK::Blocking) != VANTREL_ERR_OK) return 4;
    for (unsigned i = 0; i < frames; ++i) {
      lastAdvance = sim.advanceFramesAndBlockForMessages(30.0f);
      if (lastAdvance != VANTREL_ERR_OK) return 0;
      sim.dispatchMessages();
    }
    return 0;
  }
};

TEST(ProxyRecording, AClientKilledMidRunLeavesAFileThatReplaysToItsLastCompleteFrame) {
  const std::string path = temporaryPath("proxy-recording-killed");
  // The camera frame the engine sends as frame `number`.
  const auto served = [](uint32_t number) { return pattern((1 << 20) + number, number); };
  {
    TestEngine engine;
    std::atomic<uint32_t> frameNumber{0};
    engine.respondWith([&](const SDK::ClientToEngineMessage& command) {
      std::vector<SDK::EngineToClientMessage> replies;
      if (expectsAcknowledgement(command)) replies.push_back(acknowledgement(0));
      if (command.command().simulationcommand().has_nextframe()) {
        const uint32_t number = ++frameNumber;
        replies.push_back(
            stamped(sensorData(number, {camera(served(number))}), number, 0.05f * number));
      }
      return replies;
    });
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      CameraClient client;
      client.run(engine.connectionString(), path, 100000);
      ::_exit(0);
    }
    // Killed while it streams: three commands before the frames, then one a frame.
    const bool streaming = engine.waitForFrames(3 + 12, 30s);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(streaming);
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  Replay::Recording recording;
  ASSERT_TRUE(recording.open(path)) << recording.error();
  EXPECT_FALSE(recording.complete());
  const uint32_t lastFrame = recording.lastFrameNumber();
  EXPECT_GE(lastFrame, 10u);

  TestEngine replay;
  std::string error;
  ASSERT_TRUE(replay.playRecording(path, false, &error)) << error;
  CameraClient client;
  ASSERT_EQ(client.run(replay.connectionString(), "", 100000), 0);
  EXPECT_EQ(client.lastAdvance, VANTREL_ERR_DISCONNECTED);
  ASSERT_EQ(client.pixels.size(), lastFrame);
  for (uint32_t i = 0; i < lastFrame; ++i) {
    EXPECT_TRUE(client.pixels[i] == served(i + 1)) << "frame " << i + 1 << " differs";
  }
  client.sim.disconnectFromEngine();
  std::remove(path.c_str());
}

// A child forked while its parent records (Python's multiprocessing with the fork start method
// does this) has no writer: in the child the recording is off and its frames go on, far beyond the
// frames that would fill the queue; the parent's file holds the parent's frames only and ends
// whole.
TEST(ProxyRecording, AForkedChildGoesOnUnrecordedAndLeavesTheParentsFileAlone) {
  const std::string path = temporaryPath("proxy-recording-forked");
  const auto frame = [](uint32_t number) {
    return stamped(sensorData(number, {camera(pattern((1 << 20) + number, number))}), number,
                   0.05f * number);
  };
  TestEngine engine;
  std::atomic<uint32_t> frameNumber{0};
  engine.respondWith([&](const SDK::ClientToEngineMessage& command) {
    std::vector<SDK::EngineToClientMessage> replies;
    if (expectsAcknowledgement(command)) replies.push_back(acknowledgement(0));
    if (command.command().simulationcommand().has_nextframe())
      replies.push_back(frame(++frameNumber));
    return replies;
  });
  constexpr unsigned kChildFrames = 32;  // four times the frames that a recording queues
  CameraClient client;
  ASSERT_EQ(client.run(engine.connectionString(), path, 3), 0);
  ASSERT_EQ(client.pixels.size(), 3u);

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(60);  // a child that blocks ends by SIGALRM
    if (client.sim.isRecording()) ::_exit(10);
    for (unsigned i = 0; i < kChildFrames; ++i) {
      if (client.sim.advanceFramesAndBlockForMessages(30.0f) != VANTREL_ERR_OK) ::_exit(11);
      client.sim.dispatchMessages();
    }
    if (client.pixels.size() != 3 + kChildFrames) ::_exit(12);
    if (client.sim.stopRecording() != VANTREL_ERR_UNEXPECTED) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_TRUE(client.sim.isRecording());
  ASSERT_EQ(client.sim.stopRecording(), VANTREL_ERR_OK);
  McapReader::Result last;
  std::string error;
  const std::vector<Recorded> recorded = readRecording(path, last, error);
  EXPECT_EQ(last, McapReader::Result::End) << error;
  const std::vector<std::string> received = payloadsOf(recorded, Direction::EngineToClient);
  // The acknowledgements of the registration and the start, then the parent's three frames.
  ASSERT_EQ(received.size(), 5u);
  for (uint32_t number = 1; number <= 3; ++number)
    EXPECT_TRUE(received[1 + number] == frame(number).SerializeAsString()) << "frame " << number;
  client.sim.disconnectFromEngine();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace Testing
}  // namespace Vantrel
