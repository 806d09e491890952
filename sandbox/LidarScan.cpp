/*
 * Casts one lidar sweep, 360 columns of 16 channels, from the mount on the ego car, each ray
 * turned by the car's yaw. Only rays that hit something yield a point, three floats in the car's
 * heading frame.
 */
#include "LidarScan.h"

#include "OutputFields.h"
#include "Scene.h"

namespace Vantrel {
namespace Sandbox {

std::string scanLidar(const World& world, Vec3 mount) {
  const Car& ego = world.ego();
  const Scene scene(world, ego.id);
  const Vec3 origin = toWorld(ego.pose, mount);
  std::string points;
  points.reserve(static_cast<size_t>(kLidarHRes) * kLidarVRes * 12);
  for (uint32_t column = 0; column < kLidarHRes; ++column) {
    const double azimuth = radians(column * kLidarHFov / kLidarHRes);
    for (uint32_t channel = 0; channel < kLidarVRes; ++channel) {
      // Channel 0 looks up at 15°, channel 15 down at −15°, 2° apart.
      const double elevation = radians(kLidarVFov / 2 - channel * kLidarVFov / (kLidarVRes - 1));
      const Vec3 ray{std::cos(elevation) * std::cos(azimuth),
                     std::cos(elevation) * std::sin(azimuth), std::sin(elevation)};
      const Hit hit = scene.cast(origin, rotateYaw(ray, ego.pose.yaw), kLidarRange);
      if (!hit.hit) continue;
      // The unturned unit ray scaled by the hit distance keeps the point in the car's heading
      // frame.
      appendFloat(points, ray.x * hit.t);
      appendFloat(points, ray.y * hit.t);
      appendFloat(points, ray.z * hit.t);
    }
  }
  return points;
}

}  // namespace Sandbox
}  // namespace Vantrel
