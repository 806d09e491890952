/*
 * Builds a seeded world of four cars, two pedestrians and one traffic light on a looping track,
 * then advances it and applies the client's car commands. World::step first lets the engine choose
 * controls for every car it drives, then moves all cars, the pedestrians and the light, and only
 * then checks for collisions and for the ego car leaving the road. World::command changes one
 * car's controls, pose or driving mode. It never fails outright: anything it drops or clamps is
 * added to `problems` as a line of text. The per-car helpers (driveByEngine, integrate, locate)
 * share each car's `onTrack`, `lane` and `controls`, and each one relies on the previous step
 * having set them.
 */
#include "World.h"

#include <random>
#include <sstream>

namespace Vantrel {
namespace Sandbox {

using SDK::CarCommand;
using SDK::CarConfiguration;
using SDK::DrivingCommand;
using SDK::Teleportation;

namespace {

constexpr double kRollingResistance = 0.15;  // m/s^2
constexpr double kAirDrag = 0.0004;          // 1/m, times speed squared
constexpr double kMaxSpeed = 60.0;
constexpr double kEngineComfortableAcceleration = 1.5;  // m/s^2, while the engine drives
constexpr double kFollowDistanceLimit = 150.0;          // cars further ahead are not followed
constexpr double kStopLineLookAhead = 80.0;
constexpr double kStopLineMargin = 1.0;
// A car counts as being in a lane when its centre is within half a lane plus half a car of the
// lane centre, so any car whose body could reach into the lane is counted.
constexpr double kLaneCorridor = Track::kLaneWidth / 2 + Car::kWidth / 2;

// Deterministic across platforms: the engine's output sequence is fixed by the standard, and the
// conversion to a range is done here rather than by a distribution whose algorithm is not.
class Dice {
 public:
  explicit Dice(uint32_t seed) : m_Engine(seed) {}
  double uniform(double low, double high) {
    // The engine's values run from 0 to 2^32-1, so the quotient lies in [0, 1) and the result in
    // [low, high); for example, an engine value of 2^31 gives the midpoint.
    return low + (high - low) * (m_Engine() / 4294967296.0);
  }

 private:
  std::mt19937 m_Engine;
};

struct TrafficLightPhase {
  SDK::TrafficLight_Status status;
  double duration;
};
// cycle() walks these phases in this order; their durations add up to 27 s.
constexpr TrafficLightPhase kTrafficLightPhases[] = {
    {SDK::TrafficLight::Go, 12.0},
    {SDK::TrafficLight::WARN, 3.0},
    {SDK::TrafficLight::STOP, 10.0},
    {SDK::TrafficLight::STOPWARN, 2.0},
};

std::string number(double value) {
  // The stream's default notation is printf's %g, with its six significant digits.
  std::ostringstream text;
  text << value;
  return text.str();
}

// A control value from the client: a value that is not a number is dropped, one outside
// [low, high] is clamped. False when the value was dropped.
bool takeControl(const Car& car, const char* what, float value, double low, double high,
                 double& target, std::vector<std::string>& problems) {
  // Infinities are dropped as well, because std::isfinite is false for them too.
  if (!std::isfinite(value)) {
    problems.push_back(car.name + ": " + what + " " + number(value) + " is not a number, ignored");
    return false;
  }
  // Example: a steering value of 1.7 becomes 1 and is reported as "outside [-1, 1], clamped to 1".
  target = clampTo(value, low, high);
  if (target != value) {
    problems.push_back(car.name + ": " + what + " " + number(value) + " outside [" + number(low) +
                       ", " + number(high) + "], clamped to " + number(target));
  }
  return true;
}

void applyDrive(Car& car, const CarConfiguration& drive, std::vector<std::string>& problems) {
  // The changes are made on a copy that is stored all at once below, so a dropped value keeps the
  // car's previous setting for that control.
  Controls controls = car.controls;
  takeControl(car, "gas", drive.gas(), 0.0, 1.0, controls.gas, problems);
  takeControl(car, "brake", drive.brake(), 0.0, 1.0, controls.brake, problems);
  takeControl(car, "steering", drive.steering(), -1.0, 1.0, controls.steering, problems);
  controls.accelerationControl = false;
  // Zero, including -0.0, means the pedals drive; a non-zero value switches to acceleration
  // control only when it is finite.
  if (drive.acceleration() != 0.0f) {
    controls.accelerationControl =
        takeControl(car, "acceleration", drive.acceleration(), -Car::kMaxBraking,
                    Car::kMaxAcceleration, controls.acceleration, problems);
  }
  // An unset gear reads as GEAR_PARK; only an explicit reverse gear changes the direction.
  controls.reverse = drive.gear() == CarConfiguration::GEAR_REVERSE;
  car.controls = controls;
  // A drive command takes the car away from the engine.
  car.aiDriving = false;
  car.signal = drive.signal();
  car.signalLight = drive.signallight();
  car.lights = drive.lightsstate();
}

void applyDrivingCommand(Car& car, const DrivingCommand& driving,
                         std::vector<std::string>& problems) {
  // A driving command sets only the members it carries, and the other controls keep their values,
  // so a command carrying no member would change nothing.
  if (!driving.has_gascommand() && !driving.has_brakescommand() && !driving.has_steeringcommand() &&
      !driving.has_accelerationcommand()) {
    problems.push_back(car.name + ": driving command without a value, ignored");
    return;
  }
  Controls& controls = car.controls;
  // Otherwise the engine's last acceleration and steering would stay in force next to the one
  // value the client sent.
  if (car.aiDriving) controls = Controls{};  // the client takes over from a standing start
  car.aiDriving = false;
  // Gas or brake switches to pedal control and acceleration switches back. Acceleration is checked
  // last, so when a command carries both gas and acceleration, acceleration control wins.
  if (driving.has_gascommand() &&
      takeControl(car, "gas", driving.gascommand().gasvalue(), 0.0, 1.0, controls.gas, problems)) {
    controls.accelerationControl = false;
  }
  if (driving.has_brakescommand() &&
      takeControl(car, "brake", driving.brakescommand().brakesvalue(), 0.0, 1.0, controls.brake,
                  problems)) {
    controls.accelerationControl = false;
  }
  if (driving.has_steeringcommand()) {
    takeControl(car, "steering", driving.steeringcommand().steervalue(), -1.0, 1.0,
                controls.steering, problems);
  }
  if (driving.has_accelerationcommand() &&
      takeControl(car, "acceleration", driving.accelerationcommand().accelerationvalue(),
                  -Car::kMaxBraking, Car::kMaxAcceleration, controls.acceleration, problems)) {
    controls.accelerationControl = true;
  }
}

bool isFinite(const SDK::SDKVector3& v) {
  return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z());
}

// Pose and speed change at once; the ground is flat, so a height is not taken over.
void applyTeleport(Car& car, const Teleportation& teleport, std::vector<std::string>& problems) {
  // Every value is checked before anything changes, so a teleport with one bad value leaves the
  // car exactly as it was.
  if ((teleport.has_transform() && (!isFinite(teleport.transform().position()) ||
                                    !isFinite(teleport.transform().rotation()))) ||
      (teleport.has_velocity() && !isFinite(teleport.velocity()))) {
    problems.push_back(car.name + ": teleport with a value that is not a number, ignored");
    return;
  }
  if (teleport.has_transform()) {
    // The z rotation is taken as the heading.
    car.pose = {teleport.transform().position().x(), teleport.transform().position().y(),
                wrapAngle(teleport.transform().rotation().z())};
  }
  if (teleport.has_velocity()) {
    // Only the part of the velocity along the new heading is kept. Example: heading 0 and velocity
    // (3, 4) give a speed of 3.
    car.speed = clampTo(teleport.velocity().x() * std::cos(car.pose.yaw) +
                            teleport.velocity().y() * std::sin(car.pose.yaw),
                        -kMaxSpeed, kMaxSpeed);
  }
  car.yawRate = car.yawAcceleration = car.slipAngle = car.longitudinalAcceleration = 0.0;
  car.velocity = rotateYaw({car.speed, 0.0, 0.0}, car.pose.yaw);
  car.acceleration = {};
  // Left is lane 2 and Right is lane 1; lane 0 is resolved by command() once locate() has placed
  // the car.
  switch (teleport.nextlanechoice()) {
    case Teleportation::Left:
      car.lane = 2;
      break;
    case Teleportation::Right:
      car.lane = 1;
      break;
    default:
      car.lane = 0;  // settled by the new position below
      break;
  }
}

// Footprints on the ground, for collisions: a centre, a heading and half extents.
struct Footprint {
  Pose pose;
  double halfLength;
  double halfWidth;
};

// Separating-axis test: each footprint is projected onto the axis. `extent` is half its projected
// length, and the footprints are apart along the axis when their centres are further apart than
// the two extents together.
bool separatedAlong(const Footprint& a, const Footprint& b, double axisYaw) {
  const double ax = std::cos(axisYaw);
  const double ay = std::sin(axisYaw);
  auto extent = [&](const Footprint& f) {
    return f.halfLength * std::abs(std::cos(f.pose.yaw) * ax + std::sin(f.pose.yaw) * ay) +
           f.halfWidth * std::abs(-std::sin(f.pose.yaw) * ax + std::cos(f.pose.yaw) * ay);
  };
  const double distance = std::abs((b.pose.x - a.pose.x) * ax + (b.pose.y - a.pose.y) * ay);
  return distance > extent(a) + extent(b);
}

bool overlap(const Footprint& a, const Footprint& b) {
  // The edge directions of both rectangles are enough to separate them. Because the test is
  // strict, footprints that only touch count as overlapping.
  for (double yaw : {a.pose.yaw, a.pose.yaw + kPi / 2, b.pose.yaw, b.pose.yaw + kPi / 2}) {
    if (separatedAlong(a, b, yaw)) return false;
  }
  return true;
}

Footprint footprintOf(const Car& car) { return {car.pose, Car::kLength / 2, Car::kWidth / 2}; }
Footprint footprintOf(const Pedestrian& p) {
  return {p.pose, Pedestrian::kLength / 2, Pedestrian::kWidth / 2};
}
Footprint footprintOf(const TrafficLight& light) {
  return {light.pose, TrafficLight::kPoleSize / 2, TrafficLight::kPoleSize / 2};
}

}  // namespace

const char* trafficLightStatusName(SDK::TrafficLight_Status status) {
  switch (status) {
    case SDK::TrafficLight::OUTOFORDER:
      return "OUTOFORDER";
    case SDK::TrafficLight::STOPWARN:
      return "STOPWARN";
    case SDK::TrafficLight::Go:
      return "Go";
    case SDK::TrafficLight::WARN:
      return "WARN";
    case SDK::TrafficLight::STOP:
      return "STOP";
    case SDK::TrafficLight::FLASH:
      return "FLASH";
    default:
      return "UNKNOWN";
  }
}

// The dice are drawn in a fixed order. The ego car draws nothing, and each other car draws its
// offset and then its five behaviour values (a braced list is evaluated left to right). The
// pedestrians draw next and the light last. Reordering these draws changes the world that a given
// seed produces.
World::World(uint32_t seed) {
  Dice dice(seed);
  struct Start {
    const char* name;
    double s;
    int lane;
  };
  // The ego car stands at the start; the others are spread around the lap.
  const Start starts[] = {
      {"ego", 20.0, 1}, {"car-1", 60.0, 1}, {"car-2", 130.0, 2}, {"car-3", 280.0, 1}};
  for (const Start& start : starts) {
    Car car;
    // A car's id is its index in m_Cars, which command() relies on. The roiObjectIds count on from
    // 1 across the cars, then the pedestrians, then the light: 1 to 4, then 5 and 6, then 7.
    car.id = static_cast<uint32_t>(m_Cars.size());
    car.roiObjectId = car.id + 1;
    car.name = start.name;
    car.lane = start.lane;
    const bool isEgo = car.id == kEgoId;
    const double s = isEgo ? start.s : start.s + dice.uniform(-4.0, 4.0);
    car.pose = m_Track.poseAt(s, Track::laneCentre(start.lane));
    car.behaviour = isEgo ? Behaviour{0.3f, 1.5f, 2.0f, 12.0f, 2.0f}
                          : Behaviour{static_cast<float>(dice.uniform(0.1, 0.5)),
                                      static_cast<float>(dice.uniform(1.2, 1.8)),
                                      static_cast<float>(dice.uniform(1.5, 2.5)),
                                      static_cast<float>(dice.uniform(8.0, 13.0)),
                                      static_cast<float>(dice.uniform(2.0, 3.0))};
    car.aiDriving = !isEgo;
    // Engine-driven cars start at 80% of their desired speed, and the ego car starts standing.
    car.speed = isEgo ? 0.0 : 0.8 * car.behaviour.desiredSpeed;
    car.velocity = rotateYaw({car.speed, 0.0, 0.0}, car.pose.yaw);
    // Without `continuous`, this only sets onTrack and adds nothing to progress.
    locate(car, false);
    m_Cars.push_back(car);
  }

  const double sides[] = {-6.0, 6.0};
  for (double side : sides) {
    Pedestrian pedestrian;
    pedestrian.roiObjectId = static_cast<uint32_t>(m_Cars.size() + m_Pedestrians.size() + 1);
    pedestrian.name = "pedestrian-" + std::to_string(m_Pedestrians.size() + 1);
    pedestrian.s = dice.uniform(0.0, m_Track.length());
    pedestrian.d = side;
    // One walks with the traffic on the outside, the other against it on the inside.
    pedestrian.speed = (side < 0.0 ? 1.0 : -1.0) * dice.uniform(1.1, 1.6);
    walk(pedestrian, 0.0);
    m_Pedestrians.push_back(pedestrian);
  }

  m_TrafficLight.roiObjectId = static_cast<uint32_t>(m_Cars.size() + m_Pedestrians.size() + 1);
  m_TrafficLight.name = "traffic-light-1";
  m_TrafficLight.stopLineS = Track::kStraightLength + kPi * Track::kRadius + 40.0;
  const Pose pole = m_Track.poseAt(m_TrafficLight.stopLineS, -Track::kHalfWidth - 1.1);
  m_TrafficLight.pose = {pole.x, pole.y, wrapAngle(pole.yaw + kPi)};
  m_TrafficLight.phase = dice.uniform(0.0, kTrafficLightCycle);
  // A dt of 0 leaves the drawn phase in place and sets the matching status.
  cycle(m_TrafficLight, 0.0);
}

// Returns why the run ends: the first collision found, or the ego car off the road. An empty
// string means the run goes on. All engine-driven cars choose their controls before any car moves,
// so each decides from the same state.
std::string World::step(double dt) {
  for (Car& car : m_Cars) {
    if (car.aiDriving) driveByEngine(car);
  }
  for (Car& car : m_Cars) integrate(car, dt);
  for (Pedestrian& pedestrian : m_Pedestrians) walk(pedestrian, dt);
  cycle(m_TrafficLight, dt);
  std::string crash = collision();
  if (!crash.empty()) return crash;
  if (!Track::isOnRoad(ego().onTrack.d)) return "ego car left the road";
  return "";
}

void World::command(const CarCommand& command, std::vector<std::string>& problems) {
  if (command.id() >= m_Cars.size()) {
    problems.push_back("car command for unknown car " + std::to_string(command.id()) + ", ignored");
    return;
  }
  Car& car = m_Cars[command.id()];
  switch (command.CommandType_case()) {
    case CarCommand::kDrive:
      applyDrive(car, command.drive(), problems);
      break;
    case CarCommand::kDrivingCommand:
      applyDrivingCommand(car, command.drivingcommand(), problems);
      break;
    case CarCommand::kAiDriving:
      car.aiDriving = true;
      // The engine keeps following whichever lane the car is in at this moment.
      car.lane = Track::laneAt(car.onTrack.d);
      break;
    case CarCommand::kTeleport:
      applyTeleport(car, command.teleport(), problems);
      locate(car, false);
      // A teleport that did not name a lane takes the lane under its new position.
      if (car.lane == 0) car.lane = Track::laneAt(car.onTrack.d);
      break;
    default:
      problems.push_back(car.name + ": car command without a command, ignored");
      break;
  }
}

// Pure pursuit of a point on the lane's centre ahead, and the intelligent-driver rule for speed.
void World::driveByEngine(Car& car) const {
  // The look-ahead grows by 0.4 m per m/s within 5 to 20 m; for example, 10 m/s gives 6.5 m.
  const double lookAhead = clampTo(2.5 + 0.4 * std::abs(car.speed), 5.0, 20.0);
  const Pose target = m_Track.poseAt(car.onTrack.s + lookAhead, Track::laneCentre(car.lane));
  const Vec3 local = toLocal(car.pose, {target.x, target.y, 0.0});
  const double distanceSquared = local.x * local.x + local.y * local.y;
  // Pure-pursuit curvature 2y/L². Example: a target 10 m ahead and 1 m to the left gives 2·1/101 ≈
  // 0.0198 per metre.
  const double curvature = distanceSquared > 0.0 ? 2.0 * local.y / distanceSquared : 0.0;
  const double steerAngle = std::atan(Car::kWheelbase * curvature);

  const double acceleration = engineAcceleration(car);
  // The controls are rebuilt each step. Gas and brake are filled in as fractions of the limits, so
  // integrate() lights the brake lights whenever the engine brakes.
  car.controls = Controls{};
  car.controls.steering = clampTo(steerAngle / Car::kMaxSteerAngle, -1.0, 1.0);
  car.controls.accelerationControl = true;
  car.controls.acceleration = acceleration;
  car.controls.gas = acceleration > 0.0 ? acceleration / Car::kMaxAcceleration : 0.0;
  car.controls.brake = acceleration < 0.0 ? -acceleration / Car::kMaxBraking : 0.0;
}

double World::engineAcceleration(const Car& car) const {
  const Behaviour& b = car.behaviour;
  const double v = std::max(car.speed, 0.0);
  const double desired = std::max<double>(b.desiredSpeed, 0.1);
  // The free-road term is 1 at a standstill, 0 at the desired speed and negative above it. At half
  // the desired speed it is 1 − 0.0625 = 0.9375.
  const double freeRoad = 1.0 - std::pow(v / desired, 4.0);

  // The nearest obstacle ahead in the lane: a car, or the stop line while the light says stop.
  bool obstacle = false;
  double gap = 0.0;
  double obstacleSpeed = 0.0;
  auto consider = [&](double candidateGap, double candidateSpeed) {
    // Only the nearest obstacle is kept.
    if (obstacle && candidateGap >= gap) return;
    obstacle = true;
    gap = candidateGap;
    obstacleSpeed = candidateSpeed;
  };
  const double laneD = Track::laneCentre(car.lane);
  for (const Car& other : m_Cars) {
    if (other.id == car.id || std::abs(other.onTrack.d - laneD) > kLaneCorridor) continue;
    const double ahead = m_Track.distanceAhead(car.onTrack.s, other.onTrack.s);
    // Subtracting one car length turns the centre distance into a bumper-to-bumper gap, since both
    // cars are Car::kLength long.
    if (ahead > 0.0 && ahead < kFollowDistanceLimit) consider(ahead - Car::kLength, other.speed);
  }
  const TrafficLight& light = m_TrafficLight;
  const double toStopLine =
      m_Track.distanceAhead(car.onTrack.s + Car::kLength / 2, light.stopLineS);
  const bool mustStop = light.status == SDK::TrafficLight::STOP ||
                        light.status == SDK::TrafficLight::STOPWARN ||
                        (light.status == SDK::TrafficLight::WARN &&
                         v * v / (2.0 * b.comfortableBraking) < toStopLine);
  // A red light acts as a standing obstacle kStopLineMargin short of the line.
  if (mustStop && toStopLine < kStopLineLookAhead) consider(toStopLine - kStopLineMargin, 0.0);

  double acceleration = kEngineComfortableAcceleration * freeRoad;
  if (obstacle) {
    const double approach = v - obstacleSpeed;
    const double braking = 2.0 * std::sqrt(kEngineComfortableAcceleration * b.comfortableBraking);
    // The intelligent-driver desired gap: desiredInterval + v·safetyTime + v·Δv/(2·√(a·b)). A car
    // that is pulling away gives a negative last term, and max() keeps that term from shrinking
    // the gap below desiredInterval.
    const double wanted =
        b.desiredInterval + std::max(0.0, v * b.safetyTime + v * approach / braking);
    // The floor keeps a zero or negative gap from dividing by zero. Such a gap drives the result
    // to full braking through the clamp below.
    const double ratio = wanted / std::max(gap, 0.1);
    acceleration -= kEngineComfortableAcceleration * ratio * ratio;
  }
  return clampTo(acceleration, -Car::kMaxBraking, kEngineComfortableAcceleration);
}

// The kinematic bicycle model, referred to the car's centre.
void World::integrate(Car& car, double dt) const {
  const Controls& c = car.controls;
  const double before = car.speed;
  double after;
  // In acceleration mode the speed may reach zero but never cross it. For example, reverse at −2
  // m/s with acceleration 1 and dt 0.05 gives −2.05 m/s.
  if (c.accelerationControl) {
    after = c.reverse ? std::min(before - c.acceleration * dt, 0.0)
                      : std::max(before + c.acceleration * dt, 0.0);
  } else {
    // Gas drives; brakes and resistance only slow the car down to a standstill, never beyond.
    after = before + (c.reverse ? -1.0 : 1.0) * c.gas * Car::kMaxAcceleration * dt;
    const double resistance =
        (c.brake * Car::kMaxBraking + kRollingResistance + kAirDrag * after * after) * dt;
    // Resistance opposes the motion and stops the car at zero. For example, a speed of 0.1 m/s
    // with 0.2 m/s of resistance becomes 0, not −0.1.
    after = std::abs(after) <= resistance ? 0.0 : after - std::copysign(resistance, after);
  }
  after = clampTo(after, -kMaxSpeed, kMaxSpeed);

  car.steerAngle = c.steering * Car::kMaxSteerAngle;
  // With the reference point halfway along the wheelbase, the slip angle is atan(½·tan δ), and the
  // yaw rate below is v/(L/2)·sin β.
  car.slipAngle = std::atan(0.5 * std::tan(car.steerAngle));
  const double yawRate = after / (Car::kWheelbase / 2) * std::sin(car.slipAngle);
  // The car moves at the mean of its old and new speeds over the step.
  const double mean = 0.5 * (before + after);
  const Vec3 oldVelocity = car.velocity;
  // With dt 0 the pose and both accelerations are left alone, while speed, yaw rate and velocity
  // are still updated.
  if (dt > 0.0) {
    car.pose.x += mean * std::cos(car.pose.yaw + car.slipAngle) * dt;
    car.pose.y += mean * std::sin(car.pose.yaw + car.slipAngle) * dt;
    car.pose.yaw = wrapAngle(car.pose.yaw + yawRate * dt);
    car.longitudinalAcceleration = (after - before) / dt;
    car.yawAcceleration = (yawRate - car.yawRate) / dt;
  }
  car.yawRate = yawRate;
  car.speed = after;
  car.velocity = rotateYaw({after, 0.0, 0.0}, car.pose.yaw + car.slipAngle);
  if (dt > 0.0) car.acceleration = (car.velocity - oldVelocity) * (1.0 / dt);
  car.wheelRotation = std::fmod(car.wheelRotation + after / Car::kWheelRadius * dt, 2.0 * kPi);
  car.lights.set_brake(c.brake > 0.0 ? SDK::LightsState::LIGHT_ON : SDK::LightsState::LIGHT_OFF);
  car.lights.set_reverse(c.reverse ? SDK::LightsState::LIGHT_ON : SDK::LightsState::LIGHT_OFF);
  locate(car, true);
}

// Where the car is on the track; `continuous` adds the way since the last step to its progress.
void World::locate(Car& car, bool continuous) const {
  const TrackPosition now = m_Track.locate(car.pose.x, car.pose.y);
  if (continuous) {
    // The car's progress is unwrapped across the lap seam, assuming a car moves less than half a
    // lap per step. Example: on a 1000 m lap, s going from 995 to 3 gives −992, corrected to +8.
    double moved = now.s - car.onTrack.s;
    const double half = m_Track.length() / 2;
    if (moved > half) moved -= m_Track.length();
    if (moved < -half) moved += m_Track.length();
    car.progress += moved;
  }
  car.onTrack = now;
}

void World::walk(Pedestrian& pedestrian, double dt) const {
  const Pose before = pedestrian.pose;
  // A negative speed walks backwards along s, and wrap keeps s within the lap.
  pedestrian.s = m_Track.wrap(pedestrian.s + pedestrian.speed * dt);
  const Pose at = m_Track.poseAt(pedestrian.s, pedestrian.d);
  pedestrian.pose = {at.x, at.y, pedestrian.speed < 0.0 ? wrapAngle(at.yaw + kPi) : at.yaw};
  // The velocity comes from the actual displacement, so it follows the curve. With dt 0 it is
  // derived from the pedestrian's speed and heading.
  pedestrian.velocity =
      dt > 0.0 ? Vec3{(at.x - before.x) / dt, (at.y - before.y) / dt, 0.0}
               : rotateYaw({std::abs(pedestrian.speed), 0.0, 0.0}, pedestrian.pose.yaw);
}

void World::cycle(TrafficLight& light, double dt) const {
  // Example: a phase of 13.5 s passes Go (ending at 12) and stops in WARN (ending at 15). A phase
  // past the last boundary keeps the last status.
  light.phase = std::fmod(light.phase + dt, kTrafficLightCycle);
  double start = 0.0;
  for (const TrafficLightPhase& phase : kTrafficLightPhases) {
    light.status = phase.status;
    if (light.phase < start + phase.duration) break;
    start += phase.duration;
  }
}

// Pairs are checked in a fixed order: each car against the cars after it, then the pedestrians,
// then the light, and the first hit is reported. Pedestrians are not checked against each other or
// against the light.
std::string World::collision() const {
  for (size_t i = 0; i < m_Cars.size(); ++i) {
    const Footprint car = footprintOf(m_Cars[i]);
    for (size_t j = i + 1; j < m_Cars.size(); ++j) {
      if (overlap(car, footprintOf(m_Cars[j]))) {
        return "collision between " + m_Cars[i].name + " and " + m_Cars[j].name;
      }
    }
    for (const Pedestrian& pedestrian : m_Pedestrians) {
      if (overlap(car, footprintOf(pedestrian))) {
        return "collision between " + m_Cars[i].name + " and " + pedestrian.name;
      }
    }
    if (overlap(car, footprintOf(m_TrafficLight))) {
      return "collision between " + m_Cars[i].name + " and " + m_TrafficLight.name;
    }
  }
  return "";
}

}  // namespace Sandbox
}  // namespace Vantrel
