// PNG files from raw pixels, for the programs that leave pictures behind (the demo, the recording
// tool's export).
#ifndef VANTREL_PNG_FILE_H
#define VANTREL_PNG_FILE_H

#include <string>

namespace Vantrel {
namespace Png {

/// Writes `pixels` (width * height * channels bytes, row-major from the top; 3 channels RGB, 4
/// RGBA; bytes beyond those are not written) to `path` as PNG. Returns "" when written, else what
/// went wrong, to be told after the program's name: "no picture for PATH: N bytes for WxH" when
/// the pixels do not make a picture, "cannot write PATH: REASON" when the file cannot be written.
std::string writePng(const std::string& path, unsigned int width, unsigned int height, int channels,
                     const std::string& pixels);

}  // namespace Png
}  // namespace Vantrel

#endif
