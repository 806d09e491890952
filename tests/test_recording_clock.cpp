// Recording while the system clock steps back: the library's log times come from a monotonic
// clock anchored at the recording's start, so they only go forward. This program stands in for
// the system clock (CLOCK_REALTIME) with one that the test can step; every other clock is the
// system's.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "McapReader.h"
#include "SensorSession.h"
#include "VantrelSim.h"

namespace {

std::atomic<int64_t> g_WallClockShiftSeconds{0};

}  // namespace

// Found before the C library's by the library and the C++ runtime, as this program defines it.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
  const long result = ::syscall(SYS_clock_gettime, clock, time);
  if (result == 0 && clock == CLOCK_REALTIME) time->tv_sec += g_WallClockShiftSeconds.load();
  return static_cast<int>(result);
}

namespace Vantrel {
namespace Testing {

using namespace TestSupport;
namespace {

TEST(RecordingClock, LogTimesGoForwardWhenTheSystemClockStepsBack) {
  const std::string path =
      ::testing::TempDir() + "clock-step-" + std::to_string(::getpid()) + ".mcap";
  SensorSession session;
  ASSERT_EQ(session.sim.startRecording(path), SDK::VANTREL_ERR_OK);
  ASSERT_EQ(session.sim.start(SDK::Blocking), SDK::VANTREL_ERR_OK);
  ASSERT_EQ(session.advanceWith(sensorData(1, {})), SDK::VANTREL_ERR_OK);
  g_WallClockShiftSeconds = -3600;
  ASSERT_EQ(session.advanceWith(sensorData(2, {})), SDK::VANTREL_ERR_OK);
  g_WallClockShiftSeconds = 0;
  ASSERT_EQ(session.sim.stopRecording(), SDK::VANTREL_ERR_OK);

  Record::McapReader reader;
  ASSERT_TRUE(reader.open(path)) << reader.error();
  std::vector<uint64_t> times;
  Record::McapMessage message;
  while (reader.next(message) == Record::McapReader::Result::Message) {
    times.push_back(message.logTime);
  }
  EXPECT_EQ(reader.problem(), Record::McapReader::Problem::None) << reader.error();
  ASSERT_EQ(reader.metadata().size(), 1u);
  const uint64_t start = std::stoull(reader.metadata()[0].entries.at("start_time_ns"));
  ASSERT_GE(times.size(), 6u);
  EXPECT_GE(times.front(), start);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i], times[i - 1]) << "message " << i;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace Testing
}  // namespace Vantrel
