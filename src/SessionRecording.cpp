#include "SessionRecording.h"

#include <chrono>

#include "Diagnostics.h"
#include "ErrorCodes.pb.h"

#ifndef VANTREL_SDK_VERSION
#error "VANTREL_SDK_VERSION must be set by the build"
#endif

namespace Vantrel {
namespace SDK {
namespace detail {

namespace {

uint64_t wallClockNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

int SessionRecording::start(const std::string& path) {
  if (active()) return VANTREL_ERR_UNEXPECTED;
  auto recorder = std::make_unique<Record::SessionRecorder>();
  m_StartTime = wallClockNs();
  m_StartInstant = std::chrono::steady_clock::now();
  if (!recorder->open(path, Record::SessionInfo{VANTREL_SDK_VERSION, m_Connection, m_StartTime})) {
    Diagnostics::write(Diagnostics::kRecordingNotStarted, recorder->error());
    return VANTREL_ERR_BAD_PARAMS;
  }
  m_Recorder = std::move(recorder);
  m_Failed = false;
  return VANTREL_ERR_OK;
}

int SessionRecording::stop() {
  if (!active()) {
    const bool failed = m_Failed;
    m_Failed = false;
    return failed ? VANTREL_ERR_LOG_FAILED : VANTREL_ERR_UNEXPECTED;
  }
  const bool closed = m_Recorder->close();
  if (!closed) Diagnostics::write(Diagnostics::kRecordingStopped, m_Recorder->error());
  m_Recorder.reset();
  return closed ? VANTREL_ERR_OK : VANTREL_ERR_LOG_FAILED;
}

void SessionRecording::recordReceived(const LargeFieldSplitter& splitter, const unsigned char* kept,
                                      size_t size, uint32_t frameNumber,
                                      std::optional<double> simulationTime) {
  if (!active()) return;
  splitter.originalPieces(kept, size, m_FramePieces);
  record(Record::Direction::EngineToClient, frameNumber, simulationTime);
}

void SessionRecording::recordSent(const unsigned char* payload, size_t size, uint32_t frameNumber) {
  if (!active()) return;
  m_FramePieces.assign(1, FramePiece{payload, size});
  record(Record::Direction::ClientToEngine, frameNumber, std::nullopt);
}

// The wall clock at the start, then the monotonic clock's progress since: a clock step during the
// session cannot reorder the messages.
uint64_t SessionRecording::logTime() const {
  return m_StartTime + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now() - m_StartInstant)
                                                 .count());
}

void SessionRecording::record(Record::Direction direction, uint32_t frameNumber,
                              std::optional<double> simulationTime) {
  m_Pieces.clear();
  for (const FramePiece& piece : m_FramePieces) m_Pieces.push_back({piece.data, piece.size});
  if (m_Recorder->record(direction, logTime(), m_Pieces.data(), m_Pieces.size(), frameNumber,
                         simulationTime)) {
    return;
  }
  // The file keeps every frame written before the failure; closing it writes nothing more.
  Diagnostics::write(Diagnostics::kRecordingStopped, m_Recorder->error());
  m_Recorder->close();
  m_Recorder.reset();
  m_Failed = true;
}

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel
