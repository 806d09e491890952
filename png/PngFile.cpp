/*
 * Checks that the pixel buffer covers the picture, then writes it through libpng's simplified API,
 * reporting any failure as text.
 */
#include "PngFile.h"

#include <png.h>

#include <cstring>

namespace Vantrel {
namespace Png {

std::string writePng(const std::string& path, unsigned int width, unsigned int height, int channels,
                     const std::string& pixels) {
  const size_t pixelCount = static_cast<size_t>(width) * height;
  // Extra bytes are allowed; a zero width or height, or any channel count but 3 or 4, is refused.
  if (pixelCount == 0 || (channels != 3 && channels != 4) ||
      pixels.size() < pixelCount * channels) {
    return "no picture for " + path + ": " + std::to_string(pixels.size()) + " bytes for " +
           std::to_string(width) + "x" + std::to_string(height);
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // Stride 0 lets libpng derive rows from width and format; image.message holds libpng's reason.
  if (png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) == 0) {
    return "cannot write " + path + ": " + image.message;
  }
  return "";
}

}  // namespace Png
}  // namespace Vantrel
