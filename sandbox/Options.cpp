/*
 * Reads the engine's command line into EngineOptions. parseOptions walks the arguments once and
 * looks each name up first among the flags, which set a bool member through a pointer-to-member.
 * Then it looks among the value options, whose read functions check the following argument and
 * store it. readNumber, readCameraSize and readSeconds reject text that strtoull or strtod would
 * accept loosely, such as signs, spaces or trailing characters. usage builds the help text, with
 * the default port and the limits spliced in.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>

namespace Vantrel {
namespace Sandbox {

namespace {

// Largest width or height accepted by --camera, in pixels.
constexpr uint32_t kMaxCameraSide = 2048;

// A whole decimal number within [low, high], nothing before or after it.
bool readNumber(const std::string& text, unsigned long long low, unsigned long long high,
                unsigned long long& value) {
  // The first character must be a digit because strtoull also accepts leading spaces and a sign,
  // and it turns "-1" into a huge value instead of failing. Empty text is refused here because
  // strtoull would return 0 for it.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // errno is cleared so that an ERANGE from this call alone marks a number too large for unsigned
  // long long. *end must be the terminator, so "80x" and "8 0" fail. Example: "70000" against [0,
  // 65535] parses but fails the range test.
  errno = 0;
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

bool readCameraSize(const std::string& text, CameraSize& camera) {
  // Splits at the first 'x': "320x240" gives 320 and 240. "x240", "320x" and "320x240x2" fail
  // because one side is empty or holds more than digits. A side outside 1 to kMaxCameraSide also
  // fails, and camera is left untouched on any failure.
  const size_t x = text.find('x');
  unsigned long long width;
  unsigned long long height;
  if (x == std::string::npos || !readNumber(text.substr(0, x), 1, kMaxCameraSide, width) ||
      !readNumber(text.substr(x + 1), 1, kMaxCameraSide, height)) {
    return false;
  }
  camera.width = static_cast<uint32_t>(width);
  camera.height = static_cast<uint32_t>(height);
  return true;
}

// Seconds as digits with at most one decimal point (600, 0.5), within [low, high]; `low` itself
// only when `lowAllowed`.
bool readSeconds(const std::string& text, double low, bool lowAllowed, double high, double& value) {
  // Only digits and '.' pass this scan, so strtod never sees a sign, an exponent, a space, "inf"
  // or "nan", and it reads the whole text. "0.5", ".5" and "5." are accepted; "." (no digit) and
  // "1.2.3" (two points) are not.
  size_t digits = 0;
  size_t points = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return false;
    }
  }
  if (digits == 0 || points > 1) return false;
  value = std::strtod(text.c_str(), nullptr);
  // value is written before the range test, so on false the destination already holds the parsed
  // number. With low 0, --idle-timeout allows 0 through lowAllowed, while --send-timeout needs
  // more than 0. Both cap at kLongestTimeout, so "86400.5" fails.
  return (value > low || (lowAllowed && value == low)) && value <= high;
}

// One option that takes a value: its name and how it reads the value into the options.
struct ValueOption {
  const char* name;
  bool (*read)(const std::string& value, EngineOptions& options);
};

const ValueOption kValueOptions[] = {
    {"--port",
     [](const std::string& value, EngineOptions& options) {
       unsigned long long number = 0;
       // Checked as a number but stored as decimal text, so "080" becomes "80".
       if (!readNumber(value, 0, 65535, number)) return false;
       options.port = std::to_string(number);
       return true;
     }},
    {"--frames",
     [](const std::string& value, EngineOptions& options) {
       unsigned long long number = 0;
       // Limited to UINT32_MAX so that the cast to uint32_t cannot truncate.
       if (!readNumber(value, 0, UINT32_MAX, number)) return false;
       options.frameBudget = static_cast<uint32_t>(number);
       return true;
     }},
    {"--seed",
     [](const std::string& value, EngineOptions& options) {
       unsigned long long number = 0;
       if (!readNumber(value, 0, UINT32_MAX, number)) return false;
       options.seed = static_cast<uint32_t>(number);
       return true;
     }},
    {"--camera", [](const std::string& value,
                    EngineOptions& options) { return readCameraSize(value, options.camera); }},
    {"--max-clients",
     [](const std::string& value, EngineOptions& options) {
       unsigned long long number = 0;
       // At least one client and at most kMostClients; 0 is rejected here, unlike for --port and
       // --frames.
       if (!readNumber(value, 1, EngineOptions::kMostClients, number)) return false;
       options.maxClients = static_cast<uint32_t>(number);
       return true;
     }},
    {"--idle-timeout",
     [](const std::string& value, EngineOptions& options) {
       return readSeconds(value, 0, true, EngineOptions::kLongestTimeout, options.idleTimeout);
     }},
    {"--send-timeout",
     [](const std::string& value, EngineOptions& options) {
       return readSeconds(value, 0, false, EngineOptions::kLongestTimeout, options.sendTimeout);
     }},
};

// One option that takes no value: its name and the setting it turns on.
struct FlagOption {
  const char* name;
  // The bool member of EngineOptions that the flag sets; parseOptions applies it to whatever
  // options object it is given.
  bool EngineOptions::*setting;
};

const FlagOption kFlagOptions[] = {
    {"--end-with-stdin", &EngineOptions::endWithStandardInput},
    {"--sensor-noise", &EngineOptions::sensorNoise},
};

// Linear search by exact name; returns nullptr when the name is not a flag.
const FlagOption* findFlag(const std::string& name) {
  for (const FlagOption& flag : kFlagOptions) {
    if (name == flag.name) return &flag;
  }
  return nullptr;
}

const ValueOption* findOption(const std::string& name) {
  for (const ValueOption& option : kValueOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& arguments, EngineOptions& options,
                         std::string& error) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    // --help wins only once it is reached: an unknown or bad option earlier in the list returns
    // Error first.
    if (name == "--help" || name == "-h") return ParseResult::Help;
    if (const FlagOption* flag = findFlag(name)) {
      // Repeating a flag is harmless; no flag turns a setting off.
      options.*(flag->setting) = true;
      continue;
    }
    const ValueOption* option = findOption(name);
    if (option == nullptr) {
      error = "unknown option " + name;
      return ParseResult::Error;
    }
    // A value option given as the last argument has nothing to read.
    if (i + 1 == arguments.size()) {
      error = name + " needs a value";
      return ParseResult::Error;
    }
    // The next argument is taken as the value whatever it looks like, so "--port --frames" tries
    // "--frames" as the port and fails. A later repeat of the same option overwrites the earlier
    // value.
    const std::string& value = arguments[++i];
    if (!option->read(value, options)) {
      // Arguments before the bad one have already been applied, so after Error the options may be
      // partly changed.
      error.assign("bad value for ").append(name).append(": ").append(value);
      return ParseResult::Error;
    }
  }
  return ParseResult::Run;
}

std::string usage(const std::string& program) {
  // VANTREL_DEFAULT_ENGINE_PORT is pasted between adjacent string literals, so it must expand to a
  // string literal. The first + makes everything after it std::string concatenation, which the
  // to_string parts need.
  return "Usage: " + program +
         " [--port N] [--frames N] [--seed N] [--camera WxH]\n"
         "       [--max-clients N] [--idle-timeout S] [--send-timeout S] [--end-with-stdin]\n"
         "       [--sensor-noise]\n"
         "\n"
         "A driving-simulation engine for developing and testing clients of the Vantrel SDK.\n"
         "It listens on 127.0.0.1 and serves several clients at once, each on a thread of its\n"
         "own; every client gets a fresh scene: a two-lane stadium track with the ego car\n"
         "(car 0), three more cars, two pedestrians and a traffic light. The first line on\n"
         "standard output is \"listening on 127.0.0.1:PORT\".\n"
         "\n"
         "  --port N          TCP port to listen on (default " VANTREL_DEFAULT_ENGINE_PORT
         "; 0 lets the system choose)\n"
         "  --frames N        end each run with endOfSimulation after N frames (default 0: no "
         "end)\n"
         "  --seed N          seed of the scene: the same seed and the same commands give the\n"
         "                    same bytes (default 1)\n"
         "  --camera WxH      size of the camera images, 1 to 2048 pixels a side (default "
         "320x240)\n"
         "  --max-clients N   clients served at once, 1 to " +
         std::to_string(EngineOptions::kMostClients) +
         " (default 16); one more is sent an\n"
         "                    ErrorMessage with errorCode VANTREL_ERR_CONNECTION_FAILED (-1000)\n"
         "                    and closed\n"
         "  --idle-timeout S  close a client that sends no whole message for S seconds\n"
         "                    (default 600; 0: never)\n"
         "  --send-timeout S  close a client that has not taken a message sent to it whole\n"
         "                    within S seconds, however it reads (default 10)\n"
         "  --end-with-stdin  stop serving when standard input ends, so that an engine started\n"
         "                    with a pipe there ends with the process that started it\n"
         "  --sensor-noise    add noise drawn from the seed to the GPS position (0.3 m) and lane\n"
         "                    offset (0.05 m) and to the lidar ranges (0.02 m), standard\n"
         "                    deviations; without it the sensors report the scene exactly\n"
         "  --help            show this text and exit\n"
         "\n"
         "A client's messages may be at most " +
         std::to_string(EngineOptions::kMaxMessageBytes) +
         " bytes long: a frame header that announces\n"
         "more closes the client at once, unread. Problems go to standard error, one line\n"
         "each; a line repeated is written once, then \"\u2026 repeated N times\".\n";
}

}  // namespace Sandbox
}  // namespace Vantrel
