// The byte layouts of the large payloads (camera pixels, lidar points), in one table that every
// reader of them uses: the Python binding's NumPy views, the viewers' translation and the recording
// tool's export. Header only, with nothing of the SDK's library behind it.
#ifndef VANTREL_PAYLOAD_LAYOUTS_H
#define VANTREL_PAYLOAD_LAYOUTS_H

#include <climits>
#include <cstddef>
#include <cstdint>

#include "EngineToClientMessage.pb.h"

namespace Vantrel {
namespace SDK {
namespace PayloadLayouts {

/// The type of one value of a pixel or a point.
enum class Element : uint8_t { UInt8, UInt16, Float32 };

/// A camera's pixel layout, by its output kind (SensorOutput's SensorType member) and the bytes per
/// pixel its data hold: rows of `width` pixels from the top, each pixel `channels` values.
struct PixelLayout {
  uint32_t outputKind;
  uint32_t bytesPerPixel;
  uint32_t channels;
  Element element;
  const char* encoding;  // as the viewers name it; null for a layout they have no name for
};

constexpr PixelLayout kPixelLayouts[] = {
    {SensorOutput::kRgbCameraOutput, 4, 4, Element::UInt8, "rgba8"},
    {SensorOutput::kRgbCameraOutput, 3, 3, Element::UInt8, "rgb8"},
    {SensorOutput::kDepthCameraOutput, 4, 1, Element::Float32, "32FC1"},
    {SensorOutput::kDepthCameraOutput, 2, 1, Element::UInt16, "16UC1"},
    {SensorOutput::kSemanticClassLabelingOutput, 1, 1, Element::UInt8, "mono8"},
    {SensorOutput::kSemanticInstanceLabelingOutput, 1, 1, Element::UInt8, "mono8"},
};

/// The cameras whose pixels, beyond the rows above, are read as 8-bit channels, as many as the
/// bytes per pixel (a semantic instance camera's 4-byte ids, say).
constexpr uint32_t kEightBitCameraKinds[] = {SensorOutput::kRgbCameraOutput,
                                             SensorOutput::kSemanticClassLabelingOutput,
                                             SensorOutput::kSemanticInstanceLabelingOutput};

/// The layout of `size` bytes of pixels of an output of kind `outputKind` that is `width` x
/// `height`: a row of kPixelLayouts, or else for the 8-bit cameras one of 8-bit channels without
/// an encoding. False when none makes that size (the payload is then plain bytes).
inline bool pixelLayoutOf(uint32_t outputKind, uint64_t size, uint32_t width, uint32_t height,
                          PixelLayout& layout) {
  const uint64_t pixels = uint64_t{width} * height;
  if (pixels == 0 || size == 0 || size % pixels != 0) return false;
  for (const PixelLayout& row : kPixelLayouts) {
    if (row.outputKind == outputKind && size == pixels * row.bytesPerPixel) {
      layout = row;
      return true;
    }
  }
  const uint64_t bytesPerPixel = size / pixels;
  for (const uint32_t kind : kEightBitCameraKinds) {
    if (kind != outputKind || bytesPerPixel > UINT32_MAX) continue;
    const auto channels = static_cast<uint32_t>(bytesPerPixel);
    layout = PixelLayout{outputKind, channels, channels, Element::UInt8, nullptr};
    return true;
  }
  return false;
}

/// One value of a lidar point.
struct PointField {
  const char* name;
  uint32_t offset;  // in the point
};

/// A lidar sweep is a run of points of kLidarPointStride bytes each, every field a little-endian
/// float32 in metres in the lidar's frame; a partial point at the end is no point.
constexpr uint32_t kLidarPointStride = 3 * sizeof(float);
constexpr Element kLidarPointElement = Element::Float32;
constexpr PointField kLidarPointFields[] = {{"x", 0}, {"y", 4}, {"z", 8}};

/// The whole points in `size` bytes of a sweep.
constexpr uint64_t lidarPointsIn(uint64_t size) { return size / kLidarPointStride; }

}  // namespace PayloadLayouts
}  // namespace SDK
}  // namespace Vantrel

#endif
