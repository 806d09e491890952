/*
 * Reads a session file whole through the MCAP reader, keeping each message whose topic maps to a
 * direction as a frame with its sequence number and a pointer to its data. A file that ends early
 * keeps the frames before the break, less any trailing client commands, along with the reader's
 * problem and error.
 */
#include "Recording.h"

namespace Vantrel {
namespace Replay {

using Record::Direction;
using Record::McapMessage;
using Record::McapReader;

bool Recording::open(const std::string& path) {
  // Every field is reset first, so a reused Recording carries nothing over from an earlier file.
  m_Frames.clear();
  m_Complete = false;
  m_Problem = McapReader::Problem::None;
  m_Error.clear();
  if (!m_Reader.open(path)) {
    m_Problem = m_Reader.problem();
    m_Error = m_Reader.error();
    return false;
  }
  McapMessage message;
  McapReader::Result result;
  while ((result = m_Reader.next(message)) == McapReader::Result::Message) {
    const auto direction =
        Record::directionOfTopic(m_Reader.channels().at(message.channelId).topic);
    if (!direction) continue;
    m_Frames.push_back({*direction, message.sequence, message.data, message.size});
  }
  // Any result but End counts as a break, yet a file with frames before the break still opens.
  m_Complete = result == McapReader::Result::End;
  if (!m_Complete) {
    m_Problem = m_Reader.problem();
    m_Error = m_Reader.error();
    // Commands whose answers were lost with the cut are no part of the replay.
    while (!m_Frames.empty() && m_Frames.back().direction == Direction::ClientToEngine) {
      m_Frames.pop_back();
    }
  }
  if (m_Frames.empty()) {
    // A cut file that the trimming leaves empty keeps the reader's error instead.
    if (m_Complete) m_Error = path + ": no message of a recorded session";
    return false;
  }
  return true;
}

std::string Recording::whyItEnds() const {
  switch (m_Problem) {
    case McapReader::Problem::None:
      return "it is complete";
    case McapReader::Problem::Truncated:
      return "it was cut off";
    case McapReader::Problem::Corrupt:
      return "it is corrupt after it";
    case McapReader::Problem::Unsupported:
      return "what follows is compressed, which this engine does not read";
    case McapReader::Problem::Unreadable:
    case McapReader::Problem::Foreign:
      break;
  }
  return "it cannot be read";
}

uint32_t Recording::lastFrameNumber() const {
  // Searches from the back, skipping the commands that a complete file may end with.
  for (auto frame = m_Frames.rbegin(); frame != m_Frames.rend(); ++frame) {
    if (frame->direction == Direction::EngineToClient) return frame->frameNumber;
  }
  return 0;
}

}  // namespace Replay
}  // namespace Vantrel
