// The proxy's side of a recording: what startRecording and stopRecording open and close, and the
// two places that hand it frames, the receive handler (the frame as the engine sent it, from the
// kept bytes and the payloads received apart) and sendMessage (the encoded bytes). A write that
// fails stops the recording with a diagnostic and never fails the session.
#ifndef VANTREL_SESSION_RECORDING_H
#define VANTREL_SESSION_RECORDING_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LargeFieldSplitter.h"
#include "SessionRecorder.h"

namespace Vantrel {
namespace SDK {
namespace detail {

class SessionRecording {
 public:
  /// The connection named in the recordings started from now on.
  void setConnection(const std::string& connection) { m_Connection = connection; }
  /// Result codes as VantrelSim::startRecording and stopRecording document them.
  int start(const std::string& path);
  int stop();
  bool active() const { return m_Recorder != nullptr; }

  /// The frame that `splitter` just finished, as the engine sent it.
  void recordReceived(const LargeFieldSplitter& splitter, const unsigned char* kept, size_t size,
                      uint32_t frameNumber, std::optional<double> simulationTime);
  /// A frame's payload as it was sent.
  void recordSent(const unsigned char* payload, size_t size, uint32_t frameNumber);

 private:
  void record(Record::Direction direction, uint32_t frameNumber,
              std::optional<double> simulationTime);
  uint64_t logTime() const;

  std::string m_Connection;
  std::unique_ptr<Record::SessionRecorder> m_Recorder;  // null while not recording
  uint64_t m_StartTime = 0;                             // ns since the Unix epoch
  std::chrono::steady_clock::time_point m_StartInstant;
  bool m_Failed = false;  // the last recording stopped on a write failure; stop() reports it
  std::vector<FramePiece> m_FramePieces;
  std::vector<Record::Piece> m_Pieces;
};

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel

#endif
