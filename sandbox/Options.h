// The sandbox engine's settings and its command line.
#ifndef VANTREL_SANDBOX_OPTIONS_H
#define VANTREL_SANDBOX_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "EngineFrames.h"
#include "Sensors.h"
#include "VantrelDefaults.h"

namespace Vantrel {
namespace Sandbox {

struct EngineOptions {
  // The largest message a client may send, in bytes after the frame header.
  static constexpr uint64_t kMaxMessageBytes = Engine::kLargestClientMessage;
  static constexpr uint32_t kMostClients = 512;     // beyond it descriptors would run short
  static constexpr double kLongestTimeout = 86400;  // a day, in seconds

  std::string host = "127.0.0.1";
  std::string port = VANTREL_DEFAULT_ENGINE_PORT;  // "0": a free port chosen by the system
  uint32_t frameBudget = 0;                        // frames after which the run ends; 0: no budget
  uint32_t seed = 1;
  CameraSize camera;
  uint32_t maxClients = 16;  // clients served at once; one more is refused
  double idleTimeout = 600;  // seconds without a whole message before a client is closed; 0: none
  double sendTimeout = 10;   // seconds to send a message whole before the client is closed
  // Stop serving once standard input ends: the process that started the engine holds its other
  // end, so the engine does not outlive that process however it ends.
  bool endWithStandardInput = false;
  // Seeded noise on the GPS's position and lane offset and on the lidar's ranges (Sensors.h); off,
  // the sensors report the scene exactly.
  bool sensorNoise = false;
};

enum class ParseResult { Run, Help, Error };

// Reads the arguments after the program name. On Error, `error` says what is wrong.
ParseResult parseOptions(const std::vector<std::string>& arguments, EngineOptions& options,
                         std::string& error);
std::string usage(const std::string& program);

}  // namespace Sandbox
}  // namespace Vantrel

#endif
