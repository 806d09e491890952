/*
 * Produces every sensor's output from one World snapshot and describes the sensors to clients.
 * sensorCatalogue is the fixed list of sensors with their ids, kinds and mounts. Sensors::describe
 * turns an entry into a query report, and Sensors::produce appends that sensor's outputs for one
 * frame to SensorData, choosing a helper by kind to derive GPS, telemetry, lane, engine-value,
 * radar or object data from the ego car. Sensors keeps state across calls: the seeded SensorNoise
 * engine, whose draws depend on the order in which noisy outputs are produced, and the radar's
 * first-seen frame for each tracked car.
 */
#include "Sensors.h"

#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "LidarScan.h"
#include "ObjectDescriptions.h"
#include "OutputFields.h"

namespace Vantrel {
namespace Sandbox {

using namespace SDK;

namespace {

// Radar field of view in degrees, horizontal and vertical, and range in metres.
constexpr double kRadarHFov = 60.0;
constexpr double kRadarVFov = 10.0;
constexpr double kRadarRange = 150.0;
// The lane detector samples every 5 m along the track, 10 steps ahead of the ego car and 5 behind
// it.
constexpr double kLaneDetectorStep = 5.0;
constexpr int kLaneDetectorAhead = 10;
constexpr int kLaneDetectorBehind = 5;
// Fixed origin for converting metres to latitude and longitude, and the metres in one degree of
// latitude.
constexpr double kLatitudeOrigin = 48.0;
constexpr double kLongitudeOrigin = 11.0;
constexpr double kMetresPerDegree = 111320.0;
constexpr double kGravity = 9.81;
// Drivetrain constants for the derived telemetry; a gear's ratio is kGearRatios[gear - 1].
constexpr double kFinalDrive = 3.7;
constexpr double kGearRatios[] = {3.6, 2.1, 1.4, 1.0, 0.8};
// Four thresholds for five ratios: each threshold reached adds one gear.
constexpr double kGearTopSpeeds[] = {7.0, 13.0, 20.0, 28.0};  // m/s at which the next gear comes
constexpr double kIdleRpm = 800.0;
constexpr double kMaxRpm = 6500.0;
constexpr double kMaxEngineTorque = 320.0;  // Nm
constexpr double kMaxBrakeTorque = 1200.0;  // Nm per wheel

// Decimal text with a fixed number of places; for example fixed(3.14159, 2) gives "3.14".
std::string fixed(double value, int decimals) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

template <typename Config>
void describeCamera(Config* config, CameraSize camera) {
  config->set_width(camera.width);
  config->set_height(camera.height);
  config->set_hfov(static_cast<float>(kCameraHFov));
  config->set_vfov(static_cast<float>(cameraVFov(camera)));
}

// Each output is stamped with the frame's time and number and the producing sensor's id; the
// caller fills in the payload.
SensorOutput* newOutput(SensorData& data, const SensorEntry& sensor, Stamp stamp) {
  SensorOutput* output = data.add_sensorsoutput();
  output->set_outputtime(stamp.time);
  output->set_outputframenum(stamp.frame);
  output->set_outputsensorid(sensor.id);
  return output;
}

// Gear 1, plus one for each top speed reached. So 15 m/s reaches 7 and 13 and gives gear 3, and 28
// m/s or more gives gear 5. Reverse is -1 whatever the speed.
int gearFor(const Car& car) {
  if (car.controls.reverse) return -1;
  int gear = 1;
  for (double topSpeed : kGearTopSpeeds) {
    if (car.speed >= topSpeed) ++gear;
  }
  return gear;
}

// The measurement errors of one GPS output, in metres; all zero for exact outputs.
struct GpsError {
  double x = 0.0;
  double y = 0.0;
  double laneOffset = 0.0;
};

// The error moves only the reported position (latitude and longitude as well as the metric
// position) and the lane offset; orientation, speed and the rest stay exact.
void produceGps(const World& world, GpsError error, GPSOutput& gps) {
  const Car& ego = world.ego();
  const int lane = Track::laneAt(ego.onTrack.d);
  const double x = ego.pose.x + error.x;
  const double y = ego.pose.y + error.y;
  // Flat conversion about the origin: 111.32 m north adds 0.001 degrees of latitude. An east
  // offset is divided by the shorter degree of longitude at the origin's latitude, the cosine of
  // kLatitudeOrigin times kMetresPerDegree.
  gps.set_lat(static_cast<float>(kLatitudeOrigin + y / kMetresPerDegree));
  gps.set_long_(static_cast<float>(kLongitudeOrigin +
                                   x / (kMetresPerDegree * std::cos(radians(kLatitudeOrigin)))));
  set(gps.mutable_orientation(), {0.0, 0.0, ego.pose.yaw});
  gps.set_speed(static_cast<float>(std::abs(ego.speed)));
  gps.set_lanewidth(static_cast<float>(Track::kLaneWidth));
  // Offset from the centre of the lane the car is in. The lane is chosen from the true d, so noise
  // never changes the lane number.
  gps.set_laneoffset(
      static_cast<float>(ego.onTrack.d - Track::laneCentre(lane) + error.laneOffset));
  set(gps.mutable_position(), {x, y, 0.0});
  set(gps.mutable_acceleration(), ego.acceleration);
  set(gps.mutable_velocitylocal3d(), rotateYaw(ego.velocity, -ego.pose.yaw));
  set(gps.mutable_angularvelocitylocal3d(), {0.0, 0.0, ego.yawRate});
  set(gps.mutable_angularaccelerationlocal3d(), {0.0, 0.0, ego.yawAcceleration});
  gps.set_lanenumber(lane);
  gps.set_navigationsegment(ego.onTrack.segment);
}

void produceTelemetry(const World& world, CarTelemetriesOutput& telemetry) {
  const Car& ego = world.ego();
  const Controls& controls = ego.controls;
  const int gear = gearFor(ego);
  // Reverse uses the first gear's ratio; index gear - 1 would be -2 there.
  const double ratio = gear < 0 ? kGearRatios[0] : kGearRatios[gear - 1];
  const double wheelSpeed = ego.speed / Car::kWheelRadius;
  // Engine speed is wheel speed in rad/s times gear and final drive, converted to rpm and held
  // between idle and the limit, so a standing car reports 800 rpm.
  const double rpm =
      clampTo(std::abs(wheelSpeed) * ratio * kFinalDrive * 60.0 / (2.0 * kPi), kIdleRpm, kMaxRpm);
  // Torque and engine load follow the gas pedal alone; power below is torque times engine speed in
  // rad/s.
  const double torque = controls.gas * kMaxEngineTorque;
  telemetry.set_turnlight(ego.signal);
  telemetry.set_acceleration(static_cast<float>(ego.longitudinalAcceleration));
  telemetry.set_brake(static_cast<float>(controls.brake));
  telemetry.set_gas(static_cast<float>(controls.gas));
  telemetry.set_steering(static_cast<float>(controls.steering));
  set(telemetry.mutable_centerofmasslocalposition(), {0.0, 0.0, 0.55});
  set(telemetry.mutable_centerofmasslocalrotation(), {});
  telemetry.set_enginerpm(static_cast<float>(rpm));
  telemetry.set_engineload(static_cast<float>(controls.gas));
  telemetry.set_enginetorque(static_cast<float>(torque));
  telemetry.set_enginepower(static_cast<float>(torque * rpm * 2.0 * kPi / 60.0));
  telemetry.set_currentgear(gear);
  const double wheelPlaces[][2] = {{Car::kWheelbase / 2, Car::kTrack / 2},
                                   {Car::kWheelbase / 2, -Car::kTrack / 2},
                                   {-Car::kWheelbase / 2, Car::kTrack / 2},
                                   {-Car::kWheelbase / 2, -Car::kTrack / 2}};
  for (int i = 0; i < 4; ++i) {
    const bool front = i < 2;
    WheelTelemetriesOutput* wheel = telemetry.add_wheels();
    wheel->set_angularvelocity(static_cast<float>(wheelSpeed));
    wheel->set_steerangle(static_cast<float>(front ? ego.steerAngle : 0.0));
    // Front-wheel drive: the torque after gear and final drive is split evenly over the two front
    // wheels, and the rear wheels get none.
    wheel->set_drivetorque(static_cast<float>(front ? torque * ratio * kFinalDrive / 2 : 0.0));
    wheel->set_braketorque(static_cast<float>(controls.brake * kMaxBrakeTorque));
    // Tyre forces are the car's mass times its longitudinal and lateral (speed times yaw rate)
    // accelerations, shared equally by the four wheels.
    wheel->mutable_tireforce()->set_x(
        static_cast<float>(Car::kMass * ego.longitudinalAcceleration / 4));
    wheel->mutable_tireforce()->set_y(static_cast<float>(Car::kMass * ego.speed * ego.yawRate / 4));
    wheel->mutable_tireslip();
    wheel->set_canslip(true);
    wheel->set_suspensioncompression(0.04f);
    // Static load: a quarter of the car's weight on each wheel.
    wheel->set_downforce(static_cast<float>(Car::kMass * kGravity / 4));
    wheel->set_contactspeed(static_cast<float>(std::abs(ego.speed)));
    wheel->set_grounded(true);
    // The wheel's velocity over ground: the car's, plus what the turning adds at the wheel.
    const Vec3 place = rotateYaw({wheelPlaces[i][0], wheelPlaces[i][1], 0.0}, ego.pose.yaw);
    set(wheel->mutable_wheelvelocity(),
        ego.velocity + Vec3{-ego.yawRate * place.y, ego.yawRate * place.x, 0.0});
  }
}

void produceLaneDetector(const World& world, LaneDetectorOutput& lanes) {
  const Car& ego = world.ego();
  // Lane points follow the centre of the lane the ego car is in now, not the car's own offset
  // within it.
  const double centre = Track::laneCentre(Track::laneAt(ego.onTrack.d));
  auto pointAt = [&](double s) {
    const Pose at = world.track().poseAt(s, centre);
    return toLocal(ego.pose, {at.x, at.y, 0.0});
  };
  // Front points lie at s, s + 5 and so on up to s + 50 (11 points, the car's own position first).
  // Back points lie at s - 5 to s - 25. Each point is converted into the ego car's frame.
  for (int i = 0; i <= kLaneDetectorAhead; ++i) {
    set(lanes.add_frontcoordsbuff(), pointAt(ego.onTrack.s + i * kLaneDetectorStep));
  }
  for (int i = 1; i <= kLaneDetectorBehind; ++i) {
    set(lanes.add_backcoordsbuff(), pointAt(ego.onTrack.s - i * kLaneDetectorStep));
  }
  lanes.set_numoflanes(Track::kLaneCount);
}

void produceEngineValues(const SensorEntry& sensor, const World& world, Stamp stamp,
                         SensorData& data) {
  const Car& ego = world.ego();
  const Track& track = world.track();
  const TrafficLight& light = world.trafficLight();
  // Track direction at the car's s; heading error is the car's yaw minus this, wrapped.
  const double laneDirection = track.poseAt(ego.onTrack.s).yaw;
  // lap counts whole laps of progress (floor, so it changes only when a lap is complete). The
  // stop-line distance is measured from the front bumper, half a car length ahead of the centre.
  const std::pair<const char*, std::string> values[] = {
      {"lap", std::to_string(static_cast<long>(std::floor(ego.progress / track.length())))},
      {"distanceAlongTrack", fixed(ego.onTrack.s, 2)},
      {"headingError", fixed(wrapAngle(ego.pose.yaw - laneDirection), 4)},
      {"trafficLight", trafficLightStatusName(light.status)},
      {"distanceToStopLine",
       fixed(track.distanceAhead(ego.onTrack.s + Car::kLength / 2, light.stopLineS), 2)},
  };
  // Each value becomes an output of its own, all with the same stamp and sensor id, in the order
  // of the table.
  for (const auto& value : values) {
    E2COutput* output = newOutput(data, sensor, stamp)->mutable_msgtoclientoutput();
    output->set_param(value.first);
    output->set_value(value.second);
  }
}

}  // namespace

const std::vector<SensorEntry>& sensorCatalogue() {
  // Built once on first use as a function-local static, which C++ initialises thread-safely, so
  // pointers returned by findSensor stay valid for the rest of the program.
  static const std::vector<SensorEntry> catalogue = {
      {1, SensorKind::RGBCamera, "front-camera", kFrontCameraMount},
      {2, SensorKind::DepthCamera, "front-depth-camera", kFrontCameraMount},
      {3, SensorKind::SemanticClassCamera, "front-semantic-class-camera", kFrontCameraMount},
      {4, SensorKind::Lidar, "roof-lidar", {0.0, 0.0, 1.9}},
      {5, SensorKind::Radar, "front-radar", {2.2, 0.0, 0.5}},
      {6, SensorKind::LaneDetector, "lane-detector", kFrontCameraMount},
      {7, SensorKind::EngineToClient, "engine-values", {}},
      {8, SensorKind::SemanticInstanceCamera, "front-semantic-instance-camera", kFrontCameraMount},
      {ROIID, SensorKind::ObjectsOfInterest, "objects-of-interest", kFrontCameraMount},
      {GPSID, SensorKind::GPS, "gps", {0.0, 0.0, 1.0}},
      {CARTELEMETRYID, SensorKind::CarTelemetry, "car-telemetry", {}},
      {DOGTID, SensorKind::GroundTruth, "dynamic-object-ground-truth", {}},
  };
  return catalogue;
}

// Linear search by id; returns nullptr for an id not in the catalogue.
const SensorEntry* findSensor(uint32_t id) {
  for (const SensorEntry& sensor : sensorCatalogue()) {
    if (sensor.id == id) return &sensor;
  }
  return nullptr;
}

// Only the GroundTruth kind counts as global.
bool isGlobalSensor(const SensorEntry& sensor) { return sensor.kind == SensorKind::GroundTruth; }

bool isCamera(const SensorEntry& sensor) {
  return sensor.kind == SensorKind::RGBCamera || sensor.kind == SensorKind::DepthCamera ||
         sensor.kind == SensorKind::SemanticClassCamera ||
         sensor.kind == SensorKind::SemanticInstanceCamera;
}

// The mount position becomes the report's transform, with zero rotation. For kinds with nothing to
// configure, the mutable_ call just creates the empty sub-report that marks the kind.
void Sensors::describe(const SensorEntry& sensor, uint32_t fps, SensorQueryReport& report) const {
  report.set_name(sensor.name);
  report.set_sensorid(sensor.id);
  set(report.mutable_transform(), sensor.mount, {});
  report.set_fps(fps);
  switch (sensor.kind) {
    case SensorKind::RGBCamera:
      describeCamera(report.mutable_rgbcamerareport(), m_Camera);
      break;
    case SensorKind::DepthCamera:
      describeCamera(report.mutable_depthcamerareport(), m_Camera);
      report.mutable_depthcamerareport()->set_dcdatatype(DCH_Float32);
      break;
    case SensorKind::SemanticClassCamera:
      describeCamera(report.mutable_slclassreport(), m_Camera);
      break;
    case SensorKind::SemanticInstanceCamera:
      describeCamera(report.mutable_slinstancereport(), m_Camera);
      break;
    case SensorKind::Lidar: {
      LidarConfig* lidar = report.mutable_lidarreport();
      // The mask id is fixed text.
      lidar->mutable_mask()->set_id("sandbox-16x360");
      lidar->mutable_mask()->set_hres(kLidarHRes);
      lidar->mutable_mask()->set_vres(kLidarVRes);
      lidar->set_hfov(static_cast<float>(kLidarHFov));
      lidar->set_vfov(static_cast<float>(kLidarVFov));
      lidar->set_slr(ShortLidarFile);
      break;
    }
    case SensorKind::Radar:
      report.mutable_radarreport();
      break;
    case SensorKind::LaneDetector:
      report.mutable_lanedetectorreport();
      break;
    case SensorKind::EngineToClient:
      report.mutable_e2creport();
      break;
    case SensorKind::ObjectsOfInterest:
      report.mutable_roireport();
      break;
    case SensorKind::GPS:
      report.mutable_gpsreport();
      break;
    case SensorKind::CarTelemetry:
      report.mutable_cartelemetriesreport();
      break;
    // Ground truth gets no sub-report here; the GlobalSensorQueryReport overload sets its
    // dogtreport.
    case SensorKind::GroundTruth:
      break;
  }
}

void Sensors::describe(const SensorEntry& sensor, uint32_t fps,
                       GlobalSensorQueryReport& report) const {
  report.set_name(sensor.name);
  report.set_sensorid(sensor.id);
  report.set_fps(fps);
  // The ground-truth report carries no settings, so creating the empty sub-message is enough.
  report.mutable_dogtreport();
}

// The engine is seeded from the scene seed mixed with a fixed constant, so the same seed gives the
// same noise sequence.
SensorNoise::SensorNoise(uint32_t seed) : m_Engine(seed ^ 0x6e6f6973u) {}

// Adding 1 before dividing by 2^32 keeps the result above zero, which the log in gaussian needs;
// for outputs up to 2^32 - 1 the result lies in (0, 1].
double SensorNoise::uniform() { return (m_Engine() + 1.0) / 4294967296.0; }

double SensorNoise::gaussian(double deviation) {
  // Box–Muller: two uniform draws make one normal sample with the given standard deviation, so
  // each call takes two values from the engine.
  const double radius = std::sqrt(-2.0 * std::log(uniform()));
  return deviation * radius * std::cos(2.0 * kPi * uniform());
}

// Moves each point of a sweep (three float32 x, y, z) along its ray by its range's error.
void Sensors::addRangeNoise(std::string& points) {
  // Bytes left after the last whole 12-byte point are not touched. Points are copied out and back
  // with memcpy because the string's bytes need not be aligned for float.
  constexpr size_t kPointBytes = 3 * sizeof(float);
  for (size_t at = 0; at + kPointBytes <= points.size(); at += kPointBytes) {
    float point[3];
    std::memcpy(point, points.data() + at, kPointBytes);
    const double range = std::sqrt(double{point[0]} * point[0] + double{point[1]} * point[1] +
                                   double{point[2]} * point[2]);
    // A point at the origin has no direction to move along; it is skipped without drawing any
    // noise.
    if (range <= 0.0) continue;
    // Example: a point at 10 m range with an error of 0.02 m is scaled by 1.002 and keeps its
    // direction. Each point draws its own noise, so the result also depends on how many points
    // there are and their order.
    const double scale = (range + m_Noise.gaussian(SensorNoise::kLidarRange)) / range;
    for (float& coordinate : point) coordinate = static_cast<float>(coordinate * scale);
    std::memcpy(&points[at], point, kPointBytes);
  }
}

void Sensors::produce(const SensorEntry& sensor, const World& world, Stamp stamp,
                      SensorData& data) {
  // Engine values add several outputs of their own, so they are handled before the single output
  // below is created.
  if (sensor.kind == SensorKind::EngineToClient) {
    produceEngineValues(sensor, world, stamp, data);
    return;
  }
  SensorOutput* output = newOutput(data, sensor, stamp);
  switch (sensor.kind) {
    case SensorKind::RGBCamera: {
      RGBCameraOutput* camera = output->mutable_rgbcameraoutput();
      camera->set_width(m_Camera.width);
      camera->set_height(m_Camera.height);
      // Every camera kind asks m_Cameras.render for the same world and frame and takes one channel
      // of the result.
      camera->set_pixels(m_Cameras.render(world, stamp.frame).rgba);
      break;
    }
    case SensorKind::DepthCamera: {
      DepthCameraOutput* camera = output->mutable_depthcameraoutput();
      camera->set_width(m_Camera.width);
      camera->set_height(m_Camera.height);
      camera->set_pixels(m_Cameras.render(world, stamp.frame).depth);
      break;
    }
    case SensorKind::SemanticClassCamera: {
      SemanticClassLabelingOutput* camera = output->mutable_semanticclasslabelingoutput();
      camera->set_width(m_Camera.width);
      camera->set_height(m_Camera.height);
      camera->set_pixels(m_Cameras.render(world, stamp.frame).classes);
      break;
    }
    case SensorKind::SemanticInstanceCamera: {
      SemanticInstanceLabelingOutput* camera = output->mutable_semanticinstancelabelingoutput();
      camera->set_width(m_Camera.width);
      camera->set_height(m_Camera.height);
      camera->set_pixels(m_Cameras.render(world, stamp.frame).instances);
      break;
    }
    case SensorKind::Lidar: {
      std::string points = scanLidar(world, sensor.mount);
      // Noise is drawn only when m_Noisy is set; otherwise the scanned points pass through
      // unchanged.
      if (m_Noisy) addRangeNoise(points);
      output->mutable_lidaroutput()->set_points(std::move(points));
      break;
    }
    case SensorKind::Radar:
      produceRadar(sensor, world, stamp, *output->mutable_radaroutput());
      break;
    case SensorKind::LaneDetector:
      produceLaneDetector(world, *output->mutable_lanedetectoroutput());
      break;
    case SensorKind::ObjectsOfInterest:
      describeObjectsInView(world, sensor.id, *output->mutable_roioutput());
      break;
    case SensorKind::GPS: {
      GpsError error;
      // Three draws per noisy GPS output, in the order x, y, lane offset. Because the noise engine
      // is shared, later noisy outputs depend on these draws.
      if (m_Noisy) {
        error.x = m_Noise.gaussian(SensorNoise::kGpsPosition);
        error.y = m_Noise.gaussian(SensorNoise::kGpsPosition);
        error.laneOffset = m_Noise.gaussian(SensorNoise::kLaneOffset);
      }
      produceGps(world, error, *output->mutable_gpsoutput());
      break;
    }
    case SensorKind::CarTelemetry:
      produceTelemetry(world, *output->mutable_cartelemetriesoutput());
      break;
    case SensorKind::GroundTruth:
      describeEveryObject(world, sensor.id, *output->mutable_dynamicobjectgroundtruthoutput());
      break;
    // Already produced before the switch.
    case SensorKind::EngineToClient:
      break;
  }
}

void Sensors::produceRadar(const SensorEntry& sensor, const World& world, Stamp stamp,
                           RadarOutput& radar) {
  // Only the other cars are radar targets; pedestrians and the light are not reported.
  const Car& ego = world.ego();
  RadarOutput_Header* header = radar.mutable_header();
  header->set_radarid(sensor.name);
  set(header->mutable_radarplacement()->mutable_location(), sensor.mount);
  set(header->mutable_radarplacement()->mutable_orientation(), {});
  header->set_horizontalfov(static_cast<float>(kRadarHFov));
  header->set_verticalfov(static_cast<float>(kRadarVFov));
  for (const Car& car : world.cars()) {
    if (car.id == ego.id) continue;
    // The target point is the car's centre at half its height, taken relative to the sensor mount
    // in the ego car's frame.
    const Vec3 seen = toLocal(ego.pose, {car.pose.x, car.pose.y, Car::kHeight / 2}) - sensor.mount;
    const double range = length(seen);
    const double azimuth = std::atan2(seen.y, seen.x);
    // A car behind, outside half the horizontal field of view, or beyond range loses its track, so
    // its age starts again if it comes back. The vertical field of view is not checked.
    if (seen.x <= 0.0 || std::abs(azimuth) > radians(kRadarHFov / 2) || range > kRadarRange) {
      m_RadarTracks.erase(car.id);
      continue;
    }
    // emplace keeps an existing entry, so firstSeen is the frame the current track began. Example:
    // first seen at frame 100 and now at frame 130 gives an age of 30.
    const uint32_t firstSeen = m_RadarTracks.emplace(car.id, stamp.frame).first->second;
    // The unit line of sight is rotated into world axes because the velocities are world
    // velocities. Range rate is the relative velocity along it, positive when the car moves away.
    const Vec3 lineOfSight = rotateYaw(seen * (1.0 / range), ego.pose.yaw);
    RadarOutput_Target* target = radar.add_targets();
    target->set_id(car.id);
    target->set_timestamp(stamp.frame);
    target->set_range(static_cast<float>(range));
    target->set_azimuth(static_cast<float>(azimuth));
    target->set_elevation(static_cast<float>(std::atan2(seen.z, std::hypot(seen.x, seen.y))));
    target->set_rangerate(static_cast<float>(dot(car.velocity - ego.velocity, lineOfSight)));
    // Amplitude falls by 20 per tenfold range from 30 at 1 m or closer; at 100 m it is -10.
    target->set_amplitude(static_cast<float>(30.0 - 20.0 * std::log10(std::max(range, 1.0))));
    RadarOutput_Target_RadarTarget* track = target->mutable_radartarget();
    track->set_trackingstatus(1);
    track->set_age(stamp.frame - firstSeen);
    track->set_lastseen(stamp.frame);
    // A car counts as stationary by the same 0.1 m/s threshold used for its animation state.
    track->set_isstationary(std::abs(car.speed) < 0.1);
    track->set_isghost(false);
  }
}

}  // namespace Sandbox
}  // namespace Vantrel
