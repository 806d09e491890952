/*
 * Turns the world's cars, pedestrians and traffic light into ObjectDescription messages.
 * describeObjectsInView keeps only what the front camera would see within kRoiRange and puts it in
 * the ego car's frame. describeEveryObject describes all of them against a default-constructed
 * Pose. Both hand each object to a describe function for its kind, which fills in identity, kind
 * and state and leaves box and motion to describeBody, so every object's pose goes through the
 * same frame conversion.
 */
#include "ObjectDescriptions.h"

#include <string>

#include "Cameras.h"
#include "OutputFields.h"

namespace Vantrel {
namespace Sandbox {

using namespace SDK;

namespace {

// Objects farther than this many metres from the front camera, measured in the ground plane, are
// left out of the objects-of-interest output even when they are inside the field of view.
constexpr double kRoiRange = 100.0;

// The box and motion of an object, in the frame of `frame` (the world, or the ego car).
void describeBody(ObjectDescription& object, const Pose& frame, const Pose& pose, Vec3 size,
                  Vec3 velocity, double yawRate) {
  // Only x and y of the pose are converted; z is then overwritten with half the height, so the box
  // centre stands half its height above the ground whatever toLocal gives for z.
  Vec3 centre = toLocal(frame, {pose.x, pose.y, 0.0});
  centre.z = size.z / 2;
  // The box's rotation carries only the yaw relative to the frame, wrapped by wrapAngle. The
  // velocity is rotated by minus the frame's yaw but not shifted, so it stays the object's own
  // velocity expressed in the frame's axes. The yaw rate needs no conversion.
  SDKBoundingBox* box = object.mutable_boundingbox();
  set(box->mutable_transform(), centre, {0.0, 0.0, wrapAngle(pose.yaw - frame.yaw)});
  box->set_length(static_cast<float>(size.x));
  box->set_width(static_cast<float>(size.y));
  box->set_height(static_cast<float>(size.z));
  set(object.mutable_motion()->mutable_velocity(), rotateYaw(velocity, -frame.yaw));
  set(object.mutable_motion()->mutable_angularrates(), {0.0, 0.0, yawRate});
}

void describeCar(ObjectDescription& object, const Car& car, const Pose& frame, uint32_t sensorId) {
  // Ids and sensor ids go out as decimal strings, and each object carries only the id of the
  // sensor that asked for it.
  object.set_id(std::to_string(car.roiObjectId));
  object.add_sensorids(std::to_string(sensorId));
  describeBody(object, frame, car.pose, {Car::kLength, Car::kWidth, Car::kHeight}, car.velocity,
               car.yawRate);
  object.set_roitype("vehicle");
  object.set_roisubtype("car");
  // Uses absolute speed, so a car reversing slower than 0.1 m/s counts as standing and one
  // reversing faster counts as driving.
  object.set_animationstate(std::abs(car.speed) > 0.1 ? "driving" : "standing");
  Vehicle* vehicle = object.mutable_vehicle();
  vehicle->set_type(Vehicle::CAR);
  vehicle->set_role(Vehicle::NORMAL);
  const int lane = Track::laneAt(car.onTrack.d);
  vehicle->set_navigationsegment(std::to_string(car.onTrack.segment));
  vehicle->set_laneid(std::to_string(lane));
  // Lanes from the left is kLaneCount minus the index from laneAt, so the two numbers always add
  // up to kLaneCount.
  vehicle->set_lanesfromleft(std::to_string(Track::kLaneCount - lane));
  struct WheelPlace {
    const char* name;
    double x;
    double y;
    bool steered;
  };
  // Wheel centres relative to the car's centre: half the wheelbase forward or back, half the track
  // to the left (positive y) or right, at wheel-radius height. Only the front wheels take the
  // car's steer angle, and all four share one rotation angle.
  const WheelPlace wheels[] = {{"front-left", Car::kWheelbase / 2, Car::kTrack / 2, true},
                               {"front-right", Car::kWheelbase / 2, -Car::kTrack / 2, true},
                               {"rear-left", -Car::kWheelbase / 2, Car::kTrack / 2, false},
                               {"rear-right", -Car::kWheelbase / 2, -Car::kTrack / 2, false}};
  for (const WheelPlace& place : wheels) {
    Wheel* wheel = vehicle->add_wheels();
    set(wheel->mutable_relativeposition(), {place.x, place.y, Car::kWheelRadius});
    wheel->set_steeringangle(static_cast<float>(place.steered ? car.steerAngle : 0.0));
    wheel->set_rotateangle(static_cast<float>(car.wheelRotation));
    wheel->set_name(place.name);
  }
  *vehicle->mutable_lightsstate() = car.lights;
  vehicle->set_signalstate(car.signal);
  vehicle->set_signallight(car.signalLight);
}

void describePedestrian(ObjectDescription& object, const Pedestrian& pedestrian, const Pose& frame,
                        uint32_t sensorId) {
  object.set_id(std::to_string(pedestrian.roiObjectId));
  object.add_sensorids(std::to_string(sensorId));
  describeBody(object, frame, pedestrian.pose,
               {Pedestrian::kLength, Pedestrian::kWidth, Pedestrian::kHeight}, pedestrian.velocity,
               0.0);
  object.set_roitype("pedestrian");
  object.set_roisubtype("adult");
  object.set_animationstate("walking");
  set(object.mutable_pedestrian()->mutable_velocity(), rotateYaw(pedestrian.velocity, -frame.yaw));
}

// Any status other than the four listed is reported as "off".
const char* bulbOf(SDK::TrafficLight_Status status) {
  switch (status) {
    case SDK::TrafficLight::Go:
      return "green";
    case SDK::TrafficLight::WARN:
      return "yellow";
    case SDK::TrafficLight::STOP:
      return "red";
    case SDK::TrafficLight::STOPWARN:
      return "red-yellow";
    default:
      return "off";
  }
}

void describeTrafficLight(ObjectDescription& object, const TrafficLight& light, const Pose& frame,
                          uint32_t sensorId) {
  object.set_id(std::to_string(light.roiObjectId));
  object.add_sensorids(std::to_string(sensorId));
  // A traffic light is a box with a square footprint the size of its head and the height of pole
  // and head together, with zero velocity and yaw rate.
  describeBody(object, frame, light.pose,
               {TrafficLight::kHeadSize, TrafficLight::kHeadSize,
                TrafficLight::kPoleHeight + TrafficLight::kHeadHeight},
               {}, 0.0);
  object.set_roitype("trafficLight");
  object.set_roisubtype("vehicleSignal");
  SDK::TrafficLight* signal = object.mutable_trafficlight();
  signal->set_status(light.status);
  signal->set_bulbstatus(bulbOf(light.status));
  signal->set_functioningstatus("functioning");
  signal->set_behaviour("cycle");
  signal->set_trafficsignalstatus(trafficLightStatusName(light.status));
  // Azimuth is the bearing of the light's foot from the frame's origin (the ego car's pose, not
  // the camera mount). Facing is the light's yaw relative to the frame, wrapped.
  const Vec3 seen = toLocal(frame, {light.pose.x, light.pose.y, 0.0});
  signal->set_azimuthangle(static_cast<float>(std::atan2(seen.y, seen.x)));
  signal->set_facing(static_cast<float>(wrapAngle(light.pose.yaw - frame.yaw)));
}

// Whether a point of the world lies within the front camera's view and the ROI range.
bool inFrontView(const Car& ego, double x, double y) {
  // The point is taken relative to the camera mount. It must then be in front (x > 0), within half
  // the horizontal field of view on either side of straight ahead, and within kRoiRange in the
  // ground plane.
  const Vec3 seen = toLocal(ego.pose, {x, y, 0.0}) - kFrontCameraMount;
  return seen.x > 0.0 && std::abs(std::atan2(seen.y, seen.x)) <= radians(kCameraHFov / 2) &&
         std::hypot(seen.x, seen.y) <= kRoiRange;
}

}  // namespace

// Output order is other cars in the world's order, then pedestrians, then the light; the ego car
// is skipped by its id.
void describeObjectsInView(const World& world, uint32_t sensorId, ROIOutput& roi) {
  const Car& ego = world.ego();
  for (const Car& car : world.cars()) {
    if (car.id != ego.id && inFrontView(ego, car.pose.x, car.pose.y)) {
      describeCar(*roi.add_objectslist(), car, ego.pose, sensorId);
    }
  }
  for (const Pedestrian& pedestrian : world.pedestrians()) {
    if (inFrontView(ego, pedestrian.pose.x, pedestrian.pose.y)) {
      describePedestrian(*roi.add_objectslist(), pedestrian, ego.pose, sensorId);
    }
  }
  const TrafficLight& light = world.trafficLight();
  if (inFrontView(ego, light.pose.x, light.pose.y)) {
    describeTrafficLight(*roi.add_objectslist(), light, ego.pose, sensorId);
  }
}

void describeEveryObject(const World& world, uint32_t sensorId,
                         DynamicObjectGroundTruthOutput& truth) {
  // A default-constructed Pose stands for the world frame, so the same describe functions serve
  // both outputs; unlike the view, the ego car is not skipped.
  const Pose worldFrame;
  for (const Car& car : world.cars()) describeCar(*truth.add_objects(), car, worldFrame, sensorId);
  for (const Pedestrian& pedestrian : world.pedestrians()) {
    describePedestrian(*truth.add_objects(), pedestrian, worldFrame, sensorId);
  }
  describeTrafficLight(*truth.add_objects(), world.trafficLight(), worldFrame, sensorId);
}

}  // namespace Sandbox
}  // namespace Vantrel
