// Car commands (sent while the simulation runs, without waiting) and sensor parameter changes
// (acknowledged, before the start), against the test engine: wire bytes, diagnostics, refusals and
// who owns the messages handed in. Run under the sanitizer build, a leak or a double free of a
// handed-in object fails these tests.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Capture.h"
#include "TestEngine.h"
#include "VantrelSim.h"

using namespace Vantrel::SDK;
using namespace Vantrel::Testing;
using namespace Vantrel::TestSupport;
using namespace std::chrono_literals;

namespace {

// Text of the log line that takeSent sends after each operation; a frame whose log command carries
// exactly this text marks the end of what the operation sent.
const char kMarkerText[] = "end of the operation under test";
// A quiet NaN, fed to the drive checks to pin how they treat a value that compares unequal to
// everything.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each expected diagnostic is a level, a category and a text, compared verbatim; this one is what
// a car command draws when the simulation is not running, whether it never started or has already
// stopped.
const Diagnostics kNotRunning{{kError, "car-command", "Simulation not running"}};
// Each range warning names its own pedal, so one drive command can draw none, some or all three,
// and the cases expect them in the order steering, gas, brake.
const Diagnostics kSteeringWarning{
    {kWarning, "car-command", "steering value out of range, must be between -1.0f to 1.0f"}};
const Diagnostics kGasWarning{
    {kWarning, "car-command", "gas value out of range, must be between 0.0f to 1.0f"}};
const Diagnostics kBrakeWarning{
    {kWarning, "car-command", "brake value out of range, must be between 0.0f to 1.0f"}};
// The acceleration refusal comes after any range warnings and goes with
// VANTREL_ERR_NOT_IMPLEMENTED; the command is then not sent.
const Diagnostics kAccelerationRefusal{
    {kError, "car-command",
     "acceleration control not implemented yet, please use gas/brake instead"}};
// Drawn by setSensorParam in all three forms when it is called while the simulation runs.
const Diagnostics kSensorChangeWhileRunning{
    {kError, "sensor-parameters", "Can't modify sensors when simulation is already running"}};

// A frame that could not be decoded never counts as the marker, so only a well-formed log command
// with the exact text ends a takeSent.
bool isMarker(const ClientFrame& sent) {
  return sent.decoded && sent.message.command().has_logcommand() &&
         sent.message.command().logcommand().msg() == kMarkerText;
}

// A proxy connected to a test engine that acknowledges every command that expects it with 0.
class Session {
 public:
  // NeverStarted only connects; Running also starts with blocking; Stopped starts and then stops,
  // so car commands and sensor changes can be tried in each phase.
  enum State { NeverStarted, Running, Stopped };

  // Each test case builds its own session, so the engine's frame list starts empty and nothing
  // carries over between cases.
  explicit Session(State state) {
    // Set before connecting so that start, stop and sensor changes are all answered with 0; a test
    // that wants a refusal calls it again with another code.
    engine.acknowledgeCommands(VANTREL_ERR_OK);
    EXPECT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
    if (state == NeverStarted) return;
    EXPECT_EQ(sim.start(Blocking), VANTREL_ERR_OK);
    if (state == Stopped) {
      EXPECT_EQ(sim.stop(0, "stopped by the test"), VANTREL_ERR_OK);
    }
    // Drains the start and stop frames so that the first takeSent of a started session returns
    // only what the test sent; a never-started session skips this and counts from the engine's
    // first frame.
    takeSent();
  }

  // What the client has sent since the last call, up to a log line sent now as a marker: the
  // operation under test has written its frame before the marker is written, so an empty result
  // means that it sent nothing.
  std::vector<ClientFrame> takeSent() {
    EXPECT_EQ(sim.log(0, kMarkerText), VANTREL_ERR_OK);
    // Waits for one more frame each round until the newest one is the marker; a frame that is not
    // the marker only widens the wait, and a 2 s timeout ends the loop. Example: with 3 frames
    // seen and the operation sending one, total goes 4 then 5, and the fifth frame is the marker.
    for (size_t total = m_Seen + 1; engine.waitForFrames(total, 2s); ++total) {
      const std::vector<ClientFrame> all = engine.frames();
      if (!isMarker(all.back())) continue;
      // The slice runs from the first unseen frame up to, but not including, the marker; the cast
      // gives the signed offset that iterator arithmetic takes.
      std::vector<ClientFrame> sent(all.begin() + static_cast<long>(m_Seen), all.end() - 1);
      // Counting the marker as seen keeps it out of the next call's result.
      m_Seen = all.size();
      return sent;
    }
    // Reached only when waitForFrames times out before the marker arrives.
    ADD_FAILURE() << "the marker never reached the engine";
    return {};
  }

  TestEngine engine;
  VantrelSim sim;

 private:
  size_t m_Seen = 0;
};

// Wraps a car command in a client message the way it goes out, so its serialised bytes are the
// payload expected on the wire; the command is copied in, and the caller keeps its own.
std::string payloadOf(const CarCommand& car) {
  ClientToEngineMessage message;
  *message.mutable_command()->mutable_carcommand() = car;
  return message.SerializeAsString();
}

// A heap-allocated drive command on car 4 in forward gear; whether the caller or the library frees
// it depends on what the call it is handed to does.
CarCommand* driveCommand(float steering, float gas, float brake, float acceleration) {
  auto* car = new CarCommand;
  car->set_id(4);
  CarConfiguration* drive = car->mutable_drive();
  drive->set_gear(CarConfiguration::GEAR_FORWARD);
  drive->set_steering(steering);
  drive->set_gas(gas);
  drive->set_brake(brake);
  drive->set_acceleration(acceleration);
  return car;
}

// ---- Every encoded example, byte for byte ------------------------------------------------------

struct EncodedExample {
  // Shown by SCOPED_TRACE, so a failure names its example.
  const char* name;
  Session::State state;  // car commands go out while running, sensor changes before the start
  // Runs one operation on the session's proxy and returns its result code.
  std::function<int(VantrelSim&)> send;
  // The expected payload spelled exactly as hexOf prints bytes, since the two are compared as
  // text.
  const char* payloadHex;
};

// Heap-allocated sensor parameters with record and fps set, handed to setSensorParam, which takes
// them over once it gets past its refusal while running.
template <typename Parameters>
Parameters* parameters(bool record, unsigned int fps) {
  auto* made = new Parameters;
  made->set_record(record);
  made->set_fps(fps);
  return made;
}

TEST(EncodedCommands, EachOperationSendsExactlyTheseBytesInOneWireFrame) {
  const EncodedExample examples[] = {
      {"gas, car 7, 0.5", Session::Running,
       [](VantrelSim& sim) { return sim.sendCarControlGasCmd(7, 0.5f); },
       "5a 0d 52 0b 08 07 6a 07 0a 05 0d 00 00 00 3f"},
      {"brakes, car 12, 1.0", Session::Running,
       [](VantrelSim& sim) { return sim.sendCarControlBrakesCmd(12, 1.0f); },
       "5a 0d 52 0b 08 0c 6a 07 1a 05 0d 00 00 80 3f"},
      {"acceleration, car 7, -2.0, unchecked", Session::Running,
       [](VantrelSim& sim) { return sim.sendCarControlAccelerationCmd(7, -2.0f); },
       "5a 0d 52 0b 08 07 6a 07 22 05 0d 00 00 00 c0"},
      {"AI driving, car 3", Session::Running,
       [](VantrelSim& sim) { return sim.sendAiDriveCarCmd(3); }, "5a 06 52 04 08 03 62 00"},
      {"steering, car 0, 0.0: empty but present member", Session::Running,
       [](VantrelSim& sim) { return sim.sendCarControlSteeringCmd(0, 0.0f); },
       "5a 06 52 04 6a 02 12 00"},
      {"RGB camera 5, record, 10 fps", Session::NeverStarted,
       [](VantrelSim& sim) {
         // Car id 1 here; the addressing test below shows that the car id does not reach the
         // payload.
         return sim.setSensorParam(1, 5, parameters<RGBCameraModifiable>(true, 10));
       },
       "5a 0c 62 0a 10 05 5a 06 52 04 08 01 10 0a"},
      {"lidar 3, no record, 20 fps", Session::NeverStarted,
       [](VantrelSim& sim) {
         return sim.setSensorParam(1, 3, parameters<LidarModifiable>(false, 20));
       },
       "5a 0a 62 08 10 03 5a 04 5a 02 10 14"},
      {"ground truth 200, record, 10 fps", Session::NeverStarted,
       [](VantrelSim& sim) {
         // The two-argument overload addresses a ground-truth sensor by id alone, through a global
         // sensor command instead of a sensor command.
         return sim.setSensorParam(200, parameters<DOGTModifiable>(true, 10));
       },
       "5a 0e 7a 0c 08 c8 01 5a 07 c2 02 04 08 01 10 0a"},
      {"ground truth 0: SensorId absent", Session::NeverStarted,
       [](VantrelSim& sim) { return sim.setSensorParam(0, parameters<DOGTModifiable>(true, 10)); },
       "5a 0b 7a 09 5a 07 c2 02 04 08 01 10 0a"},
      {"RGB camera 5, null parameters: ModifySensor without a type", Session::NeverStarted,
       [](VantrelSim& sim) {
         // The cast picks the RGB camera overload; a bare nullptr would match the typed overloads
         // equally.
         return sim.setSensorParam(1, 5, static_cast<RGBCameraModifiable*>(nullptr));
       },
       "5a 06 62 04 10 05 5a 00"},
  };
  // Each example gets a fresh session in the state it needs, so frames from one example never show
  // up in another's result.
  for (const EncodedExample& example : examples) {
    SCOPED_TRACE(example.name);
    Session session(example.state);
    // Starts at -1 so the check below fails if the send never assigned a result.
    int result = -1;
    // The send runs inside diagnosticsOf so that anything it writes is captured; every example
    // here is expected to write nothing.
    EXPECT_EQ(diagnosticsOf([&] { result = example.send(session.sim); }), Diagnostics{});
    EXPECT_EQ(result, VANTREL_ERR_OK);
    const std::vector<ClientFrame> sent = session.takeSent();
    // ASSERT returns from the whole test body, so a wrong frame count also skips the remaining
    // examples.
    ASSERT_EQ(sent.size(), 1u);
    // The expected payload as bytes, needed only for its length when building the frame header.
    const std::string payload = bytesFromHex(example.payloadHex);
    EXPECT_EQ(hexOf(sent[0].payload), example.payloadHex);
    // The raw frame must be exactly that header followed by the payload, with nothing before or
    // after.
    EXPECT_EQ(hexOf(sent[0].raw),
              hexOf(frameHeader(static_cast<int64_t>(payload.size())) + payload));
  }
}

// One frame spelled out in full: the 15 payload bytes of the gas example behind the 8 header bytes
// that frameHeader gives for that length.
TEST(EncodedCommands, GasCommandIsOneWireFrameOf23Bytes) {
  Session session(Session::Running);
  EXPECT_EQ(session.sim.sendCarControlGasCmd(7, 0.5f), VANTREL_ERR_OK);
  const std::vector<ClientFrame> sent = session.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hexOf(sent[0].raw),
            "0f 00 00 00 00 00 00 00 5a 0d 52 0b 08 07 6a 07 0a 05 0d 00 00 00 3f");
}

// ---- carControlCmd: the checks of a drive command ----------------------------------------------

struct DriveCase {
  const char* name;
  float steering, gas, brake, acceleration;
  // Diagnostics expected from the call, in order; empty when the drive is fully in range.
  Diagnostics written;
  int result;  // 0: sent as built; -101: refused, nothing sent
};

TEST(CarControlCmd, DriveValuesAreWarnedAboutOrRefusedAndSentUnchanged) {
  // The bounds themselves draw nothing, NaN draws no warning for steering, gas or brake, -0.0
  // counts as no acceleration, and a NaN acceleration is refused just like 0.5.
  const DriveCase cases[] = {
      {"lower bounds", -1.0f, 0.0f, 0.0f, 0.0f, {}, VANTREL_ERR_OK},
      {"upper bounds", 1.0f, 1.0f, 1.0f, 0.0f, {}, VANTREL_ERR_OK},
      {"steering -1, gas 1, brake 0", -1.0f, 1.0f, 0.0f, 0.0f, {}, VANTREL_ERR_OK},
      {"steering 1.5, gas -0.2", 1.5f, -0.2f, 0.0f, 0.0f, kSteeringWarning + kGasWarning,
       VANTREL_ERR_OK},
      {"steering just below -1", -1.01f, 0.5f, 0.0f, 0.0f, kSteeringWarning, VANTREL_ERR_OK},
      {"gas just above 1", 0.0f, 1.01f, 0.0f, 0.0f, kGasWarning, VANTREL_ERR_OK},
      {"brake below 0", 0.0f, 0.5f, -0.1f, 0.0f, kBrakeWarning, VANTREL_ERR_OK},
      {"all three out of range", 2.0f, 2.0f, -1.0f, 0.0f,
       kSteeringWarning + kGasWarning + kBrakeWarning, VANTREL_ERR_OK},
      {"NaN steering, gas and brake", kNaN, kNaN, kNaN, 0.0f, {}, VANTREL_ERR_OK},
      {"acceleration -0.0", 0.0f, 0.5f, 0.0f, -0.0f, {}, VANTREL_ERR_OK},
      {"acceleration 0.5", 0.0f, 0.5f, 0.0f, 0.5f, kAccelerationRefusal,
       VANTREL_ERR_NOT_IMPLEMENTED},
      {"acceleration NaN", 0.0f, 0.5f, 0.0f, kNaN, kAccelerationRefusal,
       VANTREL_ERR_NOT_IMPLEMENTED},
      {"brake 2.0, acceleration 0.5", 0.0f, 0.5f, 2.0f, 0.5f, kBrakeWarning + kAccelerationRefusal,
       VANTREL_ERR_NOT_IMPLEMENTED},
      {"everything out of range", 1.5f, -0.2f, 2.0f, 1.0f,
       kSteeringWarning + kGasWarning + kBrakeWarning + kAccelerationRefusal,
       VANTREL_ERR_NOT_IMPLEMENTED},
  };
  // A fresh running session per case, so each takeSent sees only that case's frame.
  for (const DriveCase& driveCase : cases) {
    SCOPED_TRACE(driveCase.name);
    Session session(Session::Running);
    CarCommand* command =
        driveCommand(driveCase.steering, driveCase.gas, driveCase.brake, driveCase.acceleration);
    // Serialised before the call because after a successful send the library has freed the
    // command.
    const std::string expected = payloadOf(*command);
    int result = 0;
    EXPECT_EQ(diagnosticsOf([&] { result = session.sim.carControlCmd(command); }),
              driveCase.written);
    EXPECT_EQ(result, driveCase.result);
    // Taken in both branches, which also shows that a refused command puts nothing on the wire.
    const std::vector<ClientFrame> sent = session.takeSent();
    // Whoever owns the command now depends on what the call did, not on what it should have done.
    if (result == VANTREL_ERR_OK) {
      // The library freed the command with its message; the client must not touch it again.
      ASSERT_EQ(sent.size(), 1u);
      // Compared with the bytes of the command as built: warnings never alter the values.
      EXPECT_EQ(hexOf(sent[0].payload), hexOf(expected));
    } else {
      EXPECT_TRUE(sent.empty());
      // Taking ownership back frees the refused command at the end of the iteration, and
      // serialising it again shows it was neither changed nor freed, which the sanitizer build
      // would report.
      std::unique_ptr<CarCommand> stillTheClients(command);
      EXPECT_EQ(hexOf(payloadOf(*stillTheClients)), hexOf(expected));
    }
  }
}

// A refused command can be fixed and handed in again: with acceleration zeroed, the same object
// draws only the brake warning and is sent.
TEST(CarControlCmd, RefusedCommandStaysUsableByTheClient) {
  Session session(Session::Running);
  CarCommand* command = driveCommand(0.0f, 0.5f, 2.0f, 0.5f);
  int result = 0;
  EXPECT_EQ(diagnosticsOf([&] { result = session.sim.carControlCmd(command); }),
            kBrakeWarning + kAccelerationRefusal);
  EXPECT_EQ(result, VANTREL_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(session.takeSent().empty());

  // After the refusal the client still owns the object and may change it.
  command->mutable_drive()->set_acceleration(0.0f);
  const std::string expected = payloadOf(*command);
  EXPECT_EQ(diagnosticsOf([&] { result = session.sim.carControlCmd(command); }), kBrakeWarning);
  EXPECT_EQ(result, VANTREL_ERR_OK);
  // From here the command belongs to the library, and the test does not free it.
  const std::vector<ClientFrame> sent = session.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hexOf(sent[0].payload), hexOf(expected));
  // The brake stays 2.0 on the wire: the warning does not clamp it.
  EXPECT_EQ(sent[0].message.command().carcommand().drive().brake(), 2.0f);
}

// Only drive commands given to carControlCmd are checked; everything else goes out as it is.
TEST(CarControlCmd, OtherCommandsAreSentWithoutAnyCheck) {
  // fill sets the command's members; throughInnerSend picks innerSendCarCommand instead of
  // carControlCmd.
  struct UncheckedCase {
    const char* name;
    std::function<void(CarCommand&)> fill;
    bool throughInnerSend;
  };
  // Out-of-range values pass in every case: the drive checks apply only to a drive member given to
  // carControlCmd, and innerSendCarCommand skips them even for a drive with acceleration.
  const UncheckedCase cases[] = {
      {"driving command with gas 5.0",
       [](CarCommand& car) {
         car.mutable_drivingcommand()->mutable_gascommand()->set_gasvalue(5.0f);
         car.mutable_drivingcommand()->mutable_steeringcommand()->set_steervalue(-3.0f);
       },
       false},
      {"teleport",
       [](CarCommand& car) {
         Teleportation* teleport = car.mutable_teleport();
         teleport->mutable_acceleration()->set_x(50.0f);
         teleport->mutable_velocity()->set_z(-7.5f);
         teleport->set_nextlanechoice(Teleportation::Left);
       },
       false},
      {"AI driving", [](CarCommand& car) { car.mutable_aidriving(); }, false},
      {"no member set", [](CarCommand&) {}, false},
      {"drive with acceleration, through innerSendCarCommand",
       [](CarCommand& car) {
         car.mutable_drive()->set_acceleration(0.5f);
         car.mutable_drive()->set_steering(4.0f);
       },
       true},
  };
  for (const UncheckedCase& uncheckedCase : cases) {
    SCOPED_TRACE(uncheckedCase.name);
    Session session(Session::Running);
    // Heap-allocated with id 9; a successful send takes it over, so the test does not free it.
    auto* command = new CarCommand;
    command->set_id(9);
    uncheckedCase.fill(*command);
    // Taken before the send for the same reason as in the drive cases.
    const std::string expected = payloadOf(*command);
    int result = -1;
    EXPECT_EQ(diagnosticsOf([&] {
                result = uncheckedCase.throughInnerSend ? session.sim.innerSendCarCommand(command)
                                                        : session.sim.carControlCmd(command);
              }),
              Diagnostics{});
    EXPECT_EQ(result, VANTREL_ERR_OK);
    const std::vector<ClientFrame> sent = session.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hexOf(sent[0].payload), hexOf(expected));
  }
}

// While running, both calls reject a null command with VANTREL_ERR_BAD_PARAMS and no diagnostic,
// and nothing goes out; when not running, null draws the not-running error instead.
TEST(CarControlCmd, NullCommandIsRefusedAsBadParametersWhileRunning) {
  Session session(Session::Running);
  int result = 0;
  EXPECT_EQ(diagnosticsOf([&] { result = session.sim.carControlCmd(nullptr); }), Diagnostics{});
  EXPECT_EQ(result, VANTREL_ERR_BAD_PARAMS);
  EXPECT_EQ(diagnosticsOf([&] { result = session.sim.innerSendCarCommand(nullptr); }),
            Diagnostics{});
  EXPECT_EQ(result, VANTREL_ERR_BAD_PARAMS);
  EXPECT_TRUE(session.takeSent().empty());
}

// ---- Not running: nothing goes out, and the result is 0 ----------------------------------------

const Session::State kNotRunningStates[] = {Session::NeverStarted, Session::Stopped};

// Every operation is tried in both not-running phases with a fresh session each, seven operations
// in two phases giving fourteen runs.
TEST(CarCommandsNotRunning, BuildingOperationsAndInnerSendSendNothing) {
  const std::pair<const char*, std::function<int(VantrelSim&)>> operations[] = {
      {"gas", [](VantrelSim& sim) { return sim.sendCarControlGasCmd(1, 0.5f); }},
      {"steering", [](VantrelSim& sim) { return sim.sendCarControlSteeringCmd(1, 0.5f); }},
      {"brakes", [](VantrelSim& sim) { return sim.sendCarControlBrakesCmd(1, 0.5f); }},
      {"acceleration", [](VantrelSim& sim) { return sim.sendCarControlAccelerationCmd(1, 0.5f); }},
      {"AI driving", [](VantrelSim& sim) { return sim.sendAiDriveCarCmd(1); }},
      // innerSendCarCommand owns what it is given, sent or not.
      {"innerSendCarCommand",
       [](VantrelSim& sim) { return sim.innerSendCarCommand(driveCommand(0, 0, 0, 0.5f)); }},
      {"innerSendCarCommand, null",
       [](VantrelSim& sim) { return sim.innerSendCarCommand(nullptr); }},
  };
  for (Session::State state : kNotRunningStates) {
    for (const auto& operation : operations) {
      SCOPED_TRACE(std::string(operation.first) +
                   (state == Session::Stopped ? ", after stop" : ", never started"));
      Session session(state);
      int result = -1;
      EXPECT_EQ(diagnosticsOf([&] { result = operation.second(session.sim); }), kNotRunning);
      // The error shows only as a diagnostic; the return code stays VANTREL_ERR_OK.
      EXPECT_EQ(result, VANTREL_ERR_OK);
      EXPECT_TRUE(session.takeSent().empty());
    }
  }
}

// Unlike innerSendCarCommand, carControlCmd leaves a command it did not send with the caller, so
// the test holds it in a unique_ptr and frees it.
TEST(CarCommandsNotRunning, CarControlCmdLeavesTheCommandWithTheClient) {
  const std::pair<const char*, std::function<CarCommand*()>> commands[] = {
      {"drive with acceleration 0.5", [] { return driveCommand(0.0f, 0.5f, 0.0f, 0.5f); }},
      {"drive out of range", [] { return driveCommand(3.0f, -1.0f, 2.0f, 0.0f); }},
      {"driving command",
       [] {
         auto* car = new CarCommand;
         car->mutable_drivingcommand()->mutable_gascommand()->set_gasvalue(0.5f);
         return car;
       }},
  };
  for (Session::State state : kNotRunningStates) {
    for (const auto& made : commands) {
      SCOPED_TRACE(std::string(made.first) +
                   (state == Session::Stopped ? ", after stop" : ", never started"));
      Session session(state);
      std::unique_ptr<CarCommand> command(made.second());
      // The bytes before the call, to show afterwards that the command was left unchanged.
      const std::string before = payloadOf(*command);
      int result = -1;
      EXPECT_EQ(diagnosticsOf([&] { result = session.sim.carControlCmd(command.get()); }),
                kNotRunning);
      EXPECT_EQ(result, VANTREL_ERR_OK);
      EXPECT_TRUE(session.takeSent().empty());
      EXPECT_EQ(hexOf(payloadOf(*command)), hexOf(before));
    }
  }
  // A null command while never started draws the not-running error too, not the bad-parameters
  // result it gets while running.
  Session session(Session::NeverStarted);
  int result = -1;
  EXPECT_EQ(diagnosticsOf([&] { result = session.sim.carControlCmd(nullptr); }), kNotRunning);
  EXPECT_EQ(result, VANTREL_ERR_OK);
}

// ---- setSensorParam, in its three forms --------------------------------------------------------

struct RGBCameraForm {
  using Parameters = RGBCameraModifiable;
  // The ModifySensor member that the sent message must carry for this form.
  static constexpr ModifySensor::SensorTypeCase kCase = ModifySensor::kRgbCameraModifiable;
  // Car id 2 is passed, and the addressing test shows that it is not sent.
  static int set(VantrelSim& sim, unsigned int sensorId, Parameters* given) {
    return sim.setSensorParam(2, sensorId, given);
  }
  // Camera and lidar changes travel in the command's sensor command.
  static const SensorCommand& addressOf(const ClientToEngineMessage& sent) {
    return sent.command().sensorcommand();
  }
  static const Parameters& parametersIn(const ModifySensor& modify) {
    return modify.rgbcameramodifiable();
  }
};

// Same shape as the camera form; only the parameter type and the ModifySensor member differ.
struct LidarForm {
  using Parameters = LidarModifiable;
  static constexpr ModifySensor::SensorTypeCase kCase = ModifySensor::kLidarModifiable;
  static int set(VantrelSim& sim, unsigned int sensorId, Parameters* given) {
    return sim.setSensorParam(2, sensorId, given);
  }
  static const SensorCommand& addressOf(const ClientToEngineMessage& sent) {
    return sent.command().sensorcommand();
  }
  static const Parameters& parametersIn(const ModifySensor& modify) {
    return modify.lidarmodifiable();
  }
};

// Ground truth takes no car id and travels in the global sensor command, so set and addressOf
// differ from the other two forms.
struct GroundTruthForm {
  using Parameters = DOGTModifiable;
  static constexpr ModifySensor::SensorTypeCase kCase = ModifySensor::kDOGTModifiable;
  static int set(VantrelSim& sim, unsigned int sensorId, Parameters* given) {
    return sim.setSensorParam(sensorId, given);
  }
  static const GlobalSensorCommand& addressOf(const ClientToEngineMessage& sent) {
    return sent.command().globalsensorcommand();
  }
  static const Parameters& parametersIn(const ModifySensor& modify) {
    return modify.dogtmodifiable();
  }
};

// An empty fixture; the typed suite runs each test below once for each form.
template <typename Form>
class SetSensorParam : public ::testing::Test {};
using SensorForms = ::testing::Types<RGBCameraForm, LidarForm, GroundTruthForm>;
TYPED_TEST_SUITE(SetSensorParam, SensorForms);

// While running, the change is refused with VANTREL_ERR_UNEXPECTED, nothing is sent, and the
// object stays with the caller, unchanged.
TYPED_TEST(SetSensorParam, RefusedWhileRunningLeavesTheParametersWithTheCaller) {
  using Parameters = typename TypeParam::Parameters;
  Session session(Session::Running);
  Parameters* given = parameters<Parameters>(true, 30);
  int result = 0;
  EXPECT_EQ(diagnosticsOf([&] { result = TypeParam::set(session.sim, 6, given); }),
            kSensorChangeWhileRunning);
  EXPECT_EQ(result, VANTREL_ERR_UNEXPECTED);
  EXPECT_TRUE(session.takeSent().empty());
  EXPECT_TRUE(given->record());
  EXPECT_EQ(given->fps(), 30u);

  // Once stopped, the same object goes out and belongs to the message from then on.
  ASSERT_EQ(session.sim.stop(0, "stopped by the test"), VANTREL_ERR_OK);
  // The one frame here is the stop command itself, drained before the retry.
  ASSERT_EQ(session.takeSent().size(), 1u);
  // A new fps shows that the same object, not a copy made earlier, goes out on the retry.
  given->set_fps(31);
  EXPECT_EQ(diagnosticsOf([&] { result = TypeParam::set(session.sim, 6, given); }), Diagnostics{});
  EXPECT_EQ(result, VANTREL_ERR_OK);
  const std::vector<ClientFrame> sent = session.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& address = TypeParam::addressOf(sent[0].message);
  EXPECT_EQ(address.sensorid(), 6u);
  // ASSERT stops here, because the accessor below would otherwise read a default instance of the
  // wrong member.
  ASSERT_EQ(address.modifysensor().SensorType_case(), TypeParam::kCase);
  EXPECT_TRUE(TypeParam::parametersIn(address.modifysensor()).record());
  EXPECT_EQ(TypeParam::parametersIn(address.modifysensor()).fps(), 31u);
}

// The engine's acknowledgement code is returned as it is and also kept as the last error; the
// command still went out once.
TYPED_TEST(SetSensorParam, EngineRefusalIsReturnedAndKeptAsLastError) {
  using Parameters = typename TypeParam::Parameters;
  Session session(Session::NeverStarted);
  // Replaces the 0 the session set, so the acknowledgements in this session carry the refusal.
  session.engine.acknowledgeCommands(VANTREL_ERR_SENSORS_NOT_FOUND);
  EXPECT_EQ(TypeParam::set(session.sim, 8, parameters<Parameters>(false, 5)),
            VANTREL_ERR_SENSORS_NOT_FOUND);
  EXPECT_EQ(session.sim.lastError(), VANTREL_ERR_SENSORS_NOT_FOUND);
  EXPECT_EQ(session.takeSent().size(), 1u);
}

// Null parameters are not refused: the command goes out with the sensor id and a ModifySensor that
// has no type set.
TYPED_TEST(SetSensorParam, NullParametersSendAModifySensorWithoutType) {
  Session session(Session::NeverStarted);
  EXPECT_EQ(TypeParam::set(session.sim, 5, nullptr), VANTREL_ERR_OK);
  const std::vector<ClientFrame> sent = session.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& address = TypeParam::addressOf(sent[0].message);
  EXPECT_EQ(address.sensorid(), 5u);
  EXPECT_TRUE(address.has_modifysensor());
  EXPECT_EQ(address.modifysensor().SensorType_case(), ModifySensor::SENSORTYPE_NOT_SET);
}

// Past the refusal while running, the parameters belong to the message even when it fails.
TYPED_TEST(SetSensorParam, FailedSendOrWaitStillFreesTheParameters) {
  using Parameters = typename TypeParam::Parameters;
  {
    // A proxy that never connected fails the send with VANTREL_ERR_CONNECTION_FAILED and writes no
    // diagnostic; the sanitizer build then checks that the parameters were freed anyway.
    VantrelSim unconnected;
    int result = 0;
    EXPECT_EQ(diagnosticsOf([&] {
                result = TypeParam::set(unconnected, 1, parameters<Parameters>(true, 1));
              }),
              Diagnostics{});
    EXPECT_EQ(result, VANTREL_ERR_CONNECTION_FAILED);
  }
  // Other traffic does not answer the command; the engine then goes away.
  TestEngine engine;
  // After the first frame, the engine sends a loading-state report, which does not acknowledge
  // anything, and then closes, so the wait for the acknowledgement ends on the closed connection.
  engine.awaitFrames(1).send(loadingState(LoadingStateReport::Done)).closeConnection();
  VantrelSim sim;
  ASSERT_EQ(sim.connectToEngine(engine.connectionString()), VANTREL_ERR_OK);
  int result = 0;
  EXPECT_EQ(
      diagnosticsOf([&] { result = TypeParam::set(sim, 1, parameters<Parameters>(true, 1)); }),
      (Diagnostics{{kError, "framing", "Connection closed by peer"}}));
  EXPECT_EQ(result, VANTREL_ERR_CONNECTION_FAILED);
}

// Car ids 1 and 4000000000, which still fits in unsigned int, give the same camera payload, as do
// 0 and 77 for the lidar.
TEST(SetSensorParamAddressing, TheCarIdIsNotSent) {
  Session session(Session::NeverStarted);
  ASSERT_EQ(session.sim.setSensorParam(1, 5, parameters<RGBCameraModifiable>(true, 10)),
            VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.setSensorParam(4000000000u, 5, parameters<RGBCameraModifiable>(true, 10)),
            VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.setSensorParam(0, 3, parameters<LidarModifiable>(false, 20)),
            VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.setSensorParam(77, 3, parameters<LidarModifiable>(false, 20)),
            VANTREL_ERR_OK);
  const std::vector<ClientFrame> sent = session.takeSent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(hexOf(sent[0].payload), hexOf(sent[1].payload));
  EXPECT_EQ(hexOf(sent[2].payload), hexOf(sent[3].payload));
  // Every sensor command reads car id 0, whatever car id was passed.
  for (const ClientFrame& each : sent)
    EXPECT_EQ(each.message.command().sensorcommand().carid(), 0u);
}

}  // namespace
