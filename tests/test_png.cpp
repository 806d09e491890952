// PNG files from raw pixels, as the demo and the recording tool write them: the pixels read back
// as written, RGB and RGBA, and the refusals by their exact text.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "PngFile.h"
#include "TemporaryFiles.h"

namespace {

using Vantrel::Png::writePng;
using Vantrel::TestSupport::temporaryPath;

// The file's pixels as RGBA, with its size; empty when it is no PNG.
std::string readRgba(const std::string& path, unsigned int& width, unsigned int& height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return "";
  // Asking for RGBA has libpng add an opaque alpha of 0xff to an RGB file, so RGB and RGBA writes
  // compare against one RGBA string.
  image.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE uses the format set just above: a 3x2 picture in RGBA needs 3*2*4 = 24 bytes.
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  // A row stride of 0 asks for rows packed one after another, with no padding.
  if (png_image_finish_read(&image, nullptr, &pixels[0], 0, nullptr) == 0) return "";
  width = image.width;
  height = image.height;
  return pixels;
}

TEST(Png, ThePixelsReadBackAsWritten) {
  struct Case {
    int channels;
    std::string pixels;  // 3 x 2
    std::string rgba;
  };
  // 3x2 pixels at 3 channels is 18 bytes.
  const std::string rgb =
      "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12";
  const std::string rgba =
      "\x01\x02\x03\xff\x04\x05\x06\xff\x07\x08\x09\xff\x0a\x0b\x0c\xff\x0d\x0e\x0f\xff\x10\x11\x12"
      "\xff";
  // Alpha values other than 0xff show that the fourth channel is kept as written, not made opaque.
  const std::string translucent =
      "\x01\x02\x03\x80\x04\x05\x06\x05\x07\x08\x09\x10"
      "\x0a\x0b\x0c\x20\x0d\x0e\x0f\x30\x10\x11\x12\x40";
  // The second case passes 18 + 6 = 24 bytes; writePng still succeeds and only the first 18 reach
  // the file.
  const Case cases[] = {
      {3, rgb, rgba},
      {3, rgb + "beyond", rgba},  // bytes beyond the picture are not written
      {4, translucent, translucent},
  };
  // The same path serves every case, so each write replaces the previous file.
  const std::string path = temporaryPath("png") + ".png";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    ASSERT_EQ(writePng(path, 3, 2, c.channels, c.pixels), "");
    unsigned int width = 0;
    unsigned int height = 0;
    EXPECT_EQ(readRgba(path, width, height), c.rgba);
    EXPECT_EQ(width, 3u);
    EXPECT_EQ(height, 2u);
  }
  std::remove(path.c_str());
}

TEST(Png, RefusesPixelsThatMakeNoPictureAndSaysWhy) {
  struct Case {
    unsigned int width;
    unsigned int height;
    int channels;
    size_t bytes;
    std::string failure;
  };
  const std::string path = temporaryPath("png-refused") + ".png";
  // Each case has a zero side, a byte count that misses width*height*channels (3*2*3 = 18, so 17
  // fails), or a channel count other than 3 or 4 even where the size matches (3*2*2 = 12).
  const Case cases[] = {
      {0, 2, 3, 0, "no picture for " + path + ": 0 bytes for 0x2"},
      {3, 0, 4, 12, "no picture for " + path + ": 12 bytes for 3x0"},
      {3, 2, 3, 17, "no picture for " + path + ": 17 bytes for 3x2"},
      {3, 2, 4, 23, "no picture for " + path + ": 23 bytes for 3x2"},
      {3, 2, 2, 12, "no picture for " + path + ": 12 bytes for 3x2"},
      {3, 2, 0, 18, "no picture for " + path + ": 18 bytes for 3x2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(writePng(path, c.width, c.height, c.channels, std::string(c.bytes, '\x7f')),
              c.failure);
    // A refused write must leave no file at the path.
    std::FILE* written = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(written, nullptr);
    if (written != nullptr) std::fclose(written);
  }
}

TEST(Png, AFileThatCannotBeWrittenIsNamedWithTheReason) {
  const std::string path = temporaryPath("no-such-directory") + "/picture.png";
  const std::string failure = writePng(path, 1, 1, 3, "abc");
  // rfind at position 0 checks for the prefix; the next line requires a reason after the colon.
  EXPECT_EQ(failure.rfind("cannot write " + path + ": ", 0), 0u) << failure;
  EXPECT_GT(failure.size(), ("cannot write " + path + ": ").size()) << failure;
}

}  // namespace
