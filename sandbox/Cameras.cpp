/*
 * Derives the cameras' vertical field of view from the fixed horizontal one and renders one
 * frame's four images by casting a ray through each pixel centre from the front mount into a scene
 * built from the world and the ego car's id. The images are kept with their frame number, so every
 * camera asking in the same frame gets the same render.
 */
#include "Cameras.h"

#include "OutputFields.h"
#include "Scene.h"

namespace Vantrel {
namespace Sandbox {

double cameraVFov(CameraSize camera) {
  // Equal focal length on both axes: tan(v/2) = tan(h/2)·height/width. At 320×240 and 90°,
  // tan(v/2) = 0.75, v ≈ 73.7°.
  return degrees(2.0 *
                 std::atan(std::tan(radians(kCameraHFov / 2)) * camera.height / camera.width));
}

// One ray per pixel through its centre, from the front camera's mount, for all four cameras.
const CameraImages& CameraRenderer::render(const World& world, uint32_t frame) {
  // m_Rendered keeps frame 0 from matching before anything was rendered.
  if (m_Rendered && m_Frame == frame) return m_Images;
  const Car& ego = world.ego();
  const Scene scene(world, ego.id);
  const Vec3 origin = toWorld(ego.pose, kFrontCameraMount);
  const double c = std::cos(ego.pose.yaw);
  const double s = std::sin(ego.pose.yaw);
  const uint32_t width = m_Camera.width;
  const uint32_t height = m_Camera.height;
  // Focal length in pixels: 320 wide at 90° gives 160.
  const double focal = (width / 2.0) / std::tan(radians(kCameraHFov / 2));
  const size_t pixels = static_cast<size_t>(width) * height;
  m_Images.rgba.assign(4 * pixels, '\0');
  m_Images.depth.clear();
  m_Images.depth.reserve(4 * pixels);
  m_Images.classes.assign(pixels, '\0');
  m_Images.instances.assign(pixels, '\0');
  size_t pixel = 0;
  for (uint32_t v = 0; v < height; ++v) {
    // Row 0 is the top; the half pixel aims at the pixel's centre.
    const double up = (height / 2.0 - v - 0.5) / focal;
    for (uint32_t u = 0; u < width; ++u, ++pixel) {
      const double left = (width / 2.0 - u - 0.5) / focal;
      // Forward is 1, so the ray's parameter at a hit is the depth along the optical axis.
      const Vec3 direction{c - s * left, s + c * left, up};
      const Hit hit = scene.cast(origin, direction, kCameraFarPlane);
      const Colour colour = scene.colourOf(hit, direction);
      m_Images.rgba[4 * pixel] = static_cast<char>(colour.r);
      m_Images.rgba[4 * pixel + 1] = static_cast<char>(colour.g);
      m_Images.rgba[4 * pixel + 2] = static_cast<char>(colour.b);
      m_Images.rgba[4 * pixel + 3] = static_cast<char>(255);
      // Four bytes of float per pixel, with the far plane where nothing was hit.
      appendFloat(m_Images.depth, hit.hit ? hit.t : kCameraFarPlane);
      m_Images.classes[pixel] = static_cast<char>(hit.semanticClass);
      m_Images.instances[pixel] = static_cast<char>(hit.instance);
    }
  }
  m_Frame = frame;
  m_Rendered = true;
  return m_Images;
}

}  // namespace Sandbox
}  // namespace Vantrel
