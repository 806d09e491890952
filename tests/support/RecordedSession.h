// A small session as the proxy sees it, for the recording tests: the engine's version, a start, a
// few frames of camera, lidar and GPS data answering NextFrame commands with a car command in
// between, and the end of simulation. Each entry is one wire frame's payload. And the fixture of
// the tests that read it back from a file.
#ifndef VANTREL_TESTS_RECORDED_SESSION_H
#define VANTREL_TESTS_RECORDED_SESSION_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ClientToEngineMessage.pb.h"
#include "EngineToClientMessage.pb.h"
#include "SessionRecorder.h"
#include "TemporaryFiles.h"

namespace Vantrel {
namespace TestSupport {

struct SessionFrame {
  Record::Direction direction;
  uint64_t time;  // ns
  std::string payload;
  uint32_t frameNumber;
  std::optional<double> simulationTime;
};

constexpr unsigned int kSessionCameraId = 3;
constexpr unsigned int kSessionLidarId = 4;
constexpr unsigned int kSessionCameraWidth = 32;
constexpr unsigned int kSessionCameraHeight = 24;
constexpr unsigned int kSessionLidarPoints = 50;

inline std::vector<SessionFrame> recordedSession(int frames) {
  using namespace SDK;
  using Record::Direction;
  std::vector<SessionFrame> session;
  uint64_t time = 1700000000000000000ull;
  auto client = [&](const ClientToEngineMessage& message, uint32_t frame) {
    time += 1000000;
    session.push_back({Direction::ClientToEngine, time, message.SerializeAsString(), frame, {}});
  };
  auto engine = [&](const EngineToClientMessage& message) {
    time += 2000000;
    session.push_back({Direction::EngineToClient, time, message.SerializeAsString(),
                       message.framenumber(), message.simulationtimeinsec()});
  };

  ClientToEngineMessage version;
  version.mutable_query()->mutable_engineversionquery();
  client(version, 0);
  EngineToClientMessage versionReport;
  versionReport.mutable_queryreport()->mutable_engineversionreport()->set_version("1.2.3");
  engine(versionReport);
  ClientToEngineMessage start;
  start.mutable_command()->mutable_simulationcommand()->mutable_startsimulation()->set_isblocking(
      true);
  client(start, 0);
  EngineToClientMessage acknowledgement;
  acknowledgement.mutable_errormessage();
  engine(acknowledgement);

  for (int frame = 1; frame <= frames; ++frame) {
    ClientToEngineMessage next;
    next.mutable_command()->mutable_simulationcommand()->mutable_nextframe();
    client(next, frame - 1);
    EngineToClientMessage data;
    data.set_framenumber(frame);
    data.set_simulationtimeinsec(0.05f * frame);
    SensorOutput* camera = data.mutable_registerreport()->add_sensorsoutput();
    camera->set_outputsensorid(kSessionCameraId);
    camera->set_outputframenum(frame);
    RGBCameraOutput* image = camera->mutable_rgbcameraoutput();
    image->set_width(kSessionCameraWidth);
    image->set_height(kSessionCameraHeight);
    std::string pixels(kSessionCameraWidth * kSessionCameraHeight * 4, '\0');
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7 + frame);
    image->set_pixels(pixels);
    SensorOutput* lidar = data.mutable_registerreport()->add_sensorsoutput();
    lidar->set_outputsensorid(kSessionLidarId);
    lidar->set_outputframenum(frame);
    std::string points;
    for (unsigned int p = 0; p < kSessionLidarPoints; ++p) {
      const float xyz[3] = {1.0f * p, 0.5f * frame, -1.0f};
      points.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
    }
    lidar->mutable_lidaroutput()->set_points(points);
    engine(data);
    if (frame % 2 == 0) {
      ClientToEngineMessage drive;
      CarCommand* car = drive.mutable_command()->mutable_carcommand();
      car->set_id(1);
      car->mutable_drivingcommand();
      client(drive, frame);
    }
  }
  EngineToClientMessage end;
  end.set_framenumber(frames);
  end.set_simulationtimeinsec(0.05f * frames);
  end.mutable_endofsimulation();
  engine(end);
  return session;
}

/// Every message in a chunk of its own, so that a cut between any two messages keeps the first.
constexpr Record::ChunkLimits kChunkPerMessage{size_t{1} << 20, 1000000000, 0};

/// Records `session` to `path`, each payload handed over in three pieces where it is long enough.
inline bool recordSession(const std::string& path, const std::vector<SessionFrame>& session,
                          std::string& error, Record::ChunkLimits limits = kChunkPerMessage) {
  Record::SessionRecorder recorder(limits);
  bool ok = recorder.open(path, {"9.8.7", "127.0.0.1:8888", 1700000000000000000ull});
  for (const SessionFrame& frame : session) {
    if (!ok) break;
    const std::string& payload = frame.payload;
    const size_t third = payload.size() / 3;
    const Record::Piece pieces[] = {{payload.data(), third},
                                    {payload.data() + third, third},
                                    {payload.data() + 2 * third, payload.size() - 2 * third}};
    ok = recorder.record(frame.direction, frame.time, pieces, 3, frame.frameNumber,
                         frame.simulationTime);
  }
  ok = ok && recorder.close();
  error = recorder.error();
  return ok;
}

// A test with the small session of six frames recorded to a file of its own, removed afterwards.
class RecordedSessionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    session = recordedSession(6);
    path = temporaryPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string error;
    ASSERT_TRUE(recordSession(path, session, error)) << error;
  }
  void TearDown() override { std::remove(path.c_str()); }

  std::vector<SessionFrame> session;
  std::string path;
};

}  // namespace TestSupport
}  // namespace Vantrel

#endif
