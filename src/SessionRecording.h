// The recording: one tap on the proxy (VantrelTap.h) that startRecording adds and stopRecording
// removes. It hears of each frame received (the frame as the engine sent it, in pieces) and of each
// frame sent (the encoded bytes).
//
// The writing is done off the client's thread: startRecording writes the file's header and starts
// a writer thread, which stopRecording (or the proxy's end) joins. It is the one thread the
// library starts, and it exists only while a recording runs. A frame handed over is queued: its
// small bytes copied, its large payloads (camera pixels, lidar points) referred to where they lie,
// in the envelope's payload strings, the envelope held by the queued frame until it is written so
// that its storage is not reused meanwhile; the next frames are received into other strings. At
// most kQueuedFrames frames wait; a client that receives faster than the file takes them waits for
// room, so memory stays bounded.
//
// A write that fails ends the writing and never fails the session: the client's thread reports it
// with a diagnostic at its next frame or at stopRecording, which then returns
// VANTREL_ERR_LOG_FAILED; the file ends at its last whole chunk with its summary. What a crash of
// the client loses: the frames still queued and the shared chunk not yet written (at most about a
// second of small messages).
//
// A child forked while a recording runs has no writer (threads do not survive fork): in the child
// the recording is off from the fork on, the parent's file is left untouched (nothing is written or
// closed there), and the child's frames go on unrecorded.
#ifndef VANTREL_SESSION_RECORDING_H
#define VANTREL_SESSION_RECORDING_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SessionRecorder.h"
#include "VantrelTap.h"

namespace Vantrel {
namespace SDK {
namespace detail {

class SessionRecording final : public FrameTap {
 public:
  /// Frames that may wait for the writer.
  static constexpr size_t kQueuedFrames = 8;
  /// Copied bytes that may wait (frames whose payloads were not received apart).
  static constexpr size_t kQueuedCopiedBytes = size_t{64} << 20;

  SessionRecording() = default;
  ~SessionRecording() override;
  SessionRecording(const SessionRecording&) = delete;
  SessionRecording& operator=(const SessionRecording&) = delete;

  /// The connection named in the recordings started from now on.
  void setConnection(const std::string& connection) { m_Connection = connection; }
  /// Result codes as VantrelSim::startRecording and stopRecording document them.
  int start(const std::string& path);
  int stop();
  int flush();
  bool active() const { return m_Recorder != nullptr; }

  void frameReceived(const ReceivedFrame& frame) override;
  void frameSent(const unsigned char* payload, size_t size, uint32_t frameNumber) override;

 private:
  // A run of a queued frame: in the frame's copied bytes, or in payload storage held for it.
  struct Part {
    const void* held;  // null: at `offset` in `copied`
    size_t offset;
    size_t size;
  };
  struct QueuedFrame {
    Record::Direction direction;
    uint64_t time;
    uint32_t frameNumber;
    std::optional<double> simulationTime;
    std::vector<char> copied;
    std::vector<Part> parts;
    std::shared_ptr<const EngineToClientMessage> envelope;  // holds the parts' payload storage
  };

  void enqueue(QueuedFrame&& frame);
  void writeFrames();
  // The fork handlers: the parent's recordings are quiet across the fork (their writers hold no
  // lock and let go of no envelope), and in the child they are abandoned.
  static void registerForkHandlers();
  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();
  void abandonInChild();
  // Stops the writer and closes the file; false when a write failed, with the diagnostic written.
  bool finish();
  uint64_t logTime() const;

  std::string m_Connection;
  std::unique_ptr<Record::SessionRecorder> m_Recorder;  // null while not recording
  bool m_Failed = false;     // the last recording stopped on a write failure; stop() reports it
  uint64_t m_StartTime = 0;  // ns since the Unix epoch
  std::chrono::steady_clock::time_point m_StartInstant;

  // Shared with the writer thread.
  std::mutex m_Mutex;
  std::condition_variable m_Queued;  // a frame came, or the writer is to end
  std::condition_variable m_Room;    // a frame was written
  std::deque<QueuedFrame> m_Queue;
  size_t m_QueuedCopiedBytes = 0;
  bool m_Ending = false;
  bool m_FlushWanted = false;  // flush() waits for the shared chunk to be written
  std::atomic<bool> m_WriteFailed{false};
  // Held by pointer so that a forked child, which has no writer, can let go of it unjoined.
  std::unique_ptr<std::thread> m_Writer;
};

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel

#endif
