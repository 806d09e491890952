/*
 * Turns each client message into the engine's replies. Queries are answered from the world and the
 * sensor catalogue; commands drive cars, set the time step, register sensors or change their
 * rates, and advance frames. Each frame adds the configured step, in whole microseconds, to the
 * clock and steps the world. Each registered sensor that is due then appends its outputs to one
 * register report, with a wakeup output every so many frames. Once the run ends, through the world
 * or the frame budget, it stays ended: starts are refused, car commands are ignored and every next
 * frame repeats the end message.
 */
#include "Session.h"

#include <cmath>
#include <cstdio>

#include "EngineMessages.h"
#include "Log.h"

#ifndef VANTREL_SANDBOX_VERSION
#error "VANTREL_SANDBOX_VERSION must be set by the build"
#endif

namespace Vantrel {
namespace Sandbox {

using namespace SDK;
using Engine::acknowledgement;

namespace {

// Caps a requested rate. At 1,000,000 fps the sample count in isDue rises by at least one per
// microsecond of step, so a capped sensor is due in every frame.
constexpr uint32_t kMaxFps = 1000000;  // faster than any step: every frame

std::string terrainDescription(const Track& track) {
  char text[160];
  // Cannot be cut short: the numbers are the track's, and the text is well within the buffer.
  static_cast<void>(
      std::snprintf(text, sizeof text,
                    "stadium track: %d lanes of %.1f m, two %.0f m straights, curves of %.0f m "
                    "radius, %.1f m a lap",
                    Track::kLaneCount, Track::kLaneWidth, Track::kStraightLength, Track::kRadius,
                    track.length()));
  return text;
}

// Narrows each coordinate from double to float, since the SDK vectors are written with floats.
void set(SDKVector3* vector, Vec3 value) {
  vector->set_x(static_cast<float>(value.x));
  vector->set_y(static_cast<float>(value.y));
  vector->set_z(static_cast<float>(value.z));
}

// Puts the box's centre half its height above the ground at the pose's x and y, turned by yaw
// alone; size x is the length, y the width, z the height.
void describeBox(SDKBoundingBox* box, const Pose& pose, Vec3 size) {
  set(box->mutable_transform()->mutable_position(), {pose.x, pose.y, size.z / 2});
  set(box->mutable_transform()->mutable_rotation(), {0.0, 0.0, pose.yaw});
  box->set_length(static_cast<float>(size.x));
  box->set_width(static_cast<float>(size.y));
  box->set_height(static_cast<float>(size.z));
}

void describeCar(const Car& car, CarQueryReport& report) {
  report.set_name(car.name);
  report.set_brand("sandbox");
  set(report.mutable_velocity(), car.velocity);
  report.set_roiobjectid(car.roiObjectId);
  describeBox(report.mutable_boundingbox(), car.pose, {Car::kLength, Car::kWidth, Car::kHeight});
  report.mutable_locationparams()->set_roadid("stadium");
  // The lane id comes from the car's lateral offset d on the track.
  report.mutable_locationparams()->set_laneid(Track::laneAt(car.onTrack.d));
  BehaviourParams* behaviour = report.mutable_behaviourparams();
  behaviour->set_politeness(car.behaviour.politeness);
  behaviour->set_safetytime(car.behaviour.safetyTime);
  behaviour->set_comfortablebraking(car.behaviour.comfortableBraking);
  behaviour->set_desiredspeed(car.behaviour.desiredSpeed);
  behaviour->set_desiredinterval(car.behaviour.desiredInterval);
  set(report.mutable_acceleration(), car.acceleration);
}

// A pedestrian walks a loop beside the road; its path is that loop, every 10 m.
void describePedestrian(const Pedestrian& pedestrian, const Track& track,
                        MovingObjectQueryReport& report) {
  report.set_name(pedestrian.name);
  report.set_roiobjectid(pedestrian.roiObjectId);
  describeBox(report.mutable_boundingbox(), pedestrian.pose,
              {Pedestrian::kLength, Pedestrian::kWidth, Pedestrian::kHeight});
  report.mutable_locationparams()->set_roadid("stadium-roadside");
  // Rounding up keeps the spacing at most 10 m: a 415.3 m lap gives 42 points, 9.89 m apart. The
  // loop stops before the lap's end, so the start point is not repeated.
  const int points = static_cast<int>(std::ceil(track.length() / 10.0));
  for (int i = 0; i < points; ++i) {
    const Pose at = track.poseAt(i * track.length() / points, pedestrian.d);
    SDKVector2* point = report.mutable_path()->add_waypoints();
    point->set_x(static_cast<float>(at.x));
    point->set_y(static_cast<float>(at.y));
  }
}

// The rate, its parameters carried by any of the three parameter messages.
struct SensorParameters {
  bool record;
  uint32_t fps;
};

}  // namespace

// The world and the sensor noise are both seeded from the same options.seed.
Session::Session(const EngineOptions& options, std::ostream& events, std::ostream& problems)
    : m_Options(options),
      m_Events(events),
      m_Problems(problems),
      m_World(options.seed),
      m_Sensors(options.camera, options.sensorNoise, options.seed) {}

std::vector<EngineToClientMessage> Session::handle(const ClientToEngineMessage& message) {
  std::vector<EngineToClientMessage> replies;
  switch (message.Msg_case()) {
    case ClientToEngineMessage::kQuery: {
      EngineToClientMessage reply;
      // An unknown query yields no reply at all, not an empty report.
      if (answerQuery(message.query(), *reply.mutable_queryreport())) {
        replies.push_back(std::move(reply));
      }
      break;
    }
    case ClientToEngineMessage::kCommand:
      replies = handleCommand(message.command());
      break;
    default:
      m_Problems << "sandbox: a message with neither a query nor a command, ignored" << std::endl;
      break;
  }
  // Stamped after the command has run, so a next-frame reply carries the frame and time it has
  // just reached.
  for (EngineToClientMessage& reply : replies) reply = stamped(std::move(reply));
  return replies;
}

// Car and log commands get no reply; sensor, configuration and global-sensor commands get one
// acknowledgement carrying the status code.
std::vector<EngineToClientMessage> Session::handleCommand(const Command& command) {
  switch (command.CommandType_case()) {
    case Command::kCarCommand:
      driveCar(command.carcommand());
      return {};
    case Command::kSimulationCommand:
      return handleSimulation(command.simulationcommand());
    case Command::kSensorCommand:
      return {acknowledgement(changeSensor(command.sensorcommand()))};
    case Command::kLogCommand:
      m_Events << "client log (level " << command.logcommand().level()
               << "): " << printable(command.logcommand().msg()) << std::endl;
      return {};
    case Command::kConfigurationCommand:
      return {acknowledgement(configure(command.configurationcommand()))};
    case Command::kGlobalSensorCommand:
      return {acknowledgement(changeGlobalSensor(command.globalsensorcommand()))};
    case Command::kVersionCommand:
      return handleVersion(command.versioncommand());
    default:
      m_Problems << "sandbox: a command of no known kind, ignored" << std::endl;
      return {};
  }
}

std::vector<EngineToClientMessage> Session::handleSimulation(const SimulationCommand& command) {
  switch (command.CommandType_case()) {
    case SimulationCommand::kStartSimulation:
      if (m_Ended) {
        m_Events << "start refused: the run has ended (" << m_EndReason << ")" << std::endl;
        return {acknowledgement(VANTREL_ERR_START_FAILED)};
      }
      m_Running = true;
      m_Events << "simulation started at frame " << m_Frame << std::endl;
      return {acknowledgement(VANTREL_ERR_OK)};
    case SimulationCommand::kStopSimulation:
      // Only a running simulation logs the stop, but running is cleared in every case, and a stop
      // gets no reply.
      if (m_Running) {
        m_Events << "simulation stopped at frame " << m_Frame << " (reason "
                 << command.stopsimulation().reasonid() << ": "
                 << printable(command.stopsimulation().reasontext()) << ")" << std::endl;
      }
      m_Running = false;
      return {};
    case SimulationCommand::kNextFrame:
      // A next frame always gets exactly one reply: sensor data, an empty report or the end
      // message.
      return {nextFrame()};
    default:
      m_Problems << "sandbox: a simulation command of no known kind, ignored" << std::endl;
      return {};
  }
}

// The acknowledgement, then, the first time, the loading of the scene step by step.
std::vector<EngineToClientMessage> Session::handleVersion(const VersionCommand& command) {
  m_Events << "client announces SDK \"" << printable(command.sdkversion()) << "\", OEM \""
           << printable(command.oemversion()) << "\"" << std::endl;
  std::vector<EngineToClientMessage> replies{acknowledgement(VANTREL_ERR_OK)};
  // Only the first version command announces loading; later ones get just the acknowledgement.
  if (m_LoadingAnnounced) return replies;
  m_LoadingAnnounced = true;
  // One loading-state message per enum value from its minimum to its maximum, in ascending order.
  for (int state = LoadingStateReport::stateType_MIN; state <= LoadingStateReport::stateType_MAX;
       ++state) {
    replies.push_back(Engine::loadingState(static_cast<LoadingStateReport_stateType>(state)));
  }
  return replies;
}

bool Session::answerQuery(const Query& query, QueryReport& report) {
  switch (query.QueryType_case()) {
    case Query::kEngineVersionQuery:
      report.mutable_engineversionreport()->set_version(
          "vantrel-sandbox-engine " VANTREL_SANDBOX_VERSION);
      return true;
    case Query::kTerrainQuery:
      report.mutable_terrainqueryreport()->set_terraintype(terrainDescription(m_World.track()));
      return true;
    case Query::kCarsQuery: {
      CarsQueryReport* cars = report.mutable_carsqueryreport();
      for (const Car& car : m_World.cars()) describeCar(car, *cars->add_carqueryreport());
      return true;
    }
    case Query::kMovingObjectsQuery: {
      MovingObjectsQueryReport* objects = report.mutable_movingobjectsqueryreport();
      for (const Pedestrian& pedestrian : m_World.pedestrians()) {
        describePedestrian(pedestrian, m_World.track(), *objects->add_movingobjectqueryreport());
      }
      return true;
    }
    case Query::kSensorsQuery: {
      // Only the ego car carries sensors; another car's list is empty.
      SensorsQueryReport* sensors = report.mutable_sensorsqueryreport();
      // A car other than the ego car still gets a reply, with an empty list.
      if (query.sensorsquery().carid() != World::kEgoId) return true;
      for (const SensorEntry& sensor : sensorCatalogue()) {
        if (isGlobalSensor(sensor)) continue;
        m_Sensors.describe(sensor, announcedFps(sensor), *sensors->add_sensorsqueryreport());
      }
      return true;
    }
    case Query::kGlobalSensorsQuery: {
      GlobalSensorsQueryReport* sensors = report.mutable_globalsensorsqueryreport();
      for (const SensorEntry& sensor : sensorCatalogue()) {
        if (!isGlobalSensor(sensor)) continue;
        m_Sensors.describe(sensor, announcedFps(sensor), *sensors->add_globalsensorqueryreport());
      }
      return true;
    }
    default:
      m_Problems << "sandbox: a query of no known kind, ignored" << std::endl;
      return false;
  }
}

// A configuration without time stepping keeps the step in force.
int Session::configure(const ConfigurationCommand& command) {
  if (command.has_timestepconfig()) {
    const TimeStepConfig& timing = command.timestepconfig();
    const float step = timing.fixeddeltatime();
    // The step is rounded to whole microseconds; e.g. 0.0166667 s becomes 16667 µs, and time then
    // advances exactly by that.
    const int64_t micros = std::llround(static_cast<double>(step) * 1e6);
    // A NaN step fails both comparisons and is refused; micros < 1 also refuses a positive step
    // that rounds to 0 µs.
    if (!(step > 0.0f && step <= 1.0f) || micros < 1) {
      m_Events << "configuration refused: fixedDeltaTime " << step
               << " is not above 0 and at most 1" << std::endl;
      return VANTREL_ERR_BAD_TIMING_SETTINGS;
    }
    m_StepMicroseconds = micros;
    const float wakeup = timing.wakeupeverysteps();
    // Rounds to the nearest step count, e.g. 2.6 gives 3; a value below 1 or from 1e9 up gives 0,
    // which turns wakeups off.
    m_WakeupEverySteps =
        wakeup >= 1.0f && wakeup < 1e9f ? static_cast<uint32_t>(std::lround(wakeup)) : 0;
  }
  // Reports the step in force even when the command carried no timing.
  m_Events << "configured: a step of " << m_StepMicroseconds / 1e6 << " s" << std::endl;
  return VANTREL_ERR_OK;
}

int Session::changeSensor(const SensorCommand& command) {
  // An id beyond the car list is CAR_NOT_FOUND; an existing car other than the ego car is
  // SENSORS_NOT_FOUND.
  if (command.carid() >= m_World.cars().size()) return VANTREL_ERR_CAR_NOT_FOUND;
  const SensorEntry* sensor = findSensor(command.sensorid());
  if (command.carid() != World::kEgoId || sensor == nullptr || isGlobalSensor(*sensor)) {
    m_Events << "no sensor " << command.sensorid() << " on car " << command.carid() << std::endl;
    return VANTREL_ERR_SENSORS_NOT_FOUND;
  }
  return changeSensor(*sensor, command.has_registersensor(),
                      command.has_modifysensor() ? &command.modifysensor() : nullptr);
}

int Session::changeGlobalSensor(const GlobalSensorCommand& command) {
  const SensorEntry* sensor = findSensor(command.sensorid());
  if (sensor == nullptr || !isGlobalSensor(*sensor)) {
    m_Events << "no global sensor " << command.sensorid() << std::endl;
    return VANTREL_ERR_SENSORS_NOT_FOUND;
  }
  return changeSensor(*sensor, command.has_registersensor(),
                      command.has_modifysensor() ? &command.modifysensor() : nullptr);
}

// Parameters must be of the sensor's kind: camera parameters for the cameras, lidar parameters for
// the lidar, ground-truth parameters for the ground-truth sensor.
int Session::changeSensor(const SensorEntry& sensor, bool registering, const ModifySensor* modify) {
  // Indexing inserts a state on the sensor's first mention, even if the change below is then
  // refused.
  SensorState& state = m_SensorStates[sensor.id];
  if (registering) {
    // Registering returns before any parameters are read, so a command carrying both registration
    // and changes only registers, keeping record and fps as they were.
    state.registered = true;
    m_Events << "sensor " << sensor.id << " (" << sensor.name << ") registered" << std::endl;
    return VANTREL_ERR_OK;
  }
  bool fits = false;
  SensorParameters parameters{false, 0};
  if (modify != nullptr) {
    switch (modify->SensorType_case()) {
      case ModifySensor::kRgbCameraModifiable:
        // Each camera kind, not just the RGB camera, takes the RGB camera parameters.
        fits = isCamera(sensor);
        parameters = {modify->rgbcameramodifiable().record(), modify->rgbcameramodifiable().fps()};
        break;
      case ModifySensor::kLidarModifiable:
        fits = sensor.kind == SensorKind::Lidar;
        parameters = {modify->lidarmodifiable().record(), modify->lidarmodifiable().fps()};
        break;
      case ModifySensor::kDOGTModifiable:
        fits = isGlobalSensor(sensor);
        parameters = {modify->dogtmodifiable().record(), modify->dogtmodifiable().fps()};
        break;
      default:
        break;
    }
  }
  // Refused when the command has no changes, or parameters of another sensor's kind.
  if (!fits) {
    m_Events << "change of sensor " << sensor.id << " (" << sensor.name
             << ") refused: no parameters of its kind" << std::endl;
    return VANTREL_ERR_BAD_PARAMS;
  }
  state.record = parameters.record;
  // An fps of 0 makes isDue deliver in every frame, and announcedFps then reports the frame rate.
  state.fps = std::min(parameters.fps, kMaxFps);
  m_Events << "sensor " << sensor.id << " (" << sensor.name << ") set to " << state.fps << " fps"
           << std::endl;
  return VANTREL_ERR_OK;
}

void Session::driveCar(const CarCommand& command) {
  // Car commands before the start are still applied; only the end of the run stops them.
  if (m_Ended) {
    m_Problems << "sandbox: car command after the end of the simulation, ignored" << std::endl;
    return;
  }
  std::vector<std::string> problems;
  m_World.command(command, problems);
  for (const std::string& problem : problems) m_Problems << "sandbox: " << problem << std::endl;
}

EngineToClientMessage Session::nextFrame() {
  // After the end, each next frame repeats the end message with the stored reason.
  if (m_Ended) return end(m_EndReason);
  EngineToClientMessage reply;
  SensorData* data = reply.mutable_registerreport();
  // Not running: the reply is an empty register report, and the frame and time stay as they are.
  if (!m_Running) {
    m_Problems << "sandbox: next frame while the simulation does not run; no sensor data"
               << std::endl;
    return reply;
  }
  // Checked before advancing, so with a budget of N exactly N frames are stepped and request N+1
  // ends the run.
  if (m_Options.frameBudget > 0 && m_Frame >= m_Options.frameBudget) {
    return end("frame budget of " + std::to_string(m_Options.frameBudget) + " frames reached");
  }
  // Advanced before the world steps, so an end reported by the world names the frame that failed.
  ++m_Frame;
  m_TimeMicroseconds += m_StepMicroseconds;
  const std::string reason = m_World.step(m_StepMicroseconds / 1e6);
  if (!reason.empty()) return end(reason + " at frame " + std::to_string(m_Frame));

  const Stamp stamp{m_Frame, static_cast<float>(m_TimeMicroseconds / 1e6)};
  // The map is ordered by sensor id, so outputs, and the noise drawn while making them, come in
  // ascending id order.
  for (const auto& entry : m_SensorStates) {
    if (!entry.second.registered || !isDue(entry.second.fps)) continue;
    m_Sensors.produce(*findSensor(entry.first), m_World, stamp, *data);
  }
  // E.g. with every 3 steps, a wakeup goes out in frames 3, 6, 9 and so on.
  if (m_WakeupEverySteps > 0 && m_Frame % m_WakeupEverySteps == 0) {
    SensorOutput* wakeup = data->add_sensorsoutput();
    wakeup->set_outputtime(stamp.time);
    wakeup->set_outputframenum(stamp.frame);
    wakeup->mutable_wakeupoutput();
  }
  return reply;
}

EngineToClientMessage Session::end(const std::string& reason) {
  // Logged only once, though the end message is rebuilt on every call.
  if (!m_Ended) m_Events << "simulation ended: " << reason << std::endl;
  m_Ended = true;
  m_Running = false;
  m_EndReason = reason;
  return Engine::endOfSimulation(reason);
}

// A sensor samples at the instants n / fps; it is due in the frame whose step covers one of them,
// so it delivers in the first frame and then at its rate on average.
bool Session::isDue(uint32_t fps) const {
  // samplesBefore(t) counts the instants k / fps before t, i.e. ceil(t * fps). At 10 fps and a
  // 40000 µs step the counts after frames 1 to 6 are 1, 1, 2, 2, 2, 3, so the sensor is due in
  // frames 1, 3 and 6. Subtracting the step gives the previous frame's time, since the clock moved
  // by exactly that step.
  if (fps == 0) return true;
  auto samplesBefore = [fps](int64_t micros) { return (micros * fps + 999999) / 1000000; };
  return samplesBefore(m_TimeMicroseconds) > samplesBefore(m_TimeMicroseconds - m_StepMicroseconds);
}

// The rate set for the sensor, or else the rate of the frames.
uint32_t Session::announcedFps(const SensorEntry& sensor) const {
  const auto state = m_SensorStates.find(sensor.id);
  if (state != m_SensorStates.end() && state->second.fps > 0) return state->second.fps;
  // Without a set rate, reports the frame rate: a 16667 µs step gives 1e6 / 16667 ≈ 59.998,
  // rounded to 60, and never less than 1.
  return static_cast<uint32_t>(std::max<int64_t>(1, std::llround(1e6 / m_StepMicroseconds)));
}

EngineToClientMessage Session::stamped(EngineToClientMessage message) const {
  // Stamps with the frame and the clock converted from microseconds to seconds as a float.
  return Engine::stamped(std::move(message), m_Frame, static_cast<float>(m_TimeMicroseconds / 1e6));
}

}  // namespace Sandbox
}  // namespace Vantrel
