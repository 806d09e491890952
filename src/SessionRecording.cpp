#include "SessionRecording.h"

#include <pthread.h>
#include <signal.h>

#include <set>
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

// A quiet writer writes the shared chunk after this long, so that a crash loses little.
constexpr std::chrono::seconds kQuietFlush{1};

uint64_t wallClockNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The recordings with a writer, for the fork handlers.
std::mutex runningLock;
std::set<SessionRecording*>& running() {
  static std::set<SessionRecording*> recordings;
  return recordings;
}

}  // namespace

void SessionRecording::registerForkHandlers() {
  static std::once_flag registered;
  std::call_once(registered,
                 [] { pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild); });
}

// Each writer takes its recording's lock to take a frame and to let go of one (and with it of the
// frame's envelope and the payload pool's lock), so with every lock held nothing is half done.
void SessionRecording::beforeFork() {
  runningLock.lock();
  for (SessionRecording* recording : running()) recording->m_Mutex.lock();
}

void SessionRecording::afterForkInParent() {
  for (SessionRecording* recording : running()) recording->m_Mutex.unlock();
  runningLock.unlock();
}

void SessionRecording::afterForkInChild() {
  for (SessionRecording* recording : running()) {
    recording->abandonInChild();
    recording->m_Mutex.unlock();
  }
  running().clear();
  runningLock.unlock();
}

// The writer did not come along: its thread object and the file are let go of untouched (closing
// would write the summary into the parent's file). The queued frames are let go of unreleased too:
// releasing their envelopes takes the pools' locks, which another of the parent's threads may have
// held at the fork.
void SessionRecording::abandonInChild() {
  (void)m_Writer.release();
  (void)m_Recorder.release();
  (void)new std::deque<QueuedFrame>(std::move(m_Queue));  // NOLINT: left to the child's end
  m_Queue.clear();
  m_QueuedCopiedBytes = 0;
  m_FlushWanted = false;
}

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
  // The writer takes no signal; they stay with the client's threads. SIGXFSZ blocked there makes
  // a write beyond the file-size limit fail with EFBIG.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  std::string failure;
  try {
    m_Writer = std::make_unique<std::thread>(&SessionRecording::writeFrames, this);
  } catch (const std::system_error& error) {
    failure = error.what();
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (failure.empty()) {
    registerForkHandlers();
    std::lock_guard<std::mutex> lock(runningLock);
    running().insert(this);
  }
  if (!failure.empty()) {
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
  if (m_Writer) m_Writer->join();
  m_Writer.reset();
  {
    std::lock_guard<std::mutex> lock(runningLock);
    running().erase(this);
  }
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

// Pieces in the envelope's payload strings are referred to, the envelope held until they are
// written; the rest (the kept bytes, the lengths the splitter rewrote, and every byte of a frame
// that did not decode) is copied.
void SessionRecording::frameReceived(const ReceivedFrame& received) {
  if (!active()) return;
  if (m_WriteFailed.load()) {
    m_Failed = !finish();
    return;
  }
  QueuedFrame frame{Record::Direction::EngineToClient,
                    logTime(),
                    received.frameNumber,
                    received.simulationTime,
                    {},
                    {},
                    received.envelope};
  const auto isHeld = [&](const FramePiece& piece) {
    return received.envelope != nullptr && piece.inEnvelope;
  };
  const FramePiece* const end = received.pieces + received.pieceCount;
  size_t copied = 0;
  for (const FramePiece* piece = received.pieces; piece != end; ++piece)
    copied += isHeld(*piece) ? 0 : piece->size;
  frame.copied.reserve(copied);
  frame.parts.reserve(received.pieceCount);
  for (const FramePiece* piece = received.pieces; piece != end; ++piece) {
    if (isHeld(*piece)) {
      frame.parts.push_back({piece->data, 0, piece->size});
      continue;
    }
    const auto* bytes = static_cast<const char*>(piece->data);
    frame.parts.push_back({nullptr, frame.copied.size(), piece->size});
    frame.copied.insert(frame.copied.end(), bytes, bytes + piece->size);
  }
  enqueue(std::move(frame));
}

void SessionRecording::frameSent(const unsigned char* payload, size_t size, uint32_t frameNumber) {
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
                    nullptr};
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
    lock.lock();
    frame = QueuedFrame{};  // lets go of its envelope under the lock (see beforeFork)
    m_Room.notify_all();
  }
}

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel
