/*
 * Runs one demo session against an engine. run() chains the steps with && so the first failing
 * step ends the chain: connect, optional recording and live view, versions and loading, the scene
 * queries, configuration, sensor registration, sensor rates, start, and then the frame loop.
 * During each frame's dispatch, RecordingSensor callbacks feed recordOutput() and the take()
 * overloads. These fill m_Run with results for the caller and m_Observation with what steer()
 * hands to the lane keeper. check() keeps the failing code and the operation's name in m_Run, and
 * run() returns that code.
 */
#include "DemoClient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <thread>
#include <type_traits>
#include <utility>

namespace Vantrel {
namespace Demo {

using namespace SDK;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 64-bit FNV-1a, continued from `hash`.
uint64_t fnv1a(uint64_t hash, const std::string& bytes) {
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}
constexpr uint64_t kFnvOffset = 14695981039346656037ull;

// The number of characters in the bar, both filled and empty.
constexpr int kProgressWidth = 24;

// Prints the loading as a bar with the state's name. The proxy hands over the states newest
// first; they are put back in order and printed once the wait that brought them has returned.
class ProgressBar : public LoadingState {
 public:
  // Names are appended to the caller's vector, which must outlive the bar; a null `out` still
  // records the names but prints nothing.
  ProgressBar(std::vector<std::string>& names, std::ostream* out) : m_Names(names), m_Out(out) {}

  // Only queues the state; nothing is recorded or printed until flush().
  void onLoadingStateChanged(LoadingStateReport_stateType state) override {
    m_Pending.push_back(state);
  }

  void flush() {
    // Orders by the enum's numeric value; a state reported twice stays in the list twice.
    std::sort(m_Pending.begin(), m_Pending.end());
    for (LoadingStateReport_stateType state : m_Pending) {
      m_Names.push_back(LoadingStateReport_stateType_Name(state));
      if (m_Out == nullptr) continue;
      const int steps = LoadingStateReport_stateType_stateType_MAX;
      // Integer arithmetic, truncated: with a MAX of 4 and a state of 2, filled = 24*2/4 = 12 and
      // the percentage is 50; state 0 gives an empty bar.
      const int filled = kProgressWidth * state / steps;
      *m_Out << "loading [" << std::string(filled, '#') << std::string(kProgressWidth - filled, '.')
             << "] " << std::setw(3) << 100 * state / steps << "% "
             << LoadingStateReport_stateType_Name(state) << std::endl;
    }
    // Cleared so that each queued state is printed only once across flushes.
    m_Pending.clear();
  }

 private:
  std::vector<std::string>& m_Names;
  std::ostream* m_Out;
  std::vector<LoadingStateReport_stateType> m_Pending;
};

// Text that does not start with a number gives 0; text after the number is ignored.
double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

// What the client keeps of each registered sensor, whatever its kind.
class DemoClient::Recorder {
 public:
  // A virtual destructor, so that a RecordingSensor<T> held through a Recorder pointer is
  // destroyed in full.
  virtual ~Recorder() = default;
};

namespace {

// The client's side of one registered sensor: every output is recorded, then handed to the
// client's handler for its kind.
template <typename T>
class RecordingSensor : public DemoClient::Recorder, public Sensor<T> {
 public:
  explicit RecordingSensor(DemoClient& client) : m_Client(client) {}

  void onSensorOutput(const EngineToClientMessage& message, const SensorOutput& output,
                      const T& typedOutput) override {
    // Every output is counted and hashed before it is passed on, including outputs of kinds whose
    // take() keeps nothing.
    m_Client.recordOutput(output.outputsensorid(), message, output);
    m_Client.take(output.outputframenum(), typedOutput);
  }

 private:
  DemoClient& m_Client;
};

}  // namespace

DemoClient::DemoClient(DemoOptions options)
    : m_Options(std::move(options)), m_Keeper(m_Options.targetSpeed) {
  // Each output's bytes are folded into this hash by recordOutput() in the order they arrive.
  m_Run.streamHash = kFnvOffset;
}

DemoClient::~DemoClient() = default;

// Returns true only for VANTREL_ERR_OK, so the steps can be joined with &&; on failure it keeps
// the latest failing code and name.
bool DemoClient::check(int result, const char* operation) {
  if (result == VANTREL_ERR_OK) return true;
  m_Run.result = result;
  m_Run.failure = operation;
  std::cerr << "vantrel-demo: " << operation << " failed with " << result << " ("
            << VantrelErr_Name(static_cast<VantrelErr>(result)) << ")" << std::endl;
  return false;
}

int DemoClient::run() {
  const Clock::time_point start = Clock::now();
  bool ok = check(m_Sim.connectToEngine(m_Options.connection), "connectToEngine");
  const bool wanted = !m_Options.recordPath.empty();
  const bool recording =
      ok && wanted && check(m_Sim.startRecording(m_Options.recordPath), "startRecording");
  // The order matters: registerSensors() and setRates() read the reports that describeScene()
  // fetched, and a false step leaves every later one uncalled.
  ok = ok && (recording || !wanted) && startLiveView() && announceAndLoad() && describeScene() &&
       configure() && registerSensors() && setRates() && check(m_Sim.start(Blocking), "start") &&
       drive();
  bool running = false;
  // If the query fails, `running` stays false and no stop is sent.
  m_Sim.isRunning(running);
  if (running) m_Sim.stop(0, "demo finished");
  m_Sim.disconnectFromEngine();
  // Viewers are told that the session ended.
  m_Live.reset();
  // After the disconnect, so that the stop is recorded too. A recording that could not be
  // written fails a run that went through; the library has said why.
  if (recording) {
    const int stopped = m_Sim.stopRecording();
    if (ok) ok = check(stopped, "stopRecording");
  }
  m_Run.wallSeconds = secondsSince(start);
  // On failure, returns the code of the last step that check() saw failing.
  return ok ? VANTREL_ERR_OK : m_Run.result;
}

bool DemoClient::startLiveView() {
  // A negative port turns the live view off.
  if (m_Options.livePort < 0) return true;
  LiveViewOptions options;
  options.port = static_cast<uint16_t>(m_Options.livePort);
  m_Live = std::make_unique<LiveView>(m_Sim, options);
  if (!check(m_Live->result(), "live view")) return false;
  if (m_Options.out != nullptr) {
    // The same port answers a browser with the live page.
    const std::string url = m_Live->url();
    const std::string page = "http://" + url.substr(url.find("://") + 3) + "/";
    *m_Options.out << "watch live: " << url
                   << " (Foxglove or Lichtblick: Open connection, Foxglove WebSocket), or in a "
                      "browser: "
                   << page << std::endl;
  }
  return true;
}

void DemoClient::pace(const Clock::time_point& start, float simulationTime) const {
  if (!m_Options.realTime) return;
  // Sleeps until wall time since `start` equals simulated time since the first recorded frame:
  // with a first frame at 0.05 s and this one at 1.05 s, it wakes 1.0 s after start. A deadline
  // already past returns at once, so slow frames are not made up. The first frame must be recorded
  // before this is called.
  std::this_thread::sleep_until(
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                  static_cast<double>(simulationTime) - m_Run.frames.front().time)));
}

bool DemoClient::announceAndLoad() {
  auto* version = new VersionCommand;  // the proxy takes it over
  version->set_sdkversion(m_Sim.getSDKVersion());
  version->set_oemversion("vantrel-demo");
  if (!check(m_Sim.setVersionCommand(version), "setVersionCommand")) return false;
  auto* bar = new ProgressBar(m_Run.loadingStates, m_Options.out);
  // `bar` is still used below after this call, so the proxy must keep it alive while loading is
  // polled.
  m_Sim.registerLoadingStateCallback(*bar);  // the proxy owns it from here on
  bool loading = true;
  while (loading) {
    if (!check(m_Sim.isLoadingScene(loading), "isLoadingScene")) return false;
    // Prints the states that this poll delivered before polling again; the loop ends once the
    // engine no longer reports loading.
    bar->flush();
  }
  return true;
}

bool DemoClient::describeScene() {
  // Each query fills its part of m_Run; the scene is printed only when all five succeed.
  const bool ok = check(m_Sim.getEngineVersion(m_Run.engineVersion), "getEngineVersion") &&
                  check(m_Sim.getTerrain(m_Run.terrain), "getTerrain") &&
                  check(m_Sim.getCarsInfo(m_Run.cars), "getCarsInfo") &&
                  check(m_Sim.getSensorsInfo(m_Run.sensorReports), "getSensorsInfo") &&
                  check(m_Sim.getGlobalSensors(m_Run.globalSensorReports), "getGlobalSensors");
  if (ok) printScene();
  return ok;
}

void DemoClient::printScene() const {
  if (m_Options.out == nullptr) return;
  std::ostream& out = *m_Options.out;
  out << "engine " << m_Run.engineVersion << ", terrain " << m_Run.terrain << "\n";
  out << m_Run.cars.size() << " cars:\n";
  for (size_t i = 0; i < m_Run.cars.size(); ++i) {
    const CarQueryReport& car = m_Run.cars[i];
    out << "  car " << i << ": " << car.name() << " (" << car.brand() << "), object "
        << car.roiobjectid() << ", desired speed " << car.behaviourparams().desiredspeed()
        << " m/s\n";
  }
  out << m_Run.sensorReports.size() << " sensors on car 0:\n";
  for (const SensorQueryReport& sensor : m_Run.sensorReports) {
    // A oneof case's value is the number of the field that is set, so this finds that field's
    // name; an unset case of 0 finds nothing.
    const auto* kind = SensorQueryReport::descriptor()->FindFieldByNumber(sensor.QueryType_case());
    out << "  " << std::setw(3) << sensor.sensorid() << " " << sensor.name() << " ("
        << (kind != nullptr ? kind->name() : "unknown kind") << ", " << sensor.fps() << " fps)\n";
  }
  out << m_Run.globalSensorReports.size() << " global sensors:\n";
  for (const GlobalSensorQueryReport& sensor : m_Run.globalSensorReports) {
    out << "  " << std::setw(3) << sensor.sensorid() << " " << sensor.name() << " (" << sensor.fps()
        << " fps)\n";
  }
  out << std::flush;
}

bool DemoClient::configure() {
  auto* configuration = new ConfigurationCommand;  // the proxy takes it over
  configuration->mutable_timestepconfig()->set_fixeddeltatime(m_Options.fixedDeltaTime);
  configuration->mutable_timestepconfig()->set_fps(
      static_cast<unsigned int>(std::lround(1.0 / m_Options.fixedDeltaTime)));
  return check(m_Sim.setConfiguration(configuration), "setConfiguration");
}

template <typename T>
int DemoClient::registerAs(unsigned int sensorId, const std::string& name) {
  using Kind = detail::SensorKind<T>;
  auto recorder = std::make_unique<RecordingSensor<T>>(*this);
  Sensor<T>& sensor = *recorder;
  int result = VANTREL_ERR_OK;
  if constexpr (Kind::isGlobalSensor) {
    // Global sensors are registered by id alone; the other branch registers a car sensor on car 0.
    result = m_Sim.registerSensor(sensorId, sensor);
  } else {
    result = m_Sim.registerSensor(0, sensorId, sensor);
  }
  if (result != VANTREL_ERR_OK) return result;
  // The recorder is kept only once registration succeeds; moving the unique_ptr keeps the object's
  // address, so the Sensor reference passed above still names it.
  m_Recorders.push_back(std::move(recorder));
  // Keyed by sensor id: registering the same id again replaces the earlier record and its frame
  // list.
  m_Run.sensors[sensorId] = SensorRecord{sensorId, name, Kind::label, Kind::isGlobalSensor, {}};
  return result;
}

// Registers the sensor that `report` (a car's or a global sensor's query report) describes, as the
// kind whose report it is. A car's sensor of no kind is named and left out; so is, silently, a
// global sensor of a kind that is registered otherwise.
template <typename Report>
bool DemoClient::registerSensor(const Report& report) {
  constexpr bool kCarSensor = std::is_same<Report, SensorQueryReport>::value;
  bool known = false;
  int result = VANTREL_ERR_OK;
  detail::SensorKinds::forEach([&](auto kind) {
    using Kind = decltype(kind);
    // Only the kinds whose query report type matches Report are compared, so car and global
    // reports each choose among their own kinds.
    if constexpr (std::is_same<typename Kind::QueryReportMessage, Report>::value) {
      if (report.QueryType_case() != Kind::reportCase) return;
      known = true;
      result = registerAs<typename Kind::Type>(report.sensorid(), report.name());
    }
  });
  if (!known) {
    if (kCarSensor && m_Options.out != nullptr) {
      *m_Options.out << "sensor " << report.sensorid() << " (" << report.name()
                     << ") has no kind, left out\n";
    }
    return true;
  }
  if constexpr (kCarSensor) {
    // With several lidars, the transform of the last one listed is kept.
    if (report.has_lidarreport()) m_Run.lidarMount = report.transform();
  }
  // Reached only for a known kind, so the code checked is the registration's own.
  return check(result, "registerSensor");
}

bool DemoClient::registerSensors() {
  // Car sensors are registered before global ones, and the first failure stops both loops.
  for (const SensorQueryReport& report : m_Run.sensorReports) {
    if (!registerSensor(report)) return false;
  }
  for (const GlobalSensorQueryReport& report : m_Run.globalSensorReports) {
    if (!registerSensor(report)) return false;
  }
  if (m_Options.out != nullptr) {
    *m_Options.out << "registered " << m_Run.sensors.size() << " sensors" << std::endl;
  }
  return true;
}

bool DemoClient::setRates() {
  for (const SensorQueryReport& report : m_Run.sensorReports) {
    // Only camera and lidar rates are changed, and only when their option is positive; both also
    // turn recording on.
    if (report.has_rgbcamerareport() && m_Options.cameraFps > 0) {
      auto* parameters = new RGBCameraModifiable;  // the proxy takes it over
      parameters->set_record(true);
      parameters->set_fps(m_Options.cameraFps);
      if (!check(m_Sim.setSensorParam(0, report.sensorid(), parameters), "setSensorParam")) {
        return false;
      }
    }
    if (report.has_lidarreport() && m_Options.lidarFps > 0) {
      auto* parameters = new LidarModifiable;  // the proxy takes it over
      parameters->set_record(true);
      parameters->set_fps(m_Options.lidarFps);
      if (!check(m_Sim.setSensorParam(0, report.sensorid(), parameters), "setSensorParam")) {
        return false;
      }
    }
  }
  return true;
}

bool DemoClient::drive() {
  const Clock::time_point start = Clock::now();
  int lastSecond = 0;
  for (unsigned int i = 0; i < m_Options.frames; ++i) {
    const Clock::time_point stepStart = Clock::now();
    const int advanced = m_Sim.advanceFramesAndBlockForMessages(m_Options.frameTimeout);
    // A failed advance counts as a normal end when the engine has stopped running. If isRunning
    // itself fails, `running` stays true and the advance's error is reported.
    if (advanced != VANTREL_ERR_OK) {
      bool running = true;
      m_Sim.isRunning(running);
      if (!running) {
        // The proxy has printed the engine's reason; the run itself went through.
        m_Run.endReason = "the engine ended the simulation";
        return true;
      }
      return check(advanced, "advanceFramesAndBlockForMessages");
    }
    // Dispatch runs the sensor callbacks, so the speed and lane offset copied below come from this
    // frame's outputs.
    m_Sim.dispatchMessages();
    FrameRecord record;
    m_Sim.getCurrFrame(record.frame);
    m_Sim.getCurrSimulationTime(record.time);
    record.speed = m_Observation.speed;
    record.laneOffset = m_Observation.laneOffset;
    record.stepSeconds = secondsSince(stepStart);
    m_Run.frames.push_back(record);
    // The hook sees the run with this frame already appended.
    if (m_Hook != nullptr) m_Hook(m_Run, m_HookContext);
    pace(start, record.time);
    // The controls come from this frame's observation and take effect with the next advance.
    steer();
    // The small margin stops a time just under a whole second from being floored to the second
    // before: 2.9999 + 0.0001 gives 3.
    const int second = static_cast<int>(std::floor(record.time + 1e-4f));
    if (second > lastSecond) {
      lastSecond = second;
      printStatus(record, secondsSince(start));
    }
  }
  return true;
}

void DemoClient::steer() {
  // The car gets no commands until the first GPS output has arrived.
  if (!m_HaveGps) return;
  const Controls controls = m_Keeper.control(m_Observation);
  m_Sim.sendCarControlSteeringCmd(0, static_cast<float>(controls.steering));
  m_Sim.sendCarControlGasCmd(0, static_cast<float>(controls.gas));
  m_Sim.sendCarControlBrakesCmd(0, static_cast<float>(controls.brake));
}

void DemoClient::printStatus(const FrameRecord& record, double wallSinceStart) const {
  if (m_Options.out == nullptr) return;
  char line[160];
  // A status line cut at the buffer's end would still be a status line.
  static_cast<void>(
      std::snprintf(line, sizeof line,
                    "frame %5u  t %6.2f s  speed %5.2f m/s  lane offset %+5.2f m  %6.1f frames/s",
                    record.frame, record.time, record.speed, record.laneOffset,
                    wallSinceStart > 0.0 ? m_Run.frames.size() / wallSinceStart : 0.0));
  *m_Options.out << line << std::endl;
}

void DemoClient::recordOutput(unsigned int sensorId, const EngineToClientMessage& message,
                              const SensorOutput& output) {
  // The outputs of one frame come in one message: its size is counted once.
  if (!m_CountedAny || message.framenumber() != m_LastCountedFrame) {
    // m_CountedAny makes the first message count whatever its frame number, even 0.
    m_Run.bytesReceived += message.ByteSizeLong();
    m_LastCountedFrame = message.framenumber();
    m_CountedAny = true;
  }
  // Every output goes into the hash, even one from a sensor with no record.
  m_Run.streamHash = fnv1a(m_Run.streamHash, output.SerializeAsString());
  const auto sensor = m_Run.sensors.find(sensorId);
  if (sensor == m_Run.sensors.end()) return;
  std::vector<unsigned int>& frames = sensor->second.frames;
  // Several outputs of one sensor in one frame are listed once.
  if (frames.empty() || frames.back() != output.outputframenum()) {
    frames.push_back(output.outputframenum());
  }
}

void DemoClient::take(unsigned int, const GPSOutput& gps) {
  m_HaveGps = true;
  m_Observation.speed = gps.speed();
  m_Observation.laneOffset = gps.laneoffset();
  // Also sets m_HaveGps above, which lets steer() start sending controls.
  m_Run.egoPosition = {gps.position().x(), gps.position().y()};
  m_Run.egoYaw = gps.orientation().z();
}

void DemoClient::take(unsigned int frame, const RGBCameraOutput& camera) {
  // Only the latest image is kept; each new output replaces the one before.
  m_Run.camera = {frame, camera.width(), camera.height(), camera.pixels()};
}

void DemoClient::take(unsigned int frame, const SemanticClassLabelingOutput& classes) {
  m_Run.semantic = {frame, classes.width(), classes.height(), classes.pixels()};
}

void DemoClient::take(unsigned int frame, const LidarOutput& lidar) {
  m_Run.lidarPoints = lidar.points();
  m_Run.lidarFrame = frame;
}

// The lane's centre line ahead, in the car's frame: its direction at the car gives the heading
// error, its bend over the next metres the curvature.
void DemoClient::take(unsigned int, const LaneDetectorOutput& lanes) {
  // The curvature needs three points; with fewer, the previous curvature and heading error stay.
  if (lanes.frontcoordsbuff_size() < 3) return;
  const SDKVector3& p0 = lanes.frontcoordsbuff(0);
  const SDKVector3& p1 = lanes.frontcoordsbuff(1);
  const SDKVector3& p2 = lanes.frontcoordsbuff(2);
  // The circle through three points: curvature = 2 * cross / (product of the sides).
  const double ax = p1.x() - p0.x(), ay = p1.y() - p0.y();
  const double bx = p2.x() - p1.x(), by = p2.y() - p1.y();
  const double cx = p2.x() - p0.x(), cy = p2.y() - p0.y();
  const double sides = std::hypot(ax, ay) * std::hypot(bx, by) * std::hypot(cx, cy);
  // Worked case: points (0,0), (1,0), (2,1) give a cross of 1 and sides of 1·√2·√5 ≈ 3.16, so the
  // curvature is ≈ 0.63, positive for a bend to the left. A straight line or coincident points
  // give 0.
  m_Observation.laneCurvature = sides > 1e-9 ? 2.0 * (ax * by - ay * bx) / sides : 0.0;
  // On a bend the chord to the next point turns away from the lane's direction at the car by
  // half the angle the lane turns over it.
  const double chordDirection = std::atan2(ay, ax);
  const double direction = chordDirection - m_Observation.laneCurvature * std::hypot(ax, ay) / 2;
  // Continuing the case: the chord angle is 0, so the direction is 0 − 0.63·1/2 ≈ −0.32, and the
  // heading error is about +0.32.
  m_Observation.headingError = -direction;
}

// The nearest car ahead within the lane's corridor, in the car's frame.
void DemoClient::take(unsigned int, const ROIOutput& objects) {
  // Reset for each message, so a lead car that leaves the corridor is dropped at once.
  m_Observation.leadCar = false;
  for (const ObjectDescription& object : objects.objectslist()) {
    if (!object.has_vehicle()) continue;
    const SDKBoundingBox& box = object.boundingbox();
    const double x = box.transform().position().x();
    const double y = box.transform().position().y();
    // The lane bends: the corridor follows its curvature.
    const double laneY = 0.5 * m_Observation.laneCurvature * x * x - m_Observation.laneOffset;
    if (x <= 0.0 || std::abs(y - laneY) > 2.0) continue;
    // A car at x 20 with a length of 4.5 gives a gap of 20 − 2.25 − 2.25 = 15.5.
    const double gap = x - box.length() / 2 - 2.25;
    // Among the cars in the corridor, the one with the smallest gap is kept.
    if (m_Observation.leadCar && gap >= m_Observation.leadGap) continue;
    m_Observation.leadCar = true;
    m_Observation.leadGap = gap;
    m_Observation.leadSpeed = object.motion().velocity().x();
  }
}

void DemoClient::take(unsigned int, const E2COutput& value) {
  m_EngineValues[value.param()] = value.value();
  const auto light = m_EngineValues.find("trafficLight");
  const auto distance = m_EngineValues.find("distanceToStopLine");
  if (light == m_EngineValues.end() || distance == m_EngineValues.end()) return;
  // Values persist across messages; updates start once both have arrived, and any light other than
  // "Go" or "FLASH" counts as a stop, unknown values included.
  m_Observation.stopAhead = light->second != "Go" && light->second != "FLASH";
  m_Observation.stopDistance = number(distance->second);
}

void DemoClient::take(unsigned int, const DynamicObjectGroundTruthOutput& truth) {
  // The object list shows only the latest message, while trajectories build up by id across every
  // message.
  m_Run.objects.clear();
  for (const ObjectDescription& object : truth.objects()) {
    const SDKBoundingBox& box = object.boundingbox();
    ObjectBox seen;
    seen.id = object.id();
    seen.type = object.roitype();
    seen.x = box.transform().position().x();
    seen.y = box.transform().position().y();
    seen.yaw = box.transform().rotation().z();
    seen.length = box.length();
    seen.width = box.width();
    m_Run.objects.push_back(seen);
    m_Run.trajectories[seen.id].push_back({seen.x, seen.y});
    m_Run.trajectoryTypes[seen.id] = seen.type;
  }
  // Set once, from the first car's object id, after the car list is known.
  if (m_Run.egoId.empty() && !m_Run.cars.empty()) {
    m_Run.egoId = std::to_string(m_Run.cars.front().roiobjectid());
  }
}

}  // namespace Demo
}  // namespace Vantrel
