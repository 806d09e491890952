// A recorded session, read whole for replay: the wire payloads of both directions in the order the
// recorder met them, with the frame number of each. The payloads point into the reader's mapping
// of the file, so a recording of gigabytes costs no copy.
//
// A recording cut off by a crash of the recording client (kill -9) holds every message up to its
// last complete chunk; the client commands after the last engine message are dropped with the
// rest, since their answers never made it into the file. Replay then ends where the recording does.
// A file that is corrupt, or holds a chunk the reader cannot read, after some messages is replayed
// the same way, up to the damage, and says which it was.
#ifndef VANTREL_REPLAY_RECORDING_H
#define VANTREL_REPLAY_RECORDING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "McapReader.h"
#include "SessionRecorder.h"

namespace Vantrel {
namespace Replay {

struct RecordedFrame {
  Record::Direction direction;
  uint32_t frameNumber = 0;  // the engine's for engine messages, the last received for commands
  const uint8_t* data = nullptr;
  size_t size = 0;

  std::string payload() const { return std::string(reinterpret_cast<const char*>(data), size); }
};

class Recording {
 public:
  /// Reads the recording at `path`. False when it cannot serve any replay (unreadable, foreign,
  /// corrupt before its first message, or not a session of this project), with `error()`. A file
  /// cut off or damaged after some messages opens, with `complete()` false and `error()` telling
  /// where it ends.
  bool open(const std::string& path);

  const std::vector<RecordedFrame>& frames() const { return m_Frames; }
  bool complete() const { return m_Complete; }
  const std::string& error() const { return m_Error; }
  /// Why a file that opened is not complete: cut off, corrupt after some messages, or holding a
  /// chunk that the reader cannot read (compressed). None when complete.
  Record::McapReader::Problem problem() const { return m_Problem; }
  /// The same in a few words: "it was cut off", "it is corrupt after it", ...
  std::string whyItEnds() const;
  /// The frame number of the last engine message, 0 when there is none.
  uint32_t lastFrameNumber() const;

 private:
  Record::McapReader m_Reader;
  std::vector<RecordedFrame> m_Frames;
  bool m_Complete = false;
  Record::McapReader::Problem m_Problem = Record::McapReader::Problem::None;
  std::string m_Error;
};

}  // namespace Replay
}  // namespace Vantrel

#endif
