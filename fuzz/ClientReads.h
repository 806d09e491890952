// The engines' targets' reads of a client: the next read's bytes fed to the engine side's frame
// cutting and, beside it, to a reference framing, with the frames handed over and the verdict on
// the read held against what the stream holds.
#ifndef VANTREL_FUZZ_CLIENT_READS_H
#define VANTREL_FUZZ_CLIENT_READS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "EngineConnection.h"
#include "EngineFrames.h"
#include "FuzzInput.h"
#include "ReferenceFraming.h"

namespace Vantrel {
namespace Fuzz {

class ClientReads {
 public:
  using ReadResult = Engine::EngineConnection::ReadResult;

  ClientReads(Engine::EngineConnection& connection, Cursor& input, Choices& choices)
      : m_Connection(connection), m_Input(input), m_Choices(choices) {
    m_Connection.limitFramesTo(Engine::kLargestClientMessage);
    m_Reference.limit = Engine::kLargestClientMessage;
  }

  /// Takes the next read from the input (mostly small, now and then a large part of it) and
  /// replaces `frames` by the frames it completes. The connection's verdict on the read.
  ReadResult next(std::vector<Engine::ClientFrame>& frames) {
    size_t count = m_Choices.below(8) == 0 ? m_Choices.below(8192) : m_Choices.below(300);
    const uint8_t* bytes = m_Input.take(count);
    std::vector<unsigned char> chunk(bytes, bytes + count);  // an exact-size copy for ASan
    frames.clear();
    const size_t before = m_Reference.pending.size();
    m_Reference.feed(bytes, count);
    const ReadResult result = m_Connection.feed(chunk.data(), chunk.size(), frames);

    if (frames.size() != m_Reference.pending.size() - before)
      violated("the connection handed over a different number of frames");
    m_Undecodable = false;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].payload != m_Reference.pending[before + i])
        violated("a frame's payload differs from the stream");
      if (frames[i].payload.size() > Engine::kLargestClientMessage)
        violated("a frame above the limit was kept");
      m_Undecodable = m_Undecodable || !frames[i].decoded;
    }
    if (result != verdict(frames)) violated("the connection's verdict on a read is wrong");
    return result;
  }

  /// Whether the last read held a frame that does not decode.
  bool undecodable() const { return m_Undecodable; }
  /// Whether the stream cannot be followed past a negative length or a header above the limit.
  bool stuck() const { return m_Reference.stuck; }

 private:
  ReadResult verdict(const std::vector<Engine::ClientFrame>& frames) const {
    if (m_Reference.stuck &&
        ReferenceFraming::lengthAt(m_Reference.stream, m_Reference.consumed) < 0)
      return ReadResult::BadFraming;
    if (m_Undecodable) return ReadResult::BadFraming;
    if (m_Reference.stuck) return ReadResult::Oversize;
    return frames.empty() ? ReadResult::Nothing : ReadResult::Frames;
  }

  Engine::EngineConnection& m_Connection;
  Cursor& m_Input;
  Choices& m_Choices;
  ReferenceFraming m_Reference;
  bool m_Undecodable = false;
};

}  // namespace Fuzz
}  // namespace Vantrel

#endif
