// The sandbox engine's command line: every option read into its setting, the defaults where an
// option is not given, and the refusal of a value out of range or malformed, by its exact text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Options.h"

namespace {

using Vantrel::Sandbox::EngineOptions;
using Vantrel::Sandbox::ParseResult;

// What a command line is read into: the documented defaults, changed by `change`. Written out
// rather than taken from EngineOptions{}, so that a changed default shows.
EngineOptions read(const std::function<void(EngineOptions&)>& change = {}) {
  // Starts from a default-constructed EngineOptions and writes every field but `sensorNoise`,
  // whose expected value is therefore EngineOptions' own default.
  EngineOptions options;
  options.host = "127.0.0.1";
  options.port = "8052";
  options.frameBudget = 0;
  options.seed = 1;
  options.camera = {320, 240};
  options.maxClients = 16;
  options.idleTimeout = 600;
  options.sendTimeout = 10;
  options.endWithStandardInput = false;
  // An empty `change` leaves the defaults as they are.
  if (change) change(options);
  return options;
}

// Compares field by field with EXPECT_EQ, so a failure names the field that differs; the camera is
// compared through its width and height.
void expectSameOptions(const EngineOptions& actual, const EngineOptions& expected) {
  EXPECT_EQ(actual.host, expected.host);
  EXPECT_EQ(actual.port, expected.port);
  EXPECT_EQ(actual.frameBudget, expected.frameBudget);
  EXPECT_EQ(actual.seed, expected.seed);
  EXPECT_EQ(actual.camera.width, expected.camera.width);
  EXPECT_EQ(actual.camera.height, expected.camera.height);
  EXPECT_EQ(actual.maxClients, expected.maxClients);
  EXPECT_EQ(actual.idleTimeout, expected.idleTimeout);
  EXPECT_EQ(actual.sendTimeout, expected.sendTimeout);
  EXPECT_EQ(actual.endWithStandardInput, expected.endWithStandardInput);
  EXPECT_EQ(actual.sensorNoise, expected.sensorNoise);
}

TEST(SandboxOptions, ReadsTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    ParseResult result;
    std::string error;
    EngineOptions options;  // compared for Run only
  };
  // The ranges are these: port up to 65535, frames at least 0, max-clients 1 to 512, idle time-out
  // 0 to 86400 as a plain decimal (no exponent, one point at most), and a send time-out above 0.
  // The flags take no value, so "yes" after --end-with-stdin is read as an unknown option.
  const Case cases[] = {
      {{}, ParseResult::Run, "", read()},
      {{"--port", "0", "--frames", "500", "--seed", "9", "--camera", "64x48"},
       ParseResult::Run,
       "",
       read([](EngineOptions& o) {
         o.port = "0";
         o.frameBudget = 500;
         o.seed = 9;
         o.camera = {64, 48};
       })},
      {{"--max-clients", "4", "--idle-timeout", "0.5", "--send-timeout", "2.5"},
       ParseResult::Run,
       "",
       read([](EngineOptions& o) {
         o.maxClients = 4;
         o.idleTimeout = 0.5;
         o.sendTimeout = 2.5;
       })},
      {{"--idle-timeout", "0", "--max-clients", "512"},
       ParseResult::Run,
       "",
       read([](EngineOptions& o) {
         o.idleTimeout = 0;
         o.maxClients = 512;
       })},
      {{"--idle-timeout", "86400"}, ParseResult::Run, "", read([](EngineOptions& o) {
         o.idleTimeout = 86400;
       })},
      {{"--end-with-stdin", "--seed", "3"}, ParseResult::Run, "", read([](EngineOptions& o) {
         o.endWithStandardInput = true;
         o.seed = 3;
       })},
      {{"--end-with-stdin", "yes"}, ParseResult::Error, "unknown option yes", read()},
      {{"--sensor-noise", "--seed", "4"}, ParseResult::Run, "", read([](EngineOptions& o) {
         o.sensorNoise = true;
         o.seed = 4;
       })},
      {{"--help"}, ParseResult::Help, "", read()},
      {{"--port", "65536"}, ParseResult::Error, "bad value for --port: 65536", read()},
      {{"--camera", "64x"}, ParseResult::Error, "bad value for --camera: 64x", read()},
      {{"--frames", "-1"}, ParseResult::Error, "bad value for --frames: -1", read()},
      {{"--seed"}, ParseResult::Error, "--seed needs a value", read()},
      {{"--fast"}, ParseResult::Error, "unknown option --fast", read()},
      {{"--max-clients", "0"}, ParseResult::Error, "bad value for --max-clients: 0", read()},
      {{"--max-clients", "513"}, ParseResult::Error, "bad value for --max-clients: 513", read()},
      {{"--idle-timeout", "-1"}, ParseResult::Error, "bad value for --idle-timeout: -1", read()},
      {{"--idle-timeout", "1e3"}, ParseResult::Error, "bad value for --idle-timeout: 1e3", read()},
      {{"--idle-timeout", "1.2.3"},
       ParseResult::Error,
       "bad value for --idle-timeout: 1.2.3",
       read()},
      {{"--idle-timeout", "86401"},
       ParseResult::Error,
       "bad value for --idle-timeout: 86401",
       read()},
      {{"--send-timeout", "0"}, ParseResult::Error, "bad value for --send-timeout: 0", read()},
      {{"--send-timeout", "."}, ParseResult::Error, "bad value for --send-timeout: .", read()},
      {{"--max-clients"}, ParseResult::Error, "--max-clients needs a value", read()},
  };
  for (const Case& c : cases) {
    // Labels each case by its first and last argument, for example "--port 65536".
    SCOPED_TRACE(c.arguments.empty() ? "no arguments" : c.arguments[0] + " " + c.arguments.back());
    // Each case parses into fresh options and a fresh error string; a successful parse must leave
    // the error empty.
    EngineOptions options;
    std::string error;
    EXPECT_EQ(parseOptions(c.arguments, options, error), c.result);
    EXPECT_EQ(error, c.error);
    // For Help and Error the options are not checked, because the case's expected options are only
    // placeholders there.
    if (c.result == ParseResult::Run) expectSameOptions(options, c.options);
  }
}

}  // namespace
