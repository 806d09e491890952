#include "LargeFieldSplitter.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "PayloadFields.h"

namespace Vantrel {
namespace SDK {
namespace detail {

namespace {

// Tags and lengths take at most five bytes; skipped varint values at most ten.
constexpr unsigned kLongestTagOrLength = 5;
constexpr unsigned kLongestVarint = 10;

// How far a payload's storage may run ahead of what arrived, if not twice that or the largest
// payload that arrived whole before. Storage that is not written costs address space only; the step
// spares a process's first camera image of some megabytes the chain of copies that doubling from a
// small size would take (one copy of 4 MiB instead of five for 8 MiB), and a size the engine has
// sent before spares fresh storage (taken while a tap holds the kept strings) that copy too.
constexpr size_t kGrowthStep = size_t{4} << 20;
constexpr size_t kLengthenedPerRead = size_t{256} << 10;

constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWireFixed64 = 1;
constexpr uint32_t kWireLengthDelimited = 2;
constexpr uint32_t kWireFixed32 = 5;

// `value` in exactly `width` bytes: the decoder takes a varint with continuation bits it did not
// need, so a shorter length is written over a longer one without moving a byte.
void writeVarint(unsigned char* at, uint8_t width, uint64_t value) {
  for (uint8_t i = 0; i < width; ++i) {
    at[i] = static_cast<unsigned char>((value & 0x7f) | (i + 1 < width ? 0x80 : 0));
    value >>= 7;
  }
}

}  // namespace

LargeFieldSplitter::LargeFieldSplitter(std::shared_ptr<PayloadPool> pool)
    : m_Pool(std::move(pool)) {}

void LargeFieldSplitter::setThreshold(size_t bytes) { m_Threshold = std::max<size_t>(bytes, 1); }

void LargeFieldSplitter::beginFrame(uint64_t length) {
  endFrame();
  m_Open.clear();
  m_Rewrites.clear();
  m_Length = length;
  m_Position = 0;
  m_Kept = 0;
  m_VarintBytes = 0;
  m_Varint = 0;
  m_FrameThreshold = m_Threshold;
  // A frame shorter than the threshold cannot hold a payload to take apart.
  if (length < m_FrameThreshold || length > kLargestSplitFrame) {
    m_State = State::Kept;
    return;
  }
  m_Open.push_back(Open{Level::Envelope, length, length, 0, 0});
  m_State = State::Tag;
}

char* LargeFieldSplitter::fieldSpace(size_t& room) {
  if (m_State != State::Field) return nullptr;
  std::string& bytes = m_Fields.back().bytes;
  const size_t filled = m_FieldLength - m_FieldMissing;
  // Storage grows only once full, so that what arrived is copied to larger storage as seldom as may
  // be. The string is lengthened (its new bytes zeroed, and so faulted in) a read's worth at a
  // time, so that they are still in the cache when the read overwrites them.
  if (bytes.size() <= filled) {
    const size_t ahead = std::max({filled, kGrowthStep, m_Pool->largestArrived()});
    const size_t storage = filled + std::min(m_FieldMissing, ahead);
    PayloadPool::grow(bytes, filled + std::min(m_FieldMissing, kLengthenedPerRead), storage);
  }
  room = std::min(m_FieldMissing, bytes.size() - filled);
  return &bytes[filled];
}

uint64_t LargeFieldSplitter::keptAhead() const {
  switch (m_State) {
    case State::Kept:
      return m_Length - m_Position;
    case State::Skip:
      return m_Skip;
    default:
      return 0;
  }
}

size_t LargeFieldSplitter::walk(const unsigned char* bytes, size_t count) {
  size_t used = 0;
  while (used < count) {
    if (m_State == State::Field) return used;
    if (m_State == State::Kept) {
      advance(count - used);
      return count;
    }
    if (m_Open.empty()) {  // bytes beyond the frame's end: not for this walk
      giveUp();
      continue;
    }
    if (m_State == State::Skip) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(m_Skip, count - used));
      advance(step);
      used += step;
      m_Skip -= step;
      if (m_Skip == 0) {
        m_State = State::Tag;
        closeFinished();
      }
      continue;
    }
    if (m_VarintBytes == 0) m_VarintOffset = m_Kept;
    const unsigned char byte = bytes[used++];
    advance(1);
    if (!readVarint(byte)) continue;
    const uint64_t value = m_Varint;
    m_VarintWidth = static_cast<uint8_t>(m_VarintBytes);
    m_Varint = 0;
    m_VarintBytes = 0;
    if (m_Position > m_Open.back().end) {
      giveUp();
    } else if (m_State == State::Tag) {
      onTag(value);
    } else if (m_State == State::Length) {
      onLength(value);
    } else {  // the end of a skipped varint value
      m_State = State::Tag;
      closeFinished();
    }
  }
  return used;
}

// True once `byte` completed the varint being read; gives up on one longer than its kind allows.
bool LargeFieldSplitter::readVarint(unsigned char byte) {
  const unsigned longest = m_State == State::SkipVarint ? kLongestVarint : kLongestTagOrLength;
  if (m_VarintBytes < 9) m_Varint |= uint64_t{byte & 0x7fu} << (7 * m_VarintBytes);
  ++m_VarintBytes;
  if (byte < 0x80) return true;
  if (m_VarintBytes >= longest) giveUp();
  return false;
}

void LargeFieldSplitter::onTag(uint64_t tag) {
  const uint64_t fieldNumber = tag >> 3;
  const uint32_t wireType = static_cast<uint32_t>(tag & 7);
  if (tag > UINT32_MAX || fieldNumber == 0) return giveUp();
  Open& open = m_Open.back();
  switch (wireType) {
    case kWireVarint:
      m_State = State::SkipVarint;
      return;
    case kWireFixed64:
    case kWireFixed32: {
      const uint64_t size = wireType == kWireFixed64 ? 8 : 4;
      if (size > open.end - m_Position) return giveUp();
      m_Skip = size;
      m_State = State::Skip;
      return;
    }
    case kWireLengthDelimited:
      break;
    default:  // groups and invalid wire types
      return giveUp();
  }

  // What a length-delimited field is, by where it stands. A message field or oneof member met a
  // second time would be merged into or replace the first by the decoder: given up.
  const uint32_t field = static_cast<uint32_t>(fieldNumber);
  m_Role = Role::Skip;
  m_Field = field;
  switch (open.level) {
    case Level::Envelope:
      if (field == kRegisterReportField) {
        if (open.seenMember) return giveUp();
        open.seenMember = true;
        m_Role = Role::Descend;
      } else if (open.seenMember && isReportTypeMember(field)) {
        return giveUp();
      }
      break;
    case Level::SensorData:
      if (field == kSensorsOutputField) m_Role = Role::Descend;
      break;
    case Level::Output:
      if (isSensorTypeMember(field)) {
        if (open.seenMember) return giveUp();
        open.seenMember = true;
        if (payloadFieldOf(field) != nullptr) m_Role = Role::Descend;
      }
      break;
    case Level::Payload:
      if (field == payloadFieldOf(open.kind)->payloadField) {
        if (open.seenMember) return giveUp();
        open.seenMember = true;
        m_Role = Role::Payload;
      }
      break;
  }
  m_State = State::Length;
}

void LargeFieldSplitter::onLength(uint64_t length) {
  Open& open = m_Open.back();
  if (length > open.end - m_Position) return giveUp();
  if (m_Role == Role::Descend && open.level == Level::SensorData) ++open.outputs;
  if (m_Role == Role::Skip || length < m_FrameThreshold) {
    m_Skip = length;
    m_State = State::Skip;
    if (length == 0) {
      m_State = State::Tag;
      closeFinished();
    }
    return;
  }
  if (m_Role == Role::Payload) {
    m_Rewrites.push_back(Rewrite{m_VarintOffset, m_VarintWidth, 0});
    m_Fields.push_back(
        SplitField{m_Kept, open.outputIndex, open.kind, m_Pool->take(static_cast<size_t>(length))});
    m_FieldLength = static_cast<size_t>(length);
    m_FieldMissing = m_FieldLength;
    m_State = State::Field;
    return;
  }
  Open inner{Level::Envelope, m_Position + length, length, m_VarintOffset, m_VarintWidth};
  inner.outputIndex = open.outputIndex;
  inner.kind = open.kind;
  switch (open.level) {
    case Level::Envelope:
      inner.level = Level::SensorData;
      break;
    case Level::SensorData:
      inner.level = Level::Output;
      inner.outputIndex = open.outputs - 1;
      break;
    case Level::Output:
      inner.level = Level::Payload;
      inner.kind = m_Field;
      break;
    case Level::Payload:
      return giveUp();
  }
  m_Open.push_back(inner);
  m_State = State::Tag;
}

void LargeFieldSplitter::fieldReceived(size_t count) {
  m_FieldMissing -= count;
  m_Position += count;
  for (Open& open : m_Open) open.removed += count;
  if (m_FieldMissing == 0) {
    m_Fields.back().bytes.resize(m_FieldLength);  // a kept string may have been longer
    m_Pool->arrivedWhole(m_FieldLength);
    m_State = State::Tag;
    closeFinished();
  }
}

// Closes the messages that end where the walk stands; those that lost bytes get their new length.
void LargeFieldSplitter::closeFinished() {
  while (!m_Open.empty() && m_Position == m_Open.back().end) {
    const Open done = m_Open.back();
    m_Open.pop_back();
    if (done.removed > 0 && done.level != Level::Envelope)
      m_Rewrites.push_back(
          Rewrite{done.lengthOffset, done.lengthWidth, done.length - done.removed});
  }
}

void LargeFieldSplitter::finishFrame(unsigned char* kept) {
  m_Split = !m_Fields.empty() && m_State != State::Kept && m_Open.empty();
  if (m_Split) {
    for (Rewrite& rewrite : m_Rewrites) {
      std::copy_n(kept + rewrite.offset, rewrite.width, rewrite.original);
      writeVarint(kept + rewrite.offset, rewrite.width, rewrite.value);
    }
  }
}

// The kept bytes cut where a payload was taken out (inserted back) or a length rewritten (its
// original bytes instead). A length always ends before the payload it counts begins, so sorting
// by offset, insertions before replacements at the same offset, gives the wire order. No two cuts
// are equal in both (each payload has its own tag and length before it, each length its own
// offset), so a plain sort gives that order, without the buffer a stable one takes; the cuts'
// storage is kept from frame to frame, so that a tap costs the receive path no allocation.
void LargeFieldSplitter::originalPieces(const unsigned char* kept, size_t size,
                                        std::vector<FramePiece>& pieces) const {
  std::vector<Cut>& cuts = m_Cuts;
  cuts.clear();
  for (const SplitField& field : m_Fields) {
    const bool inEnvelope = field.decodedInto != nullptr;
    const std::string& bytes = inEnvelope ? *field.decodedInto : field.bytes;
    cuts.push_back(Cut{field.keptOffset, 0, FramePiece{bytes.data(), bytes.size(), inEnvelope}});
  }
  if (m_Split) {
    for (const Rewrite& rewrite : m_Rewrites)
      cuts.push_back(
          Cut{rewrite.offset, rewrite.width, FramePiece{rewrite.original, rewrite.width, false}});
  }
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) {
    return a.offset < b.offset || (a.offset == b.offset && a.skipped < b.skipped);
  });
  pieces.clear();
  size_t from = 0;
  for (const Cut& cut : cuts) {
    if (cut.offset > from) pieces.push_back(FramePiece{kept + from, cut.offset - from, false});
    if (cut.piece.size > 0) pieces.push_back(cut.piece);
    from = std::max(from, cut.offset + cut.skipped);
  }
  if (size > from) pieces.push_back(FramePiece{kept + from, size - from, false});
}

void LargeFieldSplitter::endFrame() {
  if (!m_Fields.empty()) m_Pool->frameTook(m_Fields.size());
  for (SplitField& field : m_Fields) m_Pool->give(std::move(field.bytes), m_FrameThreshold);
  m_Fields.clear();
  m_Split = false;
  m_State = State::Kept;
}

namespace {

// The frame's original bytes: the kept bytes with every payload back where it stood. Only when the
// walk gave up after taking something apart, so the lengths around are still the original ones.
std::string reassemble(const unsigned char* kept, size_t size,
                       const std::vector<SplitField>& fields) {
  size_t total = size;
  for (const SplitField& field : fields) total += field.bytes.size();
  std::string whole;
  whole.reserve(total);
  size_t from = 0;
  for (const SplitField& field : fields) {
    whole.append(reinterpret_cast<const char*>(kept) + from, field.keptOffset - from);
    whole.append(field.bytes);
    from = field.keptOffset;
  }
  whole.append(reinterpret_cast<const char*>(kept) + from, size - from);
  return whole;
}

bool parse(const void* bytes, size_t size, EngineToClientMessage& message) {
  return size <= INT_MAX && message.ParseFromArray(bytes, static_cast<int>(size));
}

// The output that the field belongs to, or null when the decoded message has none such.
std::string* payloadFor(EngineToClientMessage& message, const SplitField& field) {
  if (!message.has_registerreport()) return nullptr;
  auto& outputs = *message.mutable_registerreport()->mutable_sensorsoutput();
  if (field.outputIndex >= static_cast<uint32_t>(outputs.size())) return nullptr;
  SensorOutput& output = outputs[static_cast<int>(field.outputIndex)];
  if (static_cast<uint32_t>(output.SensorType_case()) != field.outputKind) return nullptr;
  return payloadFieldOf(field.outputKind)->mutablePayload(output);
}

}  // namespace

bool decodeFrame(const unsigned char* kept, size_t size, std::vector<SplitField>& fields,
                 bool split, EngineToClientMessage& message) {
  if (fields.empty()) return parse(kept, size, message);
  if (!split) {
    const std::string whole = reassemble(kept, size, fields);
    return parse(whole.data(), whole.size(), message);
  }
  if (!parse(kept, size, message)) return false;
  // Every field's home is found before any moves in, so that a frame refused leaves each where it
  // was.
  for (const SplitField& field : fields) {
    const std::string* home = payloadFor(message, field);
    if (home == nullptr || !home->empty()) return false;
  }
  for (SplitField& field : fields) {
    std::string* home = payloadFor(message, field);
    home->swap(field.bytes);
    field.decodedInto = home;
  }
  return true;
}

bool keptBytesHoldNoPayload(const std::vector<SplitField>& fields, bool split,
                            EngineToClientMessage& message) {
  if (!split && !fields.empty()) return false;
  size_t payloads = 0;
  forEachPayload(message, [&payloads](const std::string& bytes) {
    if (!bytes.empty()) ++payloads;
  });
  return payloads == fields.size();
}

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel
