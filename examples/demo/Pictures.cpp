/*
 * Turns a finished DemoRun into files for a person to look at. writeCameraPng hands the RGBA
 * camera image to the PNG writer. writeBirdsEyePng draws the lidar points and the ground-truth
 * boxes onto a Canvas in the ego car's frame. writeTrajectorySvg fits every ground-truth path into
 * a fixed 800 by 500 picture, and writeSummaryJson reduces the per-frame timings to a mean and a
 * worst case. The PNG writers report failure through savePng and the text writers through finish,
 * and both print the reason to standard error.
 */
#include "Pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>

#include "PngFile.h"

namespace Vantrel {
namespace Demo {

namespace {

struct Rgb {
  unsigned char r, g, b;
};

// An RGB canvas with the few drawing operations the bird's-eye view needs.
class Canvas {
 public:
  // Pixels are stored row by row, three bytes each. The size is computed in size_t so that width
  // times height cannot overflow int, and every pixel is then set to the background.
  Canvas(int width, int height, Rgb background)
      : m_Width(width), m_Height(height), m_Pixels(static_cast<size_t>(width) * height * 3, '\0') {
    for (size_t pixel = 0; pixel < m_Pixels.size() / 3; ++pixel) put(pixel, background);
  }
  // Points outside the canvas are dropped without a word, so callers can project anything, such as
  // distant lidar hits, without clipping first.
  void plot(int x, int y, Rgb colour) {
    if (x >= 0 && y >= 0 && x < m_Width && y < m_Height)
      put(static_cast<size_t>(y) * m_Width + x, colour);
  }
  // Takes steps + 1 samples, where steps is the longer axis extent plus one, so neighbouring
  // samples are at most one pixel apart. For example, (0,0) to (10,3) gives steps = 11 and twelve
  // samples at t = i/11.
  void line(double x0, double y0, double x1, double y1, Rgb colour) {
    const int steps = static_cast<int>(std::max(std::abs(x1 - x0), std::abs(y1 - y0))) + 1;
    for (int i = 0; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      plot(static_cast<int>(std::lround(x0 + (x1 - x0) * t)),
           static_cast<int>(std::lround(y0 + (y1 - y0) * t)), colour);
    }
  }
  int width() const { return m_Width; }
  int height() const { return m_Height; }
  const std::string& pixels() const { return m_Pixels; }

 private:
  void put(size_t pixel, Rgb colour) {
    m_Pixels[3 * pixel] = static_cast<char>(colour.r);
    m_Pixels[3 * pixel + 1] = static_cast<char>(colour.g);
    m_Pixels[3 * pixel + 2] = static_cast<char>(colour.b);
  }
  int m_Width;
  int m_Height;
  std::string m_Pixels;
};

// Assembles the four bytes as little-endian whatever the host order is, then copies the bits into
// a float. The caller must keep offset + 4 within bytes.
float floatAt(const std::string& bytes, size_t offset) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i)
    bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Any type not listed is drawn white, the same colour the ego car's own box gets.
Rgb colourOfType(const std::string& type) {
  if (type == "vehicle") return {80, 200, 255};
  if (type == "pedestrian") return {255, 90, 220};
  if (type == "trafficLight") return {120, 255, 120};
  return {255, 255, 255};
}

// Entry 0 is kept for the ego car's path, and the other paths cycle through the remaining six.
const char* const kPathColours[] = {"#d62728", "#1f77b4", "#2ca02c", "#9467bd",
                                    "#ff7f0e", "#8c564b", "#17becf"};

// The name under which the cars query reported the car with this ground-truth id.
std::string carName(const DemoRun& run, const std::string& id) {
  // Compares the decimal text of each car's roiobjectid with the id, and the first match wins.
  for (const SDK::CarQueryReport& car : run.cars) {
    if (std::to_string(car.roiobjectid()) == id) return car.name();
  }
  return "object " + id;
}

// Writes a PNG, or says on standard error why it could not.
bool savePng(const std::string& path, unsigned int width, unsigned int height, int channels,
             const std::string& pixels) {
  // An empty message from writePng means success; anything else is the reason for the failure.
  const std::string failure = Png::writePng(path, width, height, channels, pixels);
  if (failure.empty()) return true;
  std::cerr << "vantrel-demo: " << failure << std::endl;
  return false;
}

// The state is checked after close, so a failed open, write or final flush all come back as false.
bool finish(std::ofstream& file, const std::string& path) {
  file.close();
  if (file) return true;
  std::cerr << "vantrel-demo: cannot write " << path << std::endl;
  return false;
}

}  // namespace

bool writeCameraPng(const std::string& path, const Image& camera) {
  return savePng(path, camera.width, camera.height, 4, camera.pixels);
}

bool writeBirdsEyePng(const std::string& path, const DemoRun& run) {
  constexpr int kSize = 480;
  constexpr double kMetresPerPixel = 0.2;
  Canvas canvas(kSize, kSize, {16, 16, 24});
  // The ego car sits below the centre, so that more of the road ahead shows; forward is up.
  const double centreX = kSize / 2.0;
  // With 0.2 m per pixel, the 480 px view reaches 57.6 m ahead, 38.4 m behind and 48 m to each
  // side.
  const double centreY = kSize * 0.6;
  // Positive left moves to a smaller column and positive forward to a smaller row. For example, 10
  // m ahead and 2 m left maps to column 230, row 238.
  auto column = [&](double left) { return centreX - left / kMetresPerPixel; };
  auto row = [&](double forward) { return centreY - forward / kMetresPerPixel; };

  // Each ring is dotted with 120 points 3° apart. The parts of the outer rings behind the car or
  // past the sides fall off the canvas and are dropped by plot.
  for (int ring = 10; ring <= 50; ring += 10) {  // range rings every 10 m
    for (int step = 0; step < 360; step += 3) {
      const double a = step * M_PI / 180.0;
      canvas.plot(static_cast<int>(column(ring * std::sin(a))),
                  static_cast<int>(row(ring * std::cos(a))), {50, 50, 70});
    }
  }
  // Only the mount's position is added to each point; its rotation is not applied.
  const double mountX = run.lidarMount.position().x();
  const double mountY = run.lidarMount.position().y();
  const double mountZ = run.lidarMount.position().z();
  // Each point takes 12 bytes, three float32 values. A trailing partial point is ignored.
  for (size_t offset = 0; offset + 12 <= run.lidarPoints.size(); offset += 12) {
    const double x = floatAt(run.lidarPoints, offset) + mountX;
    const double y = floatAt(run.lidarPoints, offset + 4) + mountY;
    const double z = floatAt(run.lidarPoints, offset + 8) + mountZ;  // above the ground
    // Ground hits green, anything standing on it from yellow to red with its height.
    const double high = std::min(1.0, std::max(0.0, z / 2.0));
    const Rgb colour =
        z < 0.1 ? Rgb{70, 190, 110} : Rgb{255, static_cast<unsigned char>(230 - 180 * high), 40};
    // x is forward and y is left, so y picks the column and x the row. Each point is drawn as a 2
    // by 2 block so that it stays visible.
    const int px = static_cast<int>(column(y));
    const int py = static_cast<int>(row(x));
    canvas.plot(px, py, colour);
    canvas.plot(px + 1, py, colour);
    canvas.plot(px, py + 1, colour);
    canvas.plot(px + 1, py + 1, colour);
  }
  // Ground-truth boxes, from the world into the ego car's frame.
  const double c = std::cos(run.egoYaw);
  const double s = std::sin(run.egoYaw);
  for (const ObjectBox& object : run.objects) {
    const double dx = object.x - run.egoPosition.x;
    const double dy = object.y - run.egoPosition.y;
    // Rotates the world offset by minus the ego yaw. For example, with egoYaw = π/2 an object 5 m
    // along world y (dx 0, dy 5) lands 5 m forward and 0 m left.
    const double forward = c * dx + s * dy;
    const double left = -s * dx + c * dy;
    // Each corner is rotated by the box's yaw relative to the ego car and then shifted to the box
    // centre in the car's frame.
    const double yaw = object.yaw - run.egoYaw;
    const double hl = object.length / 2, hw = object.width / 2;
    const double corners[4][2] = {{hl, hw}, {-hl, hw}, {-hl, -hw}, {hl, -hw}};
    const Rgb colour = object.id == run.egoId ? Rgb{255, 255, 255} : colourOfType(object.type);
    for (int i = 0; i < 4; ++i) {
      const double* a = corners[i];
      // The modulo joins the last corner back to the first, which closes the rectangle.
      const double* b = corners[(i + 1) % 4];
      const double ax = forward + a[0] * std::cos(yaw) - a[1] * std::sin(yaw);
      const double ay = left + a[0] * std::sin(yaw) + a[1] * std::cos(yaw);
      const double bx = forward + b[0] * std::cos(yaw) - b[1] * std::sin(yaw);
      const double by = left + b[0] * std::sin(yaw) + b[1] * std::cos(yaw);
      canvas.line(column(ay), row(ax), column(by), row(bx), colour);
    }
  }
  return savePng(path, kSize, kSize, 3, canvas.pixels());
}

bool writeTrajectorySvg(const std::string& path, const DemoRun& run) {
  constexpr double kWidth = 800, kHeight = 500, kMargin = 30;
  double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
  for (const auto& entry : run.trajectories) {
    for (const Point2& p : entry.second) {
      minX = std::min(minX, p.x);
      maxX = std::max(maxX, p.x);
      minY = std::min(minY, p.y);
      maxY = std::max(maxY, p.y);
    }
  }
  // Still true only if no trajectory had any point.
  if (minX > maxX) {
    std::cerr << "vantrel-demo: no ground-truth positions for " << path << std::endl;
    return false;
  }
  // Uses the smaller axis ratio so both extents fit and the aspect ratio is kept. Extents under 1
  // m count as 1 m. For example, a 200 m by 50 m span gives min(740/200, 410/50) = 3.7 px per
  // metre and padY = (410 − 185)/2 = 112.5.
  const double scale = std::min((kWidth - 2 * kMargin) / std::max(1.0, maxX - minX),
                                (kHeight - 2 * kMargin - 30) / std::max(1.0, maxY - minY));
  // Centred in the area below the title and the legend.
  const double padX = (kWidth - 2 * kMargin - (maxX - minX) * scale) / 2;
  const double padY = (kHeight - 2 * kMargin - 30 - (maxY - minY) * scale) / 2;
  auto sx = [&](double x) { return kMargin + padX + (x - minX) * scale; };
  // SVG rows grow downward, so world y is flipped here.
  auto sy = [&](double y) { return kHeight - kMargin - padY - (y - minY) * scale; };

  std::ofstream file(path);
  file << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
       << kHeight << "\" viewBox=\"0 0 " << kWidth << " " << kHeight << "\">\n"
       << "<rect width=\"100%\" height=\"100%\" fill=\"#fafafa\"/>\n"
       << "<text x=\"" << kMargin << "\" y=\"20\" font-family=\"sans-serif\" font-size=\"14\">"
       << "Ground-truth paths over " << run.frames.size() << " frames (" << std::fixed
       << std::setprecision(1) << (run.frames.empty() ? 0.0 : run.frames.back().time)
       << " s)</text>\n";
  int index = 0;
  double legendX = kMargin;
  // The ego car's path last, on top of the others that share its lane.
  std::vector<const std::pair<const std::string, std::vector<Point2>>*> paths;
  for (const auto& entry : run.trajectories) {
    // Every trajectory id must have an entry in trajectoryTypes, because at() throws otherwise.
    // The bounds above counted all types, but only vehicles and pedestrians are drawn.
    const std::string& type = run.trajectoryTypes.at(entry.first);
    if (type == "vehicle" || type == "pedestrian") paths.push_back(&entry);
  }
  // stable_partition keeps the other paths in the map's id order and moves the ego car's path to
  // the end.
  std::stable_partition(paths.begin(), paths.end(),
                        [&](const auto* entry) { return entry->first != run.egoId; });
  for (const auto* drawn : paths) {
    const auto& entry = *drawn;
    const std::string& type = run.trajectoryTypes.at(entry.first);
    const bool ego = entry.first == run.egoId;
    // Pedestrians also advance index, even though their stroke is always grey and dashed.
    const char* colour = ego ? kPathColours[0] : kPathColours[1 + index++ % 6];
    file << "<polyline fill=\"none\" stroke=\"" << (type == "pedestrian" ? "#999999" : colour)
         << "\" stroke-width=\"" << (ego ? 3 : 1.5) << "\""
         << (type == "pedestrian" ? " stroke-dasharray=\"4 3\"" : "") << " points=\"";
    // Thins long paths. For example, 1000 points gives step 2 and 500 points drawn.
    const size_t step = std::max<size_t>(1, entry.second.size() / 400);
    for (size_t i = 0; i < entry.second.size(); i += step) {
      file << std::setprecision(1) << sx(entry.second[i].x) << "," << sy(entry.second[i].y) << " ";
    }
    file << "\"/>\n";
    // Each vehicle gets an end marker and a legend entry. Entries move 80 px to the right each
    // time and never wrap.
    if (type == "vehicle") {
      const Point2& last = entry.second.back();
      file << "<circle cx=\"" << sx(last.x) << "\" cy=\"" << sy(last.y) << "\" r=\"4\" fill=\""
           << colour << "\"/>\n"
           << "<text x=\"" << legendX << "\" y=\"42\" font-family=\"sans-serif\" font-size=\"12\" "
           << "fill=\"" << colour << "\">" << (ego ? "ego car" : carName(run, entry.first))
           << "</text>\n";
      legendX += 80;
    }
  }
  file << "</svg>\n";
  return finish(file, path);
}

// Mean and worst step time are reported in milliseconds with three decimals; with no frames the
// mean is 0.
bool writeSummaryJson(const std::string& path, const DemoRun& run) {
  double total = 0.0, worst = 0.0;
  for (const FrameRecord& frame : run.frames) {
    total += frame.stepSeconds;
    worst = std::max(worst, frame.stepSeconds);
  }
  const double mean = run.frames.empty() ? 0.0 : total / run.frames.size();
  // 24 bytes hold the sixteen digits plus the terminating NUL.
  char hash[24];
  // Fits: sixteen hexadecimal digits.
  static_cast<void>(
      std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(run.streamHash)));
  std::ofstream file(path);
  file << std::fixed << std::setprecision(3) << "{\n"
       << "  \"frames\": " << run.frames.size() << ",\n"
       << "  \"simulatedSeconds\": " << (run.frames.empty() ? 0.0 : run.frames.back().time) << ",\n"
       << "  \"wallSeconds\": " << run.wallSeconds << ",\n"
       << "  \"bytesReceived\": " << run.bytesReceived << ",\n"
       << "  \"meanStepMilliseconds\": " << mean * 1e3 << ",\n"
       << "  \"worstStepMilliseconds\": " << worst * 1e3 << ",\n"
       << "  \"sensors\": " << run.sensors.size() << ",\n"
       << "  \"streamHash\": \"" << hash << "\",\n"
       << "  \"result\": " << run.result << "\n"
       << "}\n";
  return finish(file, path);
}

}  // namespace Demo
}  // namespace Vantrel
