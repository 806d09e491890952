#include "SessionRecording.h"

#include <signal.h>

#include <system_error>
#include <utility>

#include "Diagnostics.h"
#include "ErrorCodes.pb.h"

#ifndef VANTREL_SDK_VERSION
#error "VANTREL_SDK_VERSION must be set by the build"
#endif

namespace Vantrel {
namespace SDK {
namespace detail {

namespace {

// Pieces of at least this size that lie outside the kept bytes are payload storage, referred to
// rather than copied (smaller ones, such as the length varints the splitter rewrote, are copied).
constexpr size_t kHeldFrom = 4096;
// A quiet writer writes the shared chunk after this long, so that a crash loses little.
constexpr std::chrono::seconds kQuietFlush{1};

uint64_t wallClockNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

SessionRecording::~SessionRecording() {
  if (active()) finish();
}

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
  m_Ending = false;
  m_WriteFailed = false;
  m_Pool->setHolder(this);
  // The writer takes no signal; they stay with the client's threads. SIGXFSZ blocked there makes
  // a write beyond the file-size limit fail with EFBIG.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  std::string failure;
  try {
    m_Writer = std::thread(&SessionRecording::writeFrames, this);
  } catch (const std::system_error& error) {
    failure = error.what();
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (!failure.empty()) {
    m_Pool->setHolder(nullptr);
    m_Recorder->close();
    m_Recorder.reset();
    Diagnostics::write(Diagnostics::kRecordingNotStarted, "cannot start its writer: " + failure);
    return VANTREL_ERR_BAD_PARAMS;
  }
  return VANTREL_ERR_OK;
}

int SessionRecording::stop() {
  if (!active()) {
    const bool failed = m_Failed;
    m_Failed = false;
    return failed ? VANTREL_ERR_LOG_FAILED : VANTREL_ERR_UNEXPECTED;
  }
  return finish() ? VANTREL_ERR_OK : VANTREL_ERR_LOG_FAILED;
}

bool SessionRecording::finish() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Ending = true;
  }
  m_Queued.notify_all();
  if (m_Writer.joinable()) m_Writer.join();
  m_Pool->setHolder(nullptr);  // every frame written, nothing held any more
  // After a failed write, closing ends the file at its last whole chunk, with its summary.
  const bool closed = m_Recorder->close() && !m_WriteFailed.load();
  if (!closed) Diagnostics::write(Diagnostics::kRecordingStopped, m_Recorder->error());
  m_Recorder.reset();
  m_Ending = false;
  m_WriteFailed = false;
  return closed;
}

int SessionRecording::flush() {
  if (!active()) return VANTREL_ERR_UNEXPECTED;
  {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_FlushWanted = true;
    m_Queued.notify_one();
    m_Room.wait(lock, [this] { return !m_FlushWanted; });
  }
  if (!m_WriteFailed.load()) return VANTREL_ERR_OK;
  m_Failed = !finish();
  return VANTREL_ERR_LOG_FAILED;
}

// The wall clock at the start, then the monotonic clock's progress since: a clock step during the
// session cannot reorder the messages.
uint64_t SessionRecording::logTime() const {
  return m_StartTime + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now() - m_StartInstant)
                                                 .count());
}

void SessionRecording::recordReceived(const LargeFieldSplitter& splitter, const unsigned char* kept,
                                      size_t size, uint32_t frameNumber,
                                      std::optional<double> simulationTime) {
  if (!active()) return;
  if (m_WriteFailed.load()) {
    m_Failed = !finish();
    return;
  }
  splitter.originalPieces(kept, size, m_FramePieces);
  QueuedFrame frame{Record::Direction::EngineToClient,
                    logTime(),
                    frameNumber,
                    simulationTime,
                    {},
                    {},
                    splitter.threshold()};
  const auto isPayload = [&](const FramePiece& piece) {
    const auto* data = static_cast<const unsigned char*>(piece.data);
    return piece.size >= kHeldFrom && (data < kept || data >= kept + size);
  };
  size_t copied = 0;
  for (const FramePiece& piece : m_FramePieces) copied += isPayload(piece) ? 0 : piece.size;
  frame.copied.reserve(copied);
  {
    std::lock_guard<std::mutex> lock(m_HeldMutex);
    for (const FramePiece& piece : m_FramePieces) {
      if (isPayload(piece)) {
        ++m_Held[piece.data].readers;
        frame.parts.push_back({piece.data, 0, piece.size});
        continue;
      }
      const auto* bytes = static_cast<const char*>(piece.data);
      frame.parts.push_back({nullptr, frame.copied.size(), piece.size});
      frame.copied.insert(frame.copied.end(), bytes, bytes + piece.size);
    }
  }
  enqueue(std::move(frame));
}

void SessionRecording::recordSent(const unsigned char* payload, size_t size, uint32_t frameNumber) {
  if (!active()) return;
  if (m_WriteFailed.load()) {
    m_Failed = !finish();
    return;
  }
  QueuedFrame frame{Record::Direction::ClientToEngine,
                    logTime(),
                    frameNumber,
                    std::nullopt,
                    std::vector<char>(payload, payload + size),
                    {{nullptr, 0, size}},
                    0};
  enqueue(std::move(frame));
}

void SessionRecording::enqueue(QueuedFrame&& frame) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  // A client that receives faster than the file takes the frames waits here.
  m_Room.wait(lock, [&] {
    return m_Queue.empty() || (m_Queue.size() < kQueuedFrames &&
                               m_QueuedCopiedBytes + frame.copied.size() <= kQueuedCopiedBytes);
  });
  m_QueuedCopiedBytes += frame.copied.size();
  m_Queue.push_back(std::move(frame));
  m_Queued.notify_one();
}

void SessionRecording::writeFrames() {
  std::vector<Record::Piece> pieces;
  std::unique_lock<std::mutex> lock(m_Mutex);
  for (;;) {
    if (m_Queue.empty() && m_FlushWanted) {
      lock.unlock();
      if (!m_WriteFailed.load() && !m_Recorder->flush()) m_WriteFailed = true;
      lock.lock();
      m_FlushWanted = false;
      m_Room.notify_all();
      continue;
    }
    if (m_Queue.empty()) {
      if (m_Ending) return;
      const bool came = m_Queued.wait_for(
          lock, kQuietFlush, [this] { return !m_Queue.empty() || m_Ending || m_FlushWanted; });
      if (!came && !m_WriteFailed.load()) {
        lock.unlock();
        if (!m_Recorder->flush()) m_WriteFailed = true;
        lock.lock();
      }
      continue;
    }
    QueuedFrame frame = std::move(m_Queue.front());
    m_Queue.pop_front();
    m_QueuedCopiedBytes -= frame.copied.size();
    m_Writing = true;
    lock.unlock();
    if (!m_WriteFailed.load()) {
      pieces.clear();
      for (const Part& part : frame.parts) {
        pieces.push_back(
            {part.held != nullptr ? part.held : frame.copied.data() + part.offset, part.size});
      }
      if (!m_Recorder->record(frame.direction, frame.time, pieces.data(), pieces.size(),
                              frame.frameNumber, frame.simulationTime)) {
        m_WriteFailed = true;  // the frames after it are let go unwritten
      }
    }
    release(frame);
    lock.lock();
    m_Writing = false;
    m_Room.notify_all();
  }
}

bool SessionRecording::keep(std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_HeldMutex);
  const auto held = m_Held.find(bytes.data());
  if (held == m_Held.end()) return false;
  held->second.bytes = std::move(bytes);
  held->second.given = true;
  return true;
}

// The frame's payload storage is no longer read: a string its envelope let go meanwhile goes back
// to the pool.
void SessionRecording::release(const QueuedFrame& frame) {
  for (const Part& part : frame.parts) {
    if (part.held == nullptr) continue;
    std::string back;
    bool given = false;
    {
      std::lock_guard<std::mutex> lock(m_HeldMutex);
      const auto held = m_Held.find(part.held);
      if (held == m_Held.end() || --held->second.readers > 0) continue;
      given = held->second.given;
      back = std::move(held->second.bytes);
      m_Held.erase(held);
    }
    if (given) m_Pool->give(std::move(back), frame.smallestPayload);
  }
}

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel
