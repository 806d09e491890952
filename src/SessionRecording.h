// The proxy's side of a recording: what startRecording and stopRecording open and close, and the
// two places that hand it frames, the receive handler (the frame as the engine sent it, from the
// kept bytes and the payloads received apart) and sendMessage (the encoded bytes).
//
// The writing is done off the client's thread: startRecording writes the file's header and starts
// a writer thread, which stopRecording (or the proxy's end) joins. It is the one thread the
// library starts, and it exists only while a recording runs. A frame handed over is queued: its
// small bytes copied, its large payloads (camera pixels, lidar points) referred to where they lie.
// Their storage is kept from reuse until written: when the envelope lets go of a payload that is
// still queued, the payload pool hands the string to the recording (PayloadHolder), which gives it
// back once written, and the next frames are received into other strings meanwhile. At most
// kQueuedFrames frames wait; a client that receives faster than the file takes them waits for
// room, so memory stays bounded.
//
// A write that fails ends the writing and never fails the session: the client's thread reports it
// with a diagnostic at its next frame or at stopRecording, which then returns
// VANTREL_ERR_LOG_FAILED; the file ends at its last whole chunk with its summary. What a crash of
// the client loses: the frames still queued and the shared chunk not yet written (at most about a
// second of small messages).
#ifndef VANTREL_SESSION_RECORDING_H
#define VANTREL_SESSION_RECORDING_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LargeFieldSplitter.h"
#include "PayloadPool.h"
#include "SessionRecorder.h"

namespace Vantrel {
namespace SDK {
namespace detail {

class SessionRecording : public PayloadHolder {
 public:
  /// Frames that may wait for the writer.
  static constexpr size_t kQueuedFrames = 8;
  /// Copied bytes that may wait (frames whose payloads were not received apart).
  static constexpr size_t kQueuedCopiedBytes = size_t{64} << 20;

  explicit SessionRecording(std::shared_ptr<PayloadPool> pool) : m_Pool(std::move(pool)) {}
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

  /// The frame that `splitter` just finished, as the engine sent it.
  void recordReceived(const LargeFieldSplitter& splitter, const unsigned char* kept, size_t size,
                      uint32_t frameNumber, std::optional<double> simulationTime);
  /// A frame's payload as it was sent.
  void recordSent(const unsigned char* payload, size_t size, uint32_t frameNumber);

  bool keep(std::string& bytes) override;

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
    size_t smallestPayload;  // what the pool keeps, for the storage given back
  };
  // Payload storage that queued frames read, and the string if its envelope let go meanwhile.
  struct Held {
    int readers = 0;
    bool given = false;
    std::string bytes;
  };

  void enqueue(QueuedFrame&& frame);
  void writeFrames();
  void release(const QueuedFrame& frame);
  // Stops the writer and closes the file; false when a write failed, with the diagnostic written.
  bool finish();
  uint64_t logTime() const;

  std::shared_ptr<PayloadPool> m_Pool;
  std::string m_Connection;
  std::unique_ptr<Record::SessionRecorder> m_Recorder;  // null while not recording
  bool m_Failed = false;     // the last recording stopped on a write failure; stop() reports it
  uint64_t m_StartTime = 0;  // ns since the Unix epoch
  std::chrono::steady_clock::time_point m_StartInstant;
  std::vector<FramePiece> m_FramePieces;

  // Shared with the writer thread.
  std::mutex m_Mutex;
  std::condition_variable m_Queued;  // a frame came, or the writer is to end
  std::condition_variable m_Room;    // a frame was written
  std::deque<QueuedFrame> m_Queue;
  size_t m_QueuedCopiedBytes = 0;
  bool m_Writing = false;  // the writer holds a frame taken from the queue
  bool m_Ending = false;
  bool m_FlushWanted = false;  // flush() waits for the shared chunk to be written
  std::atomic<bool> m_WriteFailed{false};
  std::thread m_Writer;

  std::mutex m_HeldMutex;  // taken inside the pool's lock (keep), never around it
  std::map<const void*, Held> m_Held;
};

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel

#endif
