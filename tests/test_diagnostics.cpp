// The diagnostic seam itself: without a sink the library writes the same bytes to the same stream
// as it always did; an installed sink receives level, tag and text instead; an empty sink brings
// the streams back; and sinks may be swapped while proxies on other threads write. Run under
// ThreadSanitizer (scripts/tsan.sh) the last test shows that the swap is synchronised.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "TestEngine.h"
#include "VantrelDiagnostics.h"
#include "VantrelSim.h"
#include "VantrelSocket.h"

using namespace Vantrel::SDK;
using namespace Vantrel::Testing;
using namespace Vantrel::TestSupport;

namespace {

struct Written {
  std::string standardError;
  std::string standardOutput;
};

Written writtenBy(const std::function<void()>& action) {
  Written written;
  written.standardError = descriptorOutputOf(
      STDERR_FILENO, [&] { written.standardOutput = descriptorOutputOf(STDOUT_FILENO, action); });
  return written;
}

// An unconnected proxy refusing a connection string without a blank.
int refuseConnectionString() {
  VantrelSim sim;
  return sim.connectToEngine("127.0.0.1:8052");
}

int refuseNullData() {
  VantrelSocket socket;
  int count = 0;
  return socket.arrangeData(nullptr, 4, count);
}

int receiveEndOfSimulation() {
  TestEngine engine;
  VantrelSim sim;
  if (sim.connectToEngine(engine.connectionString()) != VANTREL_ERR_OK) return 1;
  engine.awaitFrames(1).send(endOfSimulation("scene over"));
  if (sim.log(0, "wake") != VANTREL_ERR_OK) return 1;
  return sim.waitForErrorMessage(10);
}

// What a library built beside the SDK (the live view) writes through the same seam.
int writeBesideTheLibrary() {
  writeDiagnostic(DiagnosticLevel::Warning, "live-view", "viewer closed: 127.0.0.1:5000: why");
  return VANTREL_ERR_OK;
}

struct SeamCase {
  const char* name;
  std::function<int()> operation;
  int result;
  Diagnostic diagnostic;      // what a sink receives
  std::string standardError;  // what the default writes instead
  std::string standardOutput;
};

const std::vector<SeamCase>& seamCases() {
  static const std::vector<SeamCase> cases = {
      {"no line end",
       refuseConnectionString,
       VANTREL_ERR_CONNECTION_FAILED,
       {kError, "connection", "invalid connection string"},
       "invalid connection string",
       ""},
      {"a line on standard error",
       refuseNullData,
       VANTREL_ERR_BAD_PARAMS,
       {kError, "framing", "invalid input pNewData=nullptr at VantrelSocket::arrangeData"},
       "invalid input pNewData=nullptr at VantrelSocket::arrangeData\n",
       ""},
      {"a library beside the SDK",
       writeBesideTheLibrary,
       VANTREL_ERR_OK,
       {kWarning, "live-view", "viewer closed: 127.0.0.1:5000: why"},
       "viewer closed: 127.0.0.1:5000: why\n",
       ""},
      {"a line on standard output",
       receiveEndOfSimulation,
       VANTREL_ERR_DISCONNECTED,
       {kNotice, "receive", "Simulation Ended, Reason: scene over"},
       "",
       "Simulation Ended, Reason: scene over\n"},
  };
  return cases;
}

TEST(DiagnosticSink, DefaultWritesTheSameBytesToTheSameStream) {
  for (const SeamCase& c : seamCases()) {
    SCOPED_TRACE(c.name);
    int result = 0;
    const Written written = writtenBy([&] { result = c.operation(); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(written.standardError, c.standardError);
    EXPECT_EQ(written.standardOutput, c.standardOutput);
  }
}

TEST(DiagnosticSink, AnInstalledSinkTakesEverythingAndAnEmptyOneRestoresTheStreams) {
  for (const SeamCase& c : seamCases()) {
    SCOPED_TRACE(c.name);
    int result = 0;
    Diagnostics received;
    const Written written =
        writtenBy([&] { received = diagnosticsOf([&] { result = c.operation(); }); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(received, Diagnostics{c.diagnostic});
    EXPECT_EQ(written.standardError, "");
    EXPECT_EQ(written.standardOutput, "");

    // diagnosticsOf installed an empty sink on leaving: the streams have the bytes again.
    const Written restored = writtenBy([&] { result = c.operation(); });
    EXPECT_EQ(restored.standardError, c.standardError);
    EXPECT_EQ(restored.standardOutput, c.standardOutput);
  }
}

TEST(DiagnosticSink, AnExceptionFromTheSinkGoesNoFurther) {
  int calls = 0;
  setDiagnosticSink([&](DiagnosticLevel, const char*, const std::string&) {
    ++calls;
    throw std::runtime_error("sink failed");
  });
  int result = 0;
  EXPECT_NO_THROW(result = refuseNullData());
  setDiagnosticSink(nullptr);
  EXPECT_EQ(result, VANTREL_ERR_BAD_PARAMS);
  EXPECT_EQ(calls, 1);
}

// Proxies on two threads write while the main thread swaps between two counting sinks and the
// streams. Every diagnostic arrives whole at exactly one of the three.
TEST(DiagnosticSink, SwappedWhileProxiesOnOtherThreadsWrite) {
  constexpr int kWritesPerThread = 2000;
  constexpr int kThreads = 2;
  std::atomic<int> toFirst{0};
  std::atomic<int> toSecond{0};
  std::atomic<bool> wrongText{false};
  const auto counting = [&wrongText](std::atomic<int>& count) {
    return [&count, &wrongText](DiagnosticLevel level, const char* tag, const std::string& text) {
      if (level != kError || std::string(tag) != "connection" ||
          text != "invalid connection string") {
        wrongText = true;
      }
      ++count;
    };
  };
  const DiagnosticSink sinks[] = {counting(toFirst), counting(toSecond), nullptr};

  std::atomic<int> running{kThreads};
  const std::string standardError = descriptorOutputOf(STDERR_FILENO, [&] {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&] {
        VantrelSim sim;
        for (int i = 0; i < kWritesPerThread; ++i) sim.connectToEngine("no-blank");
        --running;
      });
    }
    for (size_t swaps = 0; running > 0; ++swaps) setDiagnosticSink(sinks[swaps % 3]);
    for (std::thread& writer : writers) writer.join();
    setDiagnosticSink(nullptr);
  });

  const std::string text = "invalid connection string";
  int toStream = 0;
  for (size_t at = standardError.find(text); at != std::string::npos;
       at = standardError.find(text, at + text.size())) {
    ++toStream;
  }
  EXPECT_EQ(standardError.size(), toStream * text.size()) << "only whole texts on the stream";
  EXPECT_FALSE(wrongText);
  EXPECT_EQ(toFirst + toSecond + toStream, kThreads * kWritesPerThread);
}

}  // namespace
