// Takes the large payloads of a sensor-data frame apart from its other bytes while the frame
// arrives, so that recv() writes them straight into the strings that the decoded message will own.
// Internal to the library; the framing drives it, the proxy decodes what it produced.
//
// It follows the envelope's wire format along the schema (EngineToClientMessage.registerReport ->
// SensorData.sensorsOutput -> SensorOutput's member -> its bytes field; PayloadFields.h). A bytes
// field of at least the threshold goes to a string from the pool; its own length varint and those
// of the messages around it are rewritten in place, in their original width, so that the kept bytes
// decode on their own with that field empty. Anything the walk does not expect (a wire type or
// length that does not fit, a message field or a oneof member met twice, which protobuf would
// merge or replace) makes it give up: the rest of the frame is kept, and the frame is decoded whole
// after its payloads are put back where they came from.
#ifndef VANTREL_LARGE_FIELD_SPLITTER_H
#define VANTREL_LARGE_FIELD_SPLITTER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EngineToClientMessage.pb.h"
#include "FrameReader.h"
#include "PayloadPool.h"
#include "VantrelTap.h"

namespace Vantrel {
namespace SDK {
namespace detail {

/// One payload received apart from the frame's kept bytes.
struct SplitField {
  size_t keptOffset;     // where its bytes stood in the kept bytes (right after its length)
  uint32_t outputIndex;  // in SensorData.sensorsOutput
  uint32_t outputKind;   // SensorOutput's member that carries it
  std::string bytes;
  // Where the bytes went when the decoder moved them into the message; null while they are here.
  const std::string* decodedInto = nullptr;
};

/// A run of bytes of a frame as it came over the wire (VantrelTap.h).
using FramePiece = ::Vantrel::SDK::FramePiece;

class LargeFieldSplitter final : public PayloadSplitter {
 public:
  static constexpr size_t kDefaultThreshold = size_t{8} << 10;
  /// Frames beyond this are never split, so that no length met on the way comes near the limits
  /// of the decoder, which then rejects the whole frame as it always did.
  static constexpr uint64_t kLargestSplitFrame = uint64_t{1} << 30;

  explicit LargeFieldSplitter(std::shared_ptr<PayloadPool> pool);

  /// Payloads of at least `bytes` (at least 1) go apart, from the next frame on.
  void setThreshold(size_t bytes);
  size_t threshold() const { return m_Threshold; }
  PayloadPool& pool() { return *m_Pool; }

  /// A frame with a payload of `length` bytes begins. Drops what an unfinished frame left.
  void beginFrame(uint64_t length) override;
  /// True while the current frame is followed along the schema.
  bool walking() const override { return m_State != State::Kept; }
  /// Where the next payload bytes belong, with `room` set to how many may be written there; null
  /// when they belong to the kept bytes. Storage grows with what arrived (at most twice that, or
  /// 4 MiB more), so that an announced length alone makes it allocate no more than that.
  char* fieldSpace(size_t& room) override;
  /// Bytes that will surely be kept from here on (a field being skipped, or everything once the
  /// walk has given up).
  uint64_t keptAhead() const override;
  /// Reads up to `count` next payload bytes, all of which are to be kept, and returns how many of
  /// them were: fewer when a large field's bytes begin after them.
  size_t walk(const unsigned char* bytes, size_t count) override;
  void fieldReceived(size_t count) override;

  /// At the frame's end, with its kept bytes: when every field came apart cleanly, rewrites the
  /// lengths in place and returns true; false when the frame is to be decoded whole.
  bool finishFrame(unsigned char* kept) override;
  /// finishFrame's answer, until endFrame.
  bool split() const { return m_Split; }
  /// The payloads of the frame just finished, for the decoder to take.
  std::vector<SplitField>& fields() { return m_Fields; }
  /// The frame just finished as the engine sent it, in order, from its kept bytes (`kept`, `size`,
  /// as finishFrame left them), the payloads wherever they lie now (here or in the decoded
  /// message, marked FramePiece::inEnvelope) and the lengths that finishFrame rewrote, as they
  /// were. Valid until endFrame, and while a decoded message holds the payloads.
  void originalPieces(const unsigned char* kept, size_t size,
                      std::vector<FramePiece>& pieces) const;
  /// Gives back to the pool what the decoder did not take.
  void endFrame() override;

 private:
  enum class Level : uint8_t { Envelope, SensorData, Output, Payload };
  enum class State : uint8_t { Tag, Length, SkipVarint, Skip, Field, Kept };
  // What a length-delimited field, once its length is known, is to the walk.
  enum class Role : uint8_t { Skip, Descend, Payload };

  struct Open {
    Level level;
    uint64_t end;  // payload offset of the message's end
    uint64_t length;
    size_t lengthOffset;  // kept offset of its length varint
    uint8_t lengthWidth;
    uint64_t removed = 0;  // payload bytes taken out from inside it
    bool seenMember = false;
    uint32_t kind = 0;  // Output: the member descended into; Payload: the same
    uint32_t outputIndex = 0;
    uint32_t outputs = 0;  // SensorData: outputs met so far
  };
  struct Rewrite {
    size_t offset;
    uint8_t width;
    uint64_t value;
    unsigned char original[5] = {};  // the bytes it replaced, for originalPieces
  };

  void giveUp() { m_State = State::Kept; }
  bool readVarint(unsigned char byte);
  void onTag(uint64_t tag);
  void onLength(uint64_t length);
  void closeFinished();
  void advance(uint64_t count) {
    m_Position += count;
    m_Kept += count;
  }

  std::shared_ptr<PayloadPool> m_Pool;
  size_t m_Threshold = kDefaultThreshold;
  size_t m_FrameThreshold = kDefaultThreshold;
  State m_State = State::Kept;
  uint64_t m_Length = 0;    // the frame's payload length
  uint64_t m_Position = 0;  // payload offset reached
  size_t m_Kept = 0;        // kept bytes so far
  uint64_t m_Skip = 0;
  uint64_t m_Varint = 0;
  unsigned m_VarintBytes = 0;
  size_t m_VarintOffset = 0;
  uint8_t m_VarintWidth = 0;
  Role m_Role = Role::Skip;
  uint32_t m_Field = 0;  // the length-delimited field whose length is being read
  std::vector<Open> m_Open;
  std::vector<Rewrite> m_Rewrites;
  std::vector<SplitField> m_Fields;
  size_t m_FieldLength = 0;
  size_t m_FieldMissing = 0;
  bool m_Split = false;
};

/// Decodes a frame as the framing delivered it: `kept` and `size` are the kept bytes, `fields` the
/// payloads taken apart (empty for a frame that was not split) and `split` whether the kept bytes
/// stand alone (LargeFieldSplitter::finishFrame). Same verdict and same message as
/// ParseFromArray over the frame's original bytes; the payloads are moved in, never copied, except
/// on the rare path where the walk gave up and the frame is put back together. Each field moved
/// in is marked with where it went (SplitField::decodedInto).
bool decodeFrame(const unsigned char* kept, size_t size, std::vector<SplitField>& fields,
                 bool split, EngineToClientMessage& message);

/// After decodeFrame: true when the kept bytes alone decode to `message` with every payload field
/// empty, that is when they stand alone (split, or nothing was taken apart) and every payload of
/// `message` that is not empty is one that was received apart.
bool keptBytesHoldNoPayload(const std::vector<SplitField>& fields, bool split,
                            EngineToClientMessage& message);

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel

#endif
