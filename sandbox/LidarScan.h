// The sandbox's lidar: 16 channels over 30 degrees, one column a degree all around, 120 m of range,
// cast into the scene from its mount on the ego car.
#ifndef VANTREL_SANDBOX_LIDAR_SCAN_H
#define VANTREL_SANDBOX_LIDAR_SCAN_H

#include <cstdint>
#include <string>

#include "Geometry.h"
#include "World.h"

namespace Vantrel {
namespace Sandbox {

constexpr uint32_t kLidarHRes = 360;
constexpr uint32_t kLidarVRes = 16;
constexpr double kLidarHFov = 360.0;  // degrees
constexpr double kLidarVFov = 30.0;   // degrees
constexpr double kLidarRange = 120.0;

// One sweep from `mount` on the ego car, in the point layout of Sensors.h.
std::string scanLidar(const World& world, Vec3 mount);

}  // namespace Sandbox
}  // namespace Vantrel

#endif
