// The sandbox's front cameras: where they sit, what they see, and the images of all four (RGB,
// depth, semantic class and instance) rendered together by casting one ray per pixel into the
// scene.
#ifndef VANTREL_SANDBOX_CAMERAS_H
#define VANTREL_SANDBOX_CAMERAS_H

#include <cstdint>
#include <string>

#include "Geometry.h"
#include "World.h"

namespace Vantrel {
namespace Sandbox {

struct CameraSize {
  uint32_t width = 320;
  uint32_t height = 240;
};

// On the car, in its frame (x forward, z up), in metres.
constexpr Vec3 kFrontCameraMount{1.0, 0.0, 1.5};
constexpr double kCameraHFov = 90.0;        // degrees
constexpr double kCameraFarPlane = 1000.0;  // metres: the depth where nothing is hit

// The vertical field of view, in degrees, that square pixels give at `camera`'s size.
double cameraVFov(CameraSize camera);

// One frame's images, in the layouts of Sensors.h.
struct CameraImages {
  std::string rgba;
  std::string depth;
  std::string classes;
  std::string instances;
};

// Renders the four images once per frame, for every camera that asks in that frame.
class CameraRenderer {
 public:
  explicit CameraRenderer(CameraSize camera) : m_Camera(camera) {}
  // The images of the world as the ego car's front cameras see it in `frame`.
  const CameraImages& render(const World& world, uint32_t frame);

 private:
  CameraSize m_Camera;
  CameraImages m_Images;
  uint32_t m_Frame = 0;
  bool m_Rendered = false;
};

}  // namespace Sandbox
}  // namespace Vantrel

#endif
