// vantrel-recording: a look inside a recorded session.
//   info FILE        frames, duration, the session's metadata, sensors with kinds and sizes,
//   commands, and every channel's topic with its schema and message count
//   export FILE DIR  camera frames as PNG and lidar sweeps as PLY point files into DIR (made
//   when missing), with a progress bar on a terminal; a file that cannot be written is
//   counted apart and makes the exit status 1
//   view FILE OUT    the recording for robotics viewers: the raw channels and beside them the
//                    sensors in the published visual schemas (see ViewConverter.h)
// A recording cut off by a crash is read up to its last complete chunk, with a warning; a file
// corrupt or holding chunks it cannot read (compressed) is shown up to there, with the reader's
// report, a note that says which and exit status 1; a foreign file gives the report alone.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "ClientToEngineMessage.pb.h"
#include "EngineToClientMessage.pb.h"
#include "McapReader.h"
#include "MessageKind.h"
#include "PngFile.h"
#include "SessionRecorder.h"
#include "VantrelPayloadLayouts.h"
#include "ViewConverter.h"

namespace {

using namespace Vantrel;
using Record::Direction;
using Record::kindOf;
using Record::McapMessage;
using Record::McapReader;

// A channel as info lists it: its schema's name and its message count, by topic.
using Topics = std::map<std::string, std::pair<std::string, uint64_t>>;

// Walks the recording's messages; returns false when the file could not be read to its end (after
// the messages before the damage), with the reader's report on standard error. Counts every
// channel's messages into `topics` where given.
bool walk(const std::string& path,
          const std::function<void(Direction, const McapMessage&, McapReader&)>& visit,
          Topics* topics = nullptr) {
  McapReader reader;
  McapMessage message;
  McapReader::Result result = McapReader::Result::Error;
  if (reader.open(path)) {
    while ((result = reader.next(message)) == McapReader::Result::Message) {
      const Record::McapChannel& channel = reader.channels().at(message.channelId);
      if (topics) {
        const auto schema = reader.schemas().find(channel.schemaId);
        auto& [name, count] = (*topics)[channel.topic];
        if (schema != reader.schemas().end()) name = schema->second.name;
        ++count;
      }
      const auto direction = Record::directionOfTopic(channel.topic);
      if (direction) visit(*direction, message, reader);
    }
  }
  if (result == McapReader::Result::End) return true;
  std::cerr << "vantrel-recording: " << reader.error() << std::endl;
  // What the messages read stand for, by how the file ends; only a cut is a normal end.
  struct Ending {
    McapReader::Problem problem;
    const char* note;
    bool whole;
  };
  static const Ending kEndings[] = {
      {McapReader::Problem::Truncated, "what follows is the part before the cut", true},
      {McapReader::Problem::Corrupt, "what follows is the part before the damage", false},
      {McapReader::Problem::Unsupported,
       "what follows is the part before the first chunk it cannot read", false},
  };
  for (const Ending& ending : kEndings) {
    if (ending.problem != reader.problem()) continue;
    std::cerr << "vantrel-recording: " << ending.note << std::endl;
    return ending.whole;
  }
  return false;
}

struct SensorSummary {
  std::string kind;
  std::string size;  // of its last output: "640x480" or "1000 points"
  uint64_t outputs = 0;
  uint64_t bytes = 0;
};

std::string sizeOf(const SDK::SensorOutput& output) {
  const auto* descriptor = output.GetDescriptor();
  const auto* field = output.GetReflection()->GetOneofFieldDescriptor(
      output, descriptor->FindOneofByName("SensorType"));
  if (!field) return "";
  const auto& typed = output.GetReflection()->GetMessage(output, field);
  const auto* width = typed.GetDescriptor()->FindFieldByName("width");
  const auto* height = typed.GetDescriptor()->FindFieldByName("height");
  if (width && height) {
    return std::to_string(typed.GetReflection()->GetUInt32(typed, width)) + "x" +
           std::to_string(typed.GetReflection()->GetUInt32(typed, height));
  }
  if (output.has_lidaroutput()) {
    return std::to_string(output.lidaroutput().points().size() / 12) + " points";
  }
  return std::to_string(typed.ByteSizeLong()) + " bytes";
}

int info(const std::string& path) {
  uint64_t counts[3] = {0, 0, 0};
  uint64_t firstTime = 0, lastTime = 0;
  uint32_t lastFrame = 0;
  float lastSimulationTime = 0;
  uint64_t frames = 0;
  std::map<unsigned int, SensorSummary> sensors;
  std::map<std::string, uint64_t> commands;
  std::map<std::string, uint64_t> reports;
  std::vector<Record::McapMetadata> metadata;
  Topics topics;
  const bool whole = walk(
      path,
      [&](Direction direction, const McapMessage& message, McapReader& reader) {
        metadata = reader.metadata();
        // The earliest and latest, not the first and last: times that went backwards in an
        // older recording give a duration, never an underflow.
        if (counts[1] + counts[2] == 0 || message.logTime < firstTime) firstTime = message.logTime;
        if (counts[1] + counts[2] == 0 || message.logTime > lastTime) lastTime = message.logTime;
        ++counts[static_cast<int>(direction)];
        if (direction == Direction::ClientToEngine) {
          SDK::ClientToEngineMessage command;
          ++commands[command.ParseFromArray(message.data, int(message.size)) ? kindOf(command)
                                                                             : "(undecodable)"];
          return;
        }
        SDK::EngineToClientMessage report;
        if (!report.ParseFromArray(message.data, int(message.size))) {
          ++reports["(undecodable)"];
          return;
        }
        ++reports[kindOf(report)];
        lastFrame = std::max(lastFrame, report.framenumber());
        lastSimulationTime = std::max(lastSimulationTime, report.simulationtimeinsec());
        if (!report.has_registerreport()) return;
        ++frames;
        for (const SDK::SensorOutput& output : report.registerreport().sensorsoutput()) {
          SensorSummary& sensor = sensors[output.outputsensorid()];
          sensor.kind = kindOf(output);
          sensor.size = sizeOf(output);
          ++sensor.outputs;
          sensor.bytes += output.ByteSizeLong();
        }
      },
      &topics);
  std::printf("recording        %s\n", path.c_str());
  for (const auto& record : metadata) {
    for (const auto& [key, value] : record.entries) {
      std::printf("%-16s %s\n", key.c_str(), value.c_str());
    }
  }
  std::printf("messages         %llu from the engine, %llu to it\n", (unsigned long long)counts[1],
              (unsigned long long)counts[2]);
  std::printf("frames           %llu with sensor data, last frame number %u\n",
              (unsigned long long)frames, lastFrame);
  std::printf("duration         %.3f s recorded, %.3f s simulated\n", (lastTime - firstTime) / 1e9,
              lastSimulationTime);
  std::printf("sensors\n");
  for (const auto& [id, sensor] : sensors) {
    std::printf("  %-4u %-32s %-14s %8llu outputs %12llu bytes\n", id, sensor.kind.c_str(),
                sensor.size.c_str(), (unsigned long long)sensor.outputs,
                (unsigned long long)sensor.bytes);
  }
  std::printf("commands\n");
  for (const auto& [kind, count] : commands) {
    std::printf("  %-50s %8llu\n", kind.c_str(), (unsigned long long)count);
  }
  std::printf("engine messages\n");
  for (const auto& [kind, count] : reports) {
    std::printf("  %-50s %8llu\n", kind.c_str(), (unsigned long long)count);
  }
  std::printf("topics\n");
  for (const auto& [topic, channel] : topics) {
    std::printf("  %-40s %-42s %8llu\n", topic.c_str(), channel.first.c_str(),
                (unsigned long long)channel.second);
  }
  return whole ? 0 : 1;
}

bool writePng(const std::string& path, unsigned int width, unsigned int height,
              const std::string& pixels) {
  namespace Layouts = SDK::PayloadLayouts;
  // The RGB camera's 8-bit layouts with three or four channels; the PNG writer refuses any other.
  Layouts::PixelLayout layout{};
  const bool known = Layouts::pixelLayoutOf(SDK::SensorOutput::kRgbCameraOutput, pixels.size(),
                                            width, height, layout);
  const int channels = known && layout.encoding != nullptr ? static_cast<int>(layout.channels) : 0;
  const std::string failure = Png::writePng(path, width, height, channels, pixels);
  if (failure.empty()) return true;
  std::cerr << "vantrel-recording: " << failure << std::endl;
  return false;
}

// Binary little-endian PLY: a float per field of each point, in the lidar's frame, as the engine
// sends them.
bool writePly(const std::string& path, const std::string& points) {
  namespace Layouts = SDK::PayloadLayouts;
  static_assert(Layouts::kLidarPointElement == Layouts::Element::Float32,
                "the PLY's properties are declared float");
  const uint64_t count = Layouts::lidarPointsIn(points.size());
  std::ofstream file(path, std::ios::binary);
  file << "ply\nformat binary_little_endian 1.0\nelement vertex " << count << "\n";
  for (const Layouts::PointField& field : Layouts::kLidarPointFields)
    file << "property float " << field.name << "\n";
  file << "end_header\n";
  file.write(points.data(), static_cast<std::streamsize>(count * Layouts::kLidarPointStride));
  file.close();
  if (file) return true;
  std::cerr << "vantrel-recording: cannot write " << path << std::endl;
  return false;
}

void showProgress(uint64_t done, uint64_t total, uint64_t files) {
  constexpr int kWidth = 40;
  const int filled = total ? static_cast<int>(kWidth * done / total) : kWidth;
  // A progress bar that the terminal does not take is no failure of the export.
  static_cast<void>(
      std::fprintf(stderr, "\r[%s%s] %3d%%  %llu files", std::string(filled, '#').c_str(),
                   std::string(kWidth - filled, ' ').c_str(),
                   total ? static_cast<int>(100 * done / total) : 100, (unsigned long long)files));
}

int exportTo(const std::string& path, const std::string& directory) {
  // The directory is made as needed, as a writer of files into it is expected to.
  std::error_code made;
  std::filesystem::create_directories(directory, made);
  if (made) {
    std::cerr << "vantrel-recording: cannot make the directory " << directory << ": "
              << made.message() << std::endl;
    return 1;
  }
  const bool bar = ::isatty(STDERR_FILENO);
  uint64_t files = 0;
  uint64_t failed = 0;
  const bool whole = walk(path, [&](Direction direction, const McapMessage& message,
                                    McapReader& reader) {
    if (bar) showProgress(reader.position(), reader.size(), files);
    SDK::EngineToClientMessage report;
    if (direction != Direction::EngineToClient ||
        !report.ParseFromArray(message.data, int(message.size)) || !report.has_registerreport()) {
      return;
    }
    for (const SDK::SensorOutput& output : report.registerreport().sensorsoutput()) {
      const std::string stem = directory + "/" + std::to_string(output.outputsensorid()) + "-" +
                               std::to_string(report.framenumber());
      bool written = false;
      if (output.has_rgbcameraoutput()) {
        const auto& camera = output.rgbcameraoutput();
        written = writePng(stem + "-camera.png", camera.width(), camera.height(), camera.pixels());
      } else if (output.has_lidaroutput()) {
        written = writePly(stem + "-lidar.ply", output.lidaroutput().points());
      } else {
        continue;
      }
      // Only what reached its file counts as written.
      ++(written ? files : failed);
    }
  });
  if (bar) {
    showProgress(1, 1, files);
    static_cast<void>(std::fprintf(stderr, "\n"));
  }
  std::printf("%llu files written to %s\n", (unsigned long long)files, directory.c_str());
  if (failed > 0) {
    std::printf("%llu files could not be written\n", (unsigned long long)failed);
  }
  return whole && failed == 0 ? 0 : 1;
}

int view(const std::string& path, const std::string& out) {
  Record::ViewResult result;
  if (!Record::convertForViewers(path, out, result)) {
    std::cerr << "vantrel-recording: " << result.error << std::endl;
    return 1;
  }
  // A cut is a normal end of a recording; damage is told as export and info tell it.
  const bool whole = result.inputProblem == McapReader::Problem::None ||
                     result.inputProblem == McapReader::Problem::Truncated;
  if (result.inputProblem != McapReader::Problem::None) {
    std::cerr << "vantrel-recording: " << result.error << "\nvantrel-recording: " << out
              << " holds the part before it" << std::endl;
  }
  if (result.imagesLeftOut > 0) {
    std::cerr << "vantrel-recording: " << result.imagesLeftOut
              << " camera images whose size is not their width x height in a known encoding are "
                 "on the raw channel only"
              << std::endl;
  }
  uint64_t drawn = 0;
  for (const auto& [topic, count] : result.messagesPerTopic) {
    std::printf("  %-40s %8llu\n", topic.c_str(), (unsigned long long)count);
    drawn += count;
  }
  std::printf("%llu messages for viewers on %zu channels and %llu raw messages written to %s\n",
              (unsigned long long)drawn, result.messagesPerTopic.size(),
              (unsigned long long)result.rawMessages, out.c_str());
  return whole ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "info" && argc == 3) return info(argv[2]);
  if (command == "export" && argc == 4) return exportTo(argv[2], argv[3]);
  if (command == "view" && argc == 4) return view(argv[2], argv[3]);
  std::cerr << "usage: vantrel-recording info FILE\n"
               "       vantrel-recording export FILE DIR\n"
               "       vantrel-recording view FILE OUT\n";
  return 2;
}
