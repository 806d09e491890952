// The sandbox engine, run in this process on an ephemeral port: its side of the protocol, seen
// through the library and through a raw socket, its refusals, its handling of a misbehaving client,
// the ends of a run, what its sensors see, their rates, and that one seed gives one byte stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "Capture.h"
#include "RunningSandbox.h"
#include "TestEngine.h"
#include "VantrelSim.h"
#include "Versions.h"

using namespace Vantrel::SDK;
using namespace Vantrel::Testing;
using namespace Vantrel::TestSupport;

namespace {

// Passed as the time-out to every blocking wait in this file: the library's frame advance, the raw
// socket's wait and the bare client's set check. A wait that runs past it fails the test instead
// of hanging it.
constexpr float kFrameTimeout = 10.0f;
// Where the sensors sit on the ego car (x forward, z up).
constexpr double kCameraHeight = 1.5;
// Lidar points are reported relative to the sensor, so a point on the ground has z close to
// -kLidarHeight; the lidar test uses this to pick out ground hits.
constexpr double kLidarHeight = 1.9;
// 15 degrees in radians, about 0.2618. With the height above, the lowest channel meets the ground
// at 1.9 / tan(15°) ≈ 1.9 / 0.2679 ≈ 7.09 m.
constexpr double kLidarLowestElevation = 15.0 * 3.14159265358979323846 / 180.0;

// Connects, announces the versions and follows the loading to its end.
void connectAndLoad(VantrelSim& sim, const RunningSandbox& sandbox) {
  // The ASSERTs here return only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  ASSERT_TRUE(sandbox.listening());
  ASSERT_EQ(sim.connectToEngine(sandbox.connectionString()), VANTREL_ERR_OK);
  int result = -1;
  // diagnosticsOf runs the version command and captures what it reports; the captured diagnostics
  // are dropped here, and only the result code is kept.
  diagnosticsOf([&] { result = sim.setVersionCommand(versions()); });
  ASSERT_EQ(result, VANTREL_ERR_OK);
  // Polls until the engine reports that loading is over. loading starts true, so at least one
  // query is always made, and a failing query ends the helper at once.
  for (bool loading = true; loading;) ASSERT_EQ(sim.isLoadingScene(loading), VANTREL_ERR_OK);
}

// Keeps every output delivered to it, with the frame of the envelope that carried it.
template <typename T>
class Recorder : public Sensor<T> {
 public:
  // Appends to all four vectors on each call, so index i of each vector describes the same
  // delivery. This lets a test compare a sensor's own frame number with the frame of the message
  // that carried it.
  void onSensorOutput(const EngineToClientMessage& message, const SensorOutput& output,
                      const T& typed) override {
    envelopeFrames.push_back(message.framenumber());
    envelopeTimes.push_back(message.simulationtimeinsec());
    frames.push_back(output.outputframenum());
    outputs.push_back(typed);
  }
  std::vector<uint32_t> envelopeFrames;
  std::vector<float> envelopeTimes;
  std::vector<uint32_t> frames;
  std::vector<T> outputs;
};

// Each frame is advanced and then dispatched, so the Recorders registered with sim receive that
// frame's outputs before the next advance. A failed step aborts the helper and, through
// ASSERT_NO_FATAL_FAILURE, the test.
void advanceAndDispatch(VantrelSim& sim, int frames) {
  for (int i = 0; i < frames; ++i) {
    ASSERT_EQ(sim.advanceFramesAndBlockForMessages(kFrameTimeout), VANTREL_ERR_OK);
    ASSERT_EQ(sim.dispatchMessages(), VANTREL_ERR_OK);
  }
}

// Builds a configuration whose only field set is the fixed step in seconds. It is allocated with
// new because setConfiguration takes a pointer.
ConfigurationCommand* stepOf(float seconds) {
  auto* configuration = new ConfigurationCommand;
  configuration->mutable_timestepconfig()->set_fixeddeltatime(seconds);
  return configuration;
}

// Sets only x, y and the rotation about z (yaw); every other field of the transform keeps its
// protobuf default. The doubles are narrowed to the float fields.
CarCommand* teleportTo(double x, double y, double yaw) {
  auto* command = new CarCommand;
  Transform3* transform = command->mutable_teleport()->mutable_transform();
  transform->mutable_position()->set_x(static_cast<float>(x));
  transform->mutable_position()->set_y(static_cast<float>(y));
  transform->mutable_rotation()->set_z(static_cast<float>(yaw));
  return command;
}

// Works for any parameters message with set_fps. This file uses it with RGBCameraModifiable,
// LidarModifiable and DOGTModifiable.
template <typename Parameters>
Parameters* rate(uint32_t fps) {
  auto* parameters = new Parameters;
  parameters->set_fps(fps);
  return parameters;
}

// index counts floats, not bytes: index 5 reads bytes 20 to 23. memcpy avoids a misaligned or
// type-punned read and takes the bytes in the host's order. There is no bounds check, so the
// caller keeps 4 * index + 4 within the string.
float floatAt(const std::string& bytes, size_t index) {
  float value;
  std::memcpy(&value, bytes.data() + 4 * index, sizeof value);
  return value;
}

// ---- A client on a bare socket, for what the library does not show: exact bytes, closing --------

ClientToEngineMessage commandWith(const std::function<void(Command&)>& fill) {
  // Starts from an empty envelope and lets the callback fill its command, so each helper below
  // states only the one command it sends.
  ClientToEngineMessage message;
  fill(*message.mutable_command());
  return message;
}

ClientToEngineMessage versionMessage() {
  // set_allocated hands the message ownership of the object returned by versions(), as protobuf
  // defines.
  return commandWith([](Command& c) { c.set_allocated_versioncommand(versions()); });
}
ClientToEngineMessage startMessage() {
  return commandWith([](Command& c) { c.mutable_simulationcommand()->mutable_startsimulation(); });
}
ClientToEngineMessage nextFrameMessage() {
  return commandWith([](Command& c) { c.mutable_simulationcommand()->mutable_nextframe(); });
}
// DOGTID is registered through a global-sensor command and every other id through a per-sensor
// command. This mirrors the library, where the ground truth is registered with the two-argument
// registerSensor.
ClientToEngineMessage registerMessage(uint32_t sensorId) {
  return commandWith([sensorId](Command& c) {
    if (sensorId == DOGTID) {
      c.mutable_globalsensorcommand()->set_sensorid(sensorId);
      c.mutable_globalsensorcommand()->mutable_registersensor();
    } else {
      c.mutable_sensorcommand()->set_sensorid(sensorId);
      c.mutable_sensorcommand()->mutable_registersensor();
    }
  });
}
ClientToEngineMessage carMessage(const std::function<void(CarCommand&)>& fill) {
  // fill is captured by reference; this holds because commandWith calls the lambda before
  // returning, while fill is still alive.
  return commandWith([&fill](Command& c) { fill(*c.mutable_carcommand()); });
}

class RawClient {
 public:
  explicit RawClient(int port) {
    // Each received payload is kept as a string in arrival order. Payloads accumulate for the
    // whole connection, so indexes into payloads() count from the first message the engine sent.
    m_Socket.register_callback([this](unsigned char* data, unsigned long size, VantrelErr&) {
      m_Payloads.emplace_back(reinterpret_cast<const char*>(data), size);
    });
    // A failed connect is recorded rather than thrown; tests check connected() before sending.
    m_Connected = m_Socket.connect("127.0.0.1", std::to_string(port)) == VANTREL_ERR_OK;
  }
  bool connected() const { return m_Connected; }
  // bytes is taken by value to give a writable buffer, because the socket's send takes a non-const
  // pointer.
  bool sendBytes(std::string bytes) {
    return m_Socket.send(reinterpret_cast<unsigned char*>(&bytes[0]),
                         static_cast<int>(bytes.size())) == VANTREL_ERR_OK;
  }
  // frame wraps the serialized message in the length framing that the engine expects.
  bool send(const ClientToEngineMessage& message) { return sendBytes(frame(message)); }
  // Waits until `count` payloads have arrived in all; false on a time-out or a closed socket.
  bool waitFor(size_t count) {
    // count is a running total since the connection opened, not a number of new payloads. One wait
    // may bring in more than one payload.
    while (m_Payloads.size() < count) {
      if (m_Socket.waitForMessage(kFrameTimeout) != VANTREL_ERR_OK) return false;
    }
    return true;
  }
  const std::vector<std::string>& payloads() const { return m_Payloads; }
  EngineToClientMessage message(size_t index) const {
    EngineToClientMessage decoded;
    // A payload that does not parse is recorded as a non-fatal failure, and the partly filled
    // message is still returned. at() throws on an index past the payloads received.
    EXPECT_TRUE(decoded.ParseFromString(m_Payloads.at(index)));
    return decoded;
  }

 private:
  VantrelSocket m_Socket;
  std::vector<std::string> m_Payloads;
  bool m_Connected = false;
};

// A client that only writes bytes and reads until the engine closes, with no framing of its own,
// so that nothing but the engine writes diagnostics.
class BareClient {
 public:
  explicit BareClient(int port) {
    // The socket is reset and the set emptied before the open. connected() is true only if both
    // the open and adding the socket to the set returned 0.
    zel_net_reset_socket(&m_Socket);
    zel_net_init_socket_set(&m_Set);
    m_Connected = zel_net_open_socket(&m_Socket, "127.0.0.1", std::to_string(port).c_str()) == 0 &&
                  zel_net_add_socket_to_set(&m_Socket, &m_Set) == 0;
  }
  ~BareClient() { zel_net_close_socket(&m_Socket); }
  bool connected() const { return m_Connected; }
  bool sendBytes(const std::string& bytes) {
    return zel_net_send(&m_Socket, bytes.data(), static_cast<int>(bytes.size())) == 0;
  }
  // Reads and drops whatever comes until the engine closes the connection; false on a time-out.
  bool closedByEngine() {
    char chunk[4096];
    // Reads for as long as the set reports data within the time-out. A recv of zero or less,
    // meaning the peer closed or the read failed, counts as closed by the engine. A check that
    // returns zero or less ends the loop with false.
    while (zel_net_check_socket_set(&m_Set, kFrameTimeout) > 0) {
      if (zel_net_recv(&m_Socket, chunk, sizeof chunk) <= 0) return true;
    }
    return false;
  }

 private:
  zel_net_socket_t m_Socket;
  zel_net_set_t m_Set;
  bool m_Connected = false;
};

// ---- The contract ------------------------------------------------------------------------------

TEST(SandboxContract, AcknowledgesTheVersionThenLoadsTheSceneStateByState) {
  // Each test starts its own sandbox, so client and frame numbering begin afresh.
  RunningSandbox sandbox(sandboxOptions());
  ASSERT_TRUE(sandbox.listening());
  RawClient client(sandbox.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(versionMessage()));
  // Eight payloads: the acknowledgement at index 0, then one loading report per state at index 1 +
  // state, from init through Done.
  ASSERT_TRUE(client.waitFor(8));
  EXPECT_EQ(client.payloads()[0], acknowledgement(0).SerializeAsString());
  for (int state = LoadingStateReport::init; state <= LoadingStateReport::Done; ++state) {
    SCOPED_TRACE(state);
    EXPECT_EQ(client.payloads()[1 + state],
              loadingState(static_cast<LoadingStateReport_stateType>(state)).SerializeAsString());
  }
  // A second announcement is acknowledged; the scene is not loaded again.
  ASSERT_TRUE(client.send(versionMessage()));
  // Index 8 must then be the answer to the second announcement, an error-message report, and index
  // 9 the answer to this early next-frame, a register report.
  ASSERT_TRUE(client.send(nextFrameMessage()));  // not running yet: answered without data
  ASSERT_TRUE(client.waitFor(10));
  EXPECT_EQ(client.message(8).ReportType_case(), EngineToClientMessage::kErrorMessage);
  EXPECT_EQ(client.message(9).ReportType_case(), EngineToClientMessage::kRegisterReport);
}

// Sent in order: register, start, two next-frames, then log, car and stop commands, then start and
// next-frame again. Of nine commands only six are answered: register and each start give an
// error-message report, and each next-frame a register report.
TEST(SandboxContract, StopLogAndCarCommandsGetNoReplyAndEveryReplyIsStamped) {
  RunningSandbox sandbox(sandboxOptions());
  ASSERT_TRUE(sandbox.listening());
  RawClient client(sandbox.port());
  ASSERT_TRUE(client.send(registerMessage(GPSID)));
  ASSERT_TRUE(client.send(startMessage()));
  ASSERT_TRUE(client.send(nextFrameMessage()));
  ASSERT_TRUE(client.send(nextFrameMessage()));
  ASSERT_TRUE(client.send(
      commandWith([](Command& c) { c.mutable_logcommand()->set_msg("from the client"); })));
  ASSERT_TRUE(client.send(carMessage([](CarCommand& car) { car.mutable_aidriving(); })));
  ASSERT_TRUE(client.send(
      commandWith([](Command& c) { c.mutable_simulationcommand()->mutable_stopsimulation(); })));
  ASSERT_TRUE(client.send(startMessage()));
  ASSERT_TRUE(client.send(nextFrameMessage()));
  ASSERT_TRUE(client.waitFor(6));
  const EngineToClientMessage::ReportTypeCase expected[] = {
      EngineToClientMessage::kErrorMessage,   EngineToClientMessage::kErrorMessage,
      EngineToClientMessage::kRegisterReport, EngineToClientMessage::kRegisterReport,
      EngineToClientMessage::kErrorMessage,   EngineToClientMessage::kRegisterReport};
  // The frame count is not reset by stop and start: the second start is stamped 2, like the frame
  // before it, and the next frame is 3.
  const uint32_t frames[] = {0, 0, 1, 2, 2, 3};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const EngineToClientMessage message = client.message(i);
    EXPECT_EQ(message.ReportType_case(), expected[i]);
    EXPECT_EQ(message.framenumber(), frames[i]);
    // The time stamp is the frame times the default step of 0.05 s; frame 3 gives 0.15 s.
    EXPECT_FLOAT_EQ(message.simulationtimeinsec(), frames[i] * 0.05f);
  }
  // The GPS registered before the first start still reports after the restart, as the one output
  // of the last report.
  EXPECT_EQ(client.message(5).registerreport().sensorsoutput_size(), 1);
}

TEST(SandboxContract, AnswersEveryQuery) {
  RunningSandbox sandbox(sandboxOptions());
  VantrelSim sim;
  ASSERT_NO_FATAL_FAILURE(connectAndLoad(sim, sandbox));

  std::string version;
  ASSERT_EQ(sim.getEngineVersion(version), VANTREL_ERR_OK);
  // rfind with position 0 checks only for a match at the start, so this is a starts-with test.
  EXPECT_EQ(version.rfind("vantrel-sandbox-engine ", 0), 0u) << version;
  std::string terrain;
  ASSERT_EQ(sim.getTerrain(terrain), VANTREL_ERR_OK);
  EXPECT_EQ(terrain.rfind("stadium track: 2 lanes", 0), 0u) << terrain;

  std::vector<CarQueryReport> cars;
  ASSERT_EQ(sim.getCarsInfo(cars), VANTREL_ERR_OK);
  ASSERT_EQ(cars.size(), 4u);
  EXPECT_EQ(cars[0].name(), "ego");
  EXPECT_FLOAT_EQ(cars[0].boundingbox().length(), 4.5f);
  for (size_t i = 0; i < cars.size(); ++i) {
    SCOPED_TRACE(i);
    // Cars are listed in roiobjectid order, numbered from 1: the ego is 1 and the fourth car is 4.
    EXPECT_EQ(cars[i].roiobjectid(), i + 1);
    EXPECT_GT(cars[i].behaviourparams().desiredspeed(), 0.0f);
  }

  std::vector<MovingObjectQueryReport> pedestrians;
  ASSERT_EQ(sim.getMovingObjectInfo(pedestrians), VANTREL_ERR_OK);
  ASSERT_EQ(pedestrians.size(), 2u);
  EXPECT_GT(pedestrians[0].path().waypoints_size(), 10);

  struct Expected {
    uint32_t id;
    SensorQueryReport::QueryTypeCase kind;
  };
  const Expected expected[] = {
      {1, SensorQueryReport::kRgbCameraReport},
      {2, SensorQueryReport::kDepthCameraReport},
      {3, SensorQueryReport::kSlClassReport},
      {4, SensorQueryReport::kLidarReport},
      {5, SensorQueryReport::kRadarReport},
      {6, SensorQueryReport::kLaneDetectorReport},
      {7, SensorQueryReport::kE2CReport},
      {8, SensorQueryReport::kSlInstanceReport},
      {ROIID, SensorQueryReport::kRoiReport},
      {GPSID, SensorQueryReport::kGpsReport},
      {CARTELEMETRYID, SensorQueryReport::kCarTelemetriesReport},
  };
  std::vector<SensorQueryReport> sensors;
  ASSERT_EQ(sim.getSensorsInfo(sensors), VANTREL_ERR_OK);
  // The engine lists exactly these sensors, in this order: the eight numbered ones, then the ROI,
  // GPS and telemetry ids.
  ASSERT_EQ(sensors.size(), std::size(expected));
  for (size_t i = 0; i < sensors.size(); ++i) {
    SCOPED_TRACE(sensors[i].name());
    EXPECT_EQ(sensors[i].sensorid(), expected[i].id);
    EXPECT_EQ(sensors[i].QueryType_case(), expected[i].kind);
    // 20 fps is 1 / 0.05 s, one output each engine frame.
    EXPECT_EQ(sensors[i].fps(), 20u);  // every frame of the default 0.05 s step
  }
  EXPECT_EQ(sensors[0].rgbcamerareport().width(), kSmallCamera.width);
  EXPECT_EQ(sensors[0].rgbcamerareport().height(), kSmallCamera.height);

  std::vector<GlobalSensorQueryReport> global;
  ASSERT_EQ(sim.getGlobalSensors(global), VANTREL_ERR_OK);
  ASSERT_EQ(global.size(), 1u);
  // The ground truth is the only global sensor.
  EXPECT_EQ(global[0].sensorid(), static_cast<uint32_t>(DOGTID));
  EXPECT_TRUE(global[0].has_dogtreport());
}

// All cases run in order against one engine, so each one meets the state the earlier cases left
// behind.
TEST(SandboxContract, AcknowledgesCommandsWithTheSchemasCodes) {
  RunningSandbox sandbox(sandboxOptions());
  VantrelSim sim;
  ASSERT_NO_FATAL_FAILURE(connectAndLoad(sim, sandbox));
  Recorder<GPSOutput> gps;
  Recorder<RGBCameraOutput> camera;
  Recorder<DynamicObjectGroundTruthOutput> truth;
  struct Case {
    const char* name;
    std::function<int()> command;
    int expected;
  };
  // NaN must be refused like the other out-of-range steps: 0 and -0.1 s fall below the accepted
  // range, and 1.5 s falls above the 1 s that is accepted.
  const float notANumber = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"step 0.05 s", [&] { return sim.setConfiguration(stepOf(0.05f)); }, VANTREL_ERR_OK},
      {"step 1 s", [&] { return sim.setConfiguration(stepOf(1.0f)); }, VANTREL_ERR_OK},
      {"no time stepping at all: the step stays",
       [&] { return sim.setConfiguration(new ConfigurationCommand); }, VANTREL_ERR_OK},
      {"step 0", [&] { return sim.setConfiguration(stepOf(0.0f)); },
       VANTREL_ERR_BAD_TIMING_SETTINGS},
      {"step -0.1 s", [&] { return sim.setConfiguration(stepOf(-0.1f)); },
       VANTREL_ERR_BAD_TIMING_SETTINGS},
      {"step 1.5 s", [&] { return sim.setConfiguration(stepOf(1.5f)); },
       VANTREL_ERR_BAD_TIMING_SETTINGS},
      {"step NaN", [&] { return sim.setConfiguration(stepOf(notANumber)); },
       VANTREL_ERR_BAD_TIMING_SETTINGS},
      {"register GPS 101", [&] { return sim.registerSensor(0, GPSID, gps); }, VANTREL_ERR_OK},
      {"register camera 1", [&] { return sim.registerSensor(0, 1, camera); }, VANTREL_ERR_OK},
      {"register sensor 999", [&] { return sim.registerSensor(0, 999, gps); },
       VANTREL_ERR_SENSORS_NOT_FOUND},
      {"register ground truth 200", [&] { return sim.registerSensor(DOGTID, truth); },
       VANTREL_ERR_OK},
      {"register global sensor 1", [&] { return sim.registerSensor(1, truth); },
       VANTREL_ERR_SENSORS_NOT_FOUND},
      {"camera 1 at 10 fps",
       [&] { return sim.setSensorParam(0, 1, rate<RGBCameraModifiable>(10)); }, VANTREL_ERR_OK},
      {"lidar 4 at 10 fps", [&] { return sim.setSensorParam(0, 4, rate<LidarModifiable>(10)); },
       VANTREL_ERR_OK},
      {"lidar 999", [&] { return sim.setSensorParam(0, 999, rate<LidarModifiable>(10)); },
       VANTREL_ERR_SENSORS_NOT_FOUND},
      {"lidar parameters for camera 1",
       [&] { return sim.setSensorParam(0, 1, rate<LidarModifiable>(10)); }, VANTREL_ERR_BAD_PARAMS},
      {"ground truth 200 at 5 fps",
       [&] { return sim.setSensorParam(DOGTID, rate<DOGTModifiable>(5)); }, VANTREL_ERR_OK},
      {"ground truth 201", [&] { return sim.setSensorParam(201, rate<DOGTModifiable>(5)); },
       VANTREL_ERR_SENSORS_NOT_FOUND},
      {"start", [&] { return sim.start(Blocking); }, VANTREL_ERR_OK},
  };
  // The returned code and lastError() must agree for each case, whether it succeeds or is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.command(), c.expected);
    EXPECT_EQ(sim.lastError(), c.expected);
  }
}

// ---- A misbehaving client -----------------------------------------------------------------------

TEST(SandboxMisbehavingClient, IsLoggedAndDisconnectedAndTheNextClientIsServed) {
  // Each case gives the raw bytes a client sends after a valid version message, and the exact
  // standard error the engine must write.
  struct Case {
    const char* name;
    std::string bytes;
    std::string log;
  };
  // frameHeader(3) announces three bytes that then fail to decode; frameHeader(-5) announces a
  // length below zero, followed by five bytes.
  const Case cases[] = {
      {"bytes that do not decode", frameHeader(3) + "\xff\xff\xff",
       "sandbox: client 1 sent a message that does not decode (3 bytes); disconnected\n"},
      {"a negative length", frameHeader(-5) + "hello",
       "Can't parse negative size message\n"
       "sandbox: client 1 sent a negative frame length; disconnected\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox per case, so the offender is always client 1 in the expected log.
    RunningSandbox sandbox(sandboxOptions());
    ASSERT_TRUE(sandbox.listening());
    bool closed = false;
    const std::string log = stderrOf([&] {
      // The client lives inside the captured lambda, so its destructor closes the socket before
      // capture ends.
      BareClient client(sandbox.port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.sendBytes(frame(versionMessage())));
      ASSERT_TRUE(client.sendBytes(c.bytes));
      closed = client.closedByEngine();
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(log, c.log);

    // A new library client must still connect, load and be answered after the engine has dropped
    // the bad client.
    VantrelSim next;
    ASSERT_NO_FATAL_FAILURE(connectAndLoad(next, sandbox));
    std::string version;
    EXPECT_EQ(next.getEngineVersion(version), VANTREL_ERR_OK);
  }
}

// Car commands are acknowledged with VANTREL_ERR_OK whatever they contain. Their problems appear
// only as lines on standard error, in the order the commands were sent, and lastError stays OK.
TEST(SandboxCarCommands, ProblemsGoToStandardErrorOnly) {
  RunningSandbox sandbox(sandboxOptions());
  VantrelSim sim;
  ASSERT_NO_FATAL_FAILURE(connectAndLoad(sim, sandbox));
  ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
  int advanced = -1;
  const std::string log = stderrOf([&] {
    // 1.7 lies outside [0, 1] and is clamped to 1; car 9 does not exist; a NaN brake is dropped.
    // The log is captured across the advance too, so it holds all three lines.
    EXPECT_EQ(sim.sendCarControlGasCmd(0, 1.7f), VANTREL_ERR_OK);
    EXPECT_EQ(sim.sendCarControlSteeringCmd(9, 0.5f), VANTREL_ERR_OK);
    EXPECT_EQ(sim.sendCarControlBrakesCmd(0, std::numeric_limits<float>::quiet_NaN()),
              VANTREL_ERR_OK);
    advanced = sim.advanceFramesAndBlockForMessages(kFrameTimeout);
  });
  EXPECT_EQ(advanced, VANTREL_ERR_OK);
  EXPECT_EQ(log,
            "sandbox: ego: gas 1.7 outside [0, 1], clamped to 1\n"
            "sandbox: car command for unknown car 9, ignored\n"
            "sandbox: ego: brake nan is not a number, ignored\n");
  EXPECT_EQ(sim.lastError(), VANTREL_ERR_OK);
}

// ---- The end of a run --------------------------------------------------------------------------

TEST(SandboxEndOfSimulation, EndsWithAReadableReason) {
  struct Case {
    const char* name;
    uint32_t frameBudget;
    std::function<void(VantrelSim&, const std::vector<CarQueryReport>&)> before;
    int framesServed;
    std::string reason;
  };
  // A budget of 3 serves three frames, so the fourth advance ends the run. The other cases use a
  // budget of 0, which sets no limit here, and end at the first frame.
  const Case cases[] = {
      {"frame budget", 3, nullptr, 3, "frame budget of 3 frames reached"},
      {"ego car into the infield", 0,
       [](VantrelSim& sim, const std::vector<CarQueryReport>&) {
         // (0, 0) is in the infield, off the road, so the run ends at frame 1.
         EXPECT_EQ(sim.carControlCmd(teleportTo(0.0, 0.0, 0.0)), VANTREL_ERR_OK);
       },
       0, "ego car left the road at frame 1"},
      {"ego car onto car-1", 0,
       [](VantrelSim& sim, const std::vector<CarQueryReport>& cars) {
         // Puts the ego 1 m behind car-1's centre along x, closer than the 4.5 m ego length
         // checked earlier, so the two overlap at frame 1.
         const SDKVector3& at = cars[1].boundingbox().transform().position();
         EXPECT_EQ(sim.carControlCmd(teleportTo(at.x() - 1.0, at.y(), 0.0)), VANTREL_ERR_OK);
       },
       0, "collision between ego and car-1 at frame 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningSandbox sandbox(sandboxOptions(c.frameBudget));
    VantrelSim sim;
    ASSERT_NO_FATAL_FAILURE(connectAndLoad(sim, sandbox));
    std::vector<CarQueryReport> cars;
    ASSERT_EQ(sim.getCarsInfo(cars), VANTREL_ERR_OK);
    ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
    // The setup runs after start and before the first advance, so its teleport takes effect in
    // frame 1.
    if (c.before) c.before(sim, cars);
    for (int frame = 0; frame < c.framesServed; ++frame) {
      ASSERT_EQ(sim.advanceFramesAndBlockForMessages(kFrameTimeout), VANTREL_ERR_OK);
    }
    int advanced = 0;
    const Diagnostics notice =
        diagnosticsOf([&] { advanced = sim.advanceFramesAndBlockForMessages(kFrameTimeout); });
    EXPECT_EQ(advanced, VANTREL_ERR_DISCONNECTED);
    // The library turns the end into a disconnect plus exactly one notice from "receive" that
    // carries the engine's reason.
    EXPECT_EQ(notice, (Diagnostics{{kNotice, "receive", "Simulation Ended, Reason: " + c.reason}}));
    bool running = true;
    // The returned code is not checked; only the flag, which must show the run has stopped.
    sim.isRunning(running);
    EXPECT_FALSE(running);
  }
}

// ---- What the sensors see ----------------------------------------------------------------------

TEST(SandboxSensors, CameraSeesSkyAboveAndRoadBelowAndTheCarAhead) {
  RunningSandbox sandbox(sandboxOptions());
  VantrelSim sim;
  ASSERT_NO_FATAL_FAILURE(connectAndLoad(sim, sandbox));
  Recorder<RGBCameraOutput> rgb;
  Recorder<DepthCameraOutput> depth;
  Recorder<SemanticClassLabelingOutput> classes;
  ASSERT_EQ(sim.registerSensor(0, 1, rgb), VANTREL_ERR_OK);
  ASSERT_EQ(sim.registerSensor(0, 2, depth), VANTREL_ERR_OK);
  ASSERT_EQ(sim.registerSensor(0, 3, classes), VANTREL_ERR_OK);
  ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
  ASSERT_NO_FATAL_FAILURE(advanceAndDispatch(sim, 1));
  ASSERT_EQ(rgb.outputs.size(), 1u);
  ASSERT_EQ(depth.outputs.size(), 1u);
  ASSERT_EQ(classes.outputs.size(), 1u);

  const uint32_t width = kSmallCamera.width;
  const uint32_t height = kSmallCamera.height;
  const std::string& pixels = rgb.outputs[0].pixels();
  const std::string& labels = classes.outputs[0].pixels();
  ASSERT_EQ(rgb.outputs[0].width(), width);
  ASSERT_EQ(rgb.outputs[0].height(), height);
  // RGB uses four bytes per pixel, with alpha in channel 3. Labels use one byte per pixel, and
  // depth one 4-byte float per pixel.
  ASSERT_EQ(pixels.size(), 4u * width * height);
  ASSERT_EQ(labels.size(), 1u * width * height);
  ASSERT_EQ(depth.outputs[0].pixels().size(), 4u * width * height);
  // Pixels are stored row by row from the top, so (u, v) is column u of row v.
  auto rgbAt = [&](uint32_t u, uint32_t v, int channel) {
    return static_cast<unsigned char>(pixels[4 * (v * width + u) + channel]);
  };
  const char kSky = 1;
  const char kRoad = 3;
  const char kVehicle = 5;
  // The whole top row must be labelled sky.
  for (uint32_t u = 0; u < width; ++u) EXPECT_EQ(labels[u], kSky) << "top row, column " << u;
  const uint32_t centre = width / 2;
  EXPECT_EQ(labels[(height - 1) * width + centre], kRoad);
  // Sky is blue; the road is a dark grey.
  EXPECT_GT(rgbAt(centre, 0, 2), rgbAt(centre, 0, 0));
  EXPECT_EQ(rgbAt(centre, 0, 3), 255);
  const int red = rgbAt(centre, height - 1, 0);
  EXPECT_LT(red, 128);
  // The road's red and blue differ by at most 16, so it is grey, and red below 128 makes it dark.
  EXPECT_LE(std::abs(red - rgbAt(centre, height - 1, 2)), 16);
  // The bottom row meets the ground where the camera's height and the ray's slope say.
  const double slope = (height / 2.0 - 0.5) / (width / 2.0);
  EXPECT_NEAR(floatAt(depth.outputs[0].pixels(), (height - 1) * width + centre),
              kCameraHeight / slope, 1e-3);
  // car-1 stands ahead in the same lane.
  EXPECT_NE(labels.find(kVehicle), std::string::npos);
}

TEST(SandboxSensors, LidarHitsTheGroundAtTheRangeOfItsLowestChannel) {
  RunningSandbox sandbox(sandboxOptions());
  VantrelSim sim;
  ASSERT_NO_FATAL_FAILURE(connectAndLoad(sim, sandbox));
  Recorder<LidarOutput> lidar;
  ASSERT_EQ(sim.registerSensor(0, 4, lidar), VANTREL_ERR_OK);
  ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
  ASSERT_NO_FATAL_FAILURE(advanceAndDispatch(sim, 1));
  ASSERT_EQ(lidar.outputs.size(), 1u);
  const std::string& points = lidar.outputs[0].points();
  // Each point is three floats (x, y, z), 12 bytes, so the size must be a whole number of points.
  ASSERT_EQ(points.size() % 12, 0u);
  ASSERT_GT(points.size(), 0u);

  const double expectedRange = kLidarHeight / std::tan(kLidarLowestElevation);
  double nearestGround = 1e9;
  size_t groundPoints = 0;
  for (size_t i = 0; i < points.size() / 12; ++i) {
    const float x = floatAt(points, 3 * i);
    const float y = floatAt(points, 3 * i + 1);
    const float z = floatAt(points, 3 * i + 2);
    // Keeps only points within 1 mm of the ground plane, 1.9 m below the sensor.
    if (std::abs(z + kLidarHeight) > 1e-3) continue;
    ++groundPoints;
    // Horizontal distance from the sensor; the nearest ground hit must come from the lowest
    // channel, about 7.09 m away.
    nearestGround = std::min(nearestGround, std::hypot(double{x}, double{y}));
  }
  EXPECT_GT(groundPoints, 360u);
  EXPECT_NEAR(nearestGround, expectedRange, 1e-3);
  // The scan begins straight ahead, from the top channel down: the first ground point straight
  // ahead is the lowest channel's, unless something stands nearer.
  EXPECT_NEAR(floatAt(points, 1), 0.0f, 1e-3);
}

TEST(SandboxSensors, DeliversEachSensorAtItsRate) {
  RunningSandbox sandbox(sandboxOptions());
  VantrelSim sim;
  ASSERT_NO_FATAL_FAILURE(connectAndLoad(sim, sandbox));
  Recorder<RGBCameraOutput> camera;
  Recorder<GPSOutput> gps;
  Recorder<DynamicObjectGroundTruthOutput> truth;
  // At a 0.05 s step the engine runs 20 frames a second; 10 fps is every second frame and 5 fps
  // every fourth, counted from frame 1.
  ASSERT_EQ(sim.setConfiguration(stepOf(0.05f)), VANTREL_ERR_OK);
  ASSERT_EQ(sim.registerSensor(0, 1, camera), VANTREL_ERR_OK);
  ASSERT_EQ(sim.registerSensor(0, GPSID, gps), VANTREL_ERR_OK);
  ASSERT_EQ(sim.registerSensor(DOGTID, truth), VANTREL_ERR_OK);
  ASSERT_EQ(sim.setSensorParam(0, 1, rate<RGBCameraModifiable>(10)), VANTREL_ERR_OK);
  ASSERT_EQ(sim.setSensorParam(DOGTID, rate<DOGTModifiable>(5)), VANTREL_ERR_OK);
  ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
  ASSERT_NO_FATAL_FAILURE(advanceAndDispatch(sim, 8));

  // Eight frames give camera frames 1, 3, 5 and 7, ground-truth frames 1 and 5, and GPS on every
  // frame.
  EXPECT_EQ(camera.frames, (std::vector<uint32_t>{1, 3, 5, 7}));
  EXPECT_EQ(truth.frames, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(gps.frames, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  for (size_t i = 0; i < gps.frames.size(); ++i) {
    EXPECT_EQ(gps.envelopeFrames[i], gps.frames[i]);
    // Frame 4, for example, is stamped 0.2 s.
    EXPECT_FLOAT_EQ(gps.envelopeTimes[i], gps.frames[i] * 0.05f);
  }
  // Every dynamic object: four cars, two pedestrians, the traffic light.
  ASSERT_FALSE(truth.outputs.empty());
  EXPECT_EQ(truth.outputs[0].objects_size(), 7);
}

// 400 frames at the default 0.05 s cover 20 s of AI driving, long enough to pass the curve and end
// above 8 of speed.
TEST(SandboxWorld, TheEngineKeepsTheEgoCarInItsLaneThroughTheCurve) {
  RunningSandbox sandbox(sandboxOptions());
  VantrelSim sim;
  ASSERT_NO_FATAL_FAILURE(connectAndLoad(sim, sandbox));
  Recorder<GPSOutput> gps;
  ASSERT_EQ(sim.registerSensor(0, GPSID, gps), VANTREL_ERR_OK);
  ASSERT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
  ASSERT_EQ(sim.sendAiDriveCarCmd(0), VANTREL_ERR_OK);
  ASSERT_NO_FATAL_FAILURE(advanceAndDispatch(sim, 400));
  ASSERT_EQ(gps.outputs.size(), 400u);
  bool sawTheCurve = false;
  for (const GPSOutput& fix : gps.outputs) {
    // ASSERT stops at the first fix that leaves lane 1 or strays 0.5 or more from the lane centre.
    ASSERT_EQ(fix.lanenumber(), 1);
    ASSERT_LT(std::abs(fix.laneoffset()), 0.5f) << "at x " << fix.position().x();
    // The run must enter navigation segment 1 at least once.
    sawTheCurve = sawTheCurve || fix.navigationsegment() == 1;
  }
  EXPECT_TRUE(sawTheCurve);
  EXPECT_GT(gps.outputs.back().speed(), 8.0f);
}

// ---- Determinism ------------------------------------------------------------------------------

// Every byte the engine sends to a client that registers every sensor and drives for a while.
std::vector<std::string> streamOfRun(uint32_t seed, bool sensorNoise = false) {
  // Frame budget 0, as in the end-of-run cases, with the seed varied. EXPECT rather than ASSERT is
  // used throughout, because this helper returns a value.
  Vantrel::Sandbox::EngineOptions options = sandboxOptions(0, seed);
  options.sensorNoise = sensorNoise;
  RunningSandbox sandbox(options);
  EXPECT_TRUE(sandbox.listening());
  RawClient client(sandbox.port());
  EXPECT_TRUE(client.send(versionMessage()));
  const uint32_t sensors[] = {1, 2, 3, 4, 5, 6, 7, 8, ROIID, GPSID, CARTELEMETRYID, DOGTID};
  for (uint32_t id : sensors) EXPECT_TRUE(client.send(registerMessage(id)));
  EXPECT_TRUE(client.send(startMessage()));
  // Eight payloads for the version and loading, twelve registration answers and one for the start:
  // 21. Each frame then adds exactly one, since car commands are not answered, giving 51 after
  // frame 30.
  size_t expected = 8 + std::size(sensors) + 1;
  // Frames 1 to 19 drive with gas 0.6 and steering alternating +0.05 on even frames and -0.05 on
  // odd ones. Frame 20 hands the car to the AI, and frames 21 to 30 only advance.
  for (int frame = 1; frame <= 30; ++frame) {
    if (frame == 20) {
      EXPECT_TRUE(client.send(carMessage([](CarCommand& car) { car.mutable_aidriving(); })));
    } else if (frame < 20) {
      EXPECT_TRUE(client.send(carMessage([frame](CarCommand& car) {
        car.mutable_drive()->set_gas(0.6f);
        car.mutable_drive()->set_steering(frame % 2 == 0 ? 0.05f : -0.05f);
      })));
    }
    EXPECT_TRUE(client.send(nextFrameMessage()));
    EXPECT_TRUE(client.waitFor(++expected));
  }
  return client.payloads();
}

TEST(SandboxDeterminism, OneSeedAndOneSequenceOfCommandsGiveOneByteStream) {
  const std::vector<std::string> first = streamOfRun(7);
  const std::vector<std::string> second = streamOfRun(7);
  const std::vector<std::string> otherSeed = streamOfRun(8);
  ASSERT_EQ(first.size(), second.size());
  // The same seed and commands must repeat every payload byte for byte.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], second[i]) << "message " << i;
  ASSERT_EQ(otherSeed.size(), first.size());
  // Another seed must change at least the last frame's report, while keeping the number of
  // payloads.
  EXPECT_NE(otherSeed.back(), first.back());
}

// The GPS and lidar outputs of the last frame of a run's stream.
struct NoisySensors {
  GPSOutput gps;
  std::string lidarPoints;
};

NoisySensors lastFrameOf(const std::vector<std::string>& stream) {
  NoisySensors last;
  EngineToClientMessage message;
  EXPECT_TRUE(message.ParseFromString(stream.back()));
  // Takes the last frame's GPS and lidar outputs; if either appeared twice, the later one would
  // win.
  for (const SensorOutput& output : message.registerreport().sensorsoutput()) {
    if (output.has_gpsoutput()) last.gps = output.gpsoutput();
    if (output.has_lidaroutput()) last.lidarPoints = output.lidaroutput().points();
  }
  EXPECT_TRUE(last.gps.has_position());
  EXPECT_FALSE(last.lidarPoints.empty());
  return last;
}

// With --sensor-noise the seed moves the GPS and the lidar readings too, within a few deviations
// of the exact values, and one seed still gives one byte stream.
TEST(SandboxDeterminism, SensorNoiseComesFromTheSeed) {
  using Vantrel::Sandbox::SensorNoise;
  // The reference run uses the same seed and commands without noise, so any difference comes from
  // the noise alone.
  const NoisySensors exact = lastFrameOf(streamOfRun(7));

  const std::vector<std::string> noisy = streamOfRun(7, true);
  const std::vector<std::string> again = streamOfRun(7, true);
  ASSERT_EQ(again.size(), noisy.size());
  for (size_t i = 0; i < noisy.size(); ++i) EXPECT_EQ(again[i], noisy[i]) << "message " << i;

  const NoisySensors seven = lastFrameOf(noisy);
  const NoisySensors eight = lastFrameOf(streamOfRun(8, true));
  // Different seeds must give different noisy GPS readings and lidar points.
  EXPECT_NE(seven.gps.SerializeAsString(), eight.gps.SerializeAsString());
  EXPECT_NE(seven.lidarPoints, eight.lidarPoints);

  const struct {
    const char* name;
    double exact;
    double noisy;
    double deviation;
  } readings[] = {
      {"x", exact.gps.position().x(), seven.gps.position().x(), SensorNoise::kGpsPosition},
      {"y", exact.gps.position().y(), seven.gps.position().y(), SensorNoise::kGpsPosition},
      {"lane offset", exact.gps.laneoffset(), seven.gps.laneoffset(), SensorNoise::kLaneOffset},
  };
  for (const auto& reading : readings) {
    SCOPED_TRACE(reading.name);
    EXPECT_NE(reading.noisy, reading.exact);
    // Each noisy reading must differ from the exact value, and by less than five of its standard
    // deviations.
    EXPECT_LT(std::abs(reading.noisy - reading.exact), 5 * reading.deviation);
  }
  // Speed must be bit-identical between the noisy and exact runs.
  EXPECT_EQ(seven.gps.speed(), exact.gps.speed()) << "only position and lane offset are noisy";

  // The same rays, each moved along itself by a few centimetres at most.
  ASSERT_EQ(seven.lidarPoints.size(), exact.lidarPoints.size());
  size_t moved = 0;
  for (size_t i = 0; i < exact.lidarPoints.size() / 12; ++i) {
    // Distance from the sensor, the Euclidean norm of x, y and z, compared point by point, since
    // both runs give the same number of points.
    const auto range = [i](const std::string& points) {
      return std::sqrt(std::pow(double{floatAt(points, 3 * i)}, 2) +
                       std::pow(double{floatAt(points, 3 * i + 1)}, 2) +
                       std::pow(double{floatAt(points, 3 * i + 2)}, 2));
    };
    const double error = range(seven.lidarPoints) - range(exact.lidarPoints);
    EXPECT_LT(std::abs(error), 5 * SensorNoise::kLidarRange);
    // More than half of the points must have moved at all.
    if (error != 0.0) ++moved;
  }
  EXPECT_GT(moved, exact.lidarPoints.size() / 12 / 2);
}

}  // namespace
