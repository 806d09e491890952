// The protobuf wire format at its lowest level, over bytes that stay where they are: the fields of
// an encoded message one by one (a length-delimited field as a pointer into the message, never a
// copy), and the encoding of a length-delimited field's leading bytes, so that its content can
// follow as a piece of its own. The view conversion finds camera and lidar data with it and writes
// them on without copying them.
#ifndef VANTREL_RECORD_PROTO_WIRE_H
#define VANTREL_RECORD_PROTO_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Vantrel {
namespace Record {
namespace Wire {

enum Type : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

struct Field {
  uint32_t number = 0;
  uint32_t type = 0;
  uint64_t value = 0;             // a varint's, or a fixed field's bits
  const uint8_t* data = nullptr;  // a length-delimited field's content
  size_t size = 0;

  float asFloat() const {
    const auto bits = static_cast<uint32_t>(value);
    float single;
    std::memcpy(&single, &bits, sizeof single);
    return single;
  }
};

/// The fields of one encoded message, in the order they lie. Every read checks the bounds; a
/// message that breaks them (or uses the deprecated groups) ends the walk with `ok()` false.
class FieldReader {
 public:
  FieldReader(const uint8_t* data, size_t size) : m_Data(data), m_End(data + size) {}
  bool ok() const { return m_Ok; }

  /// The next field; false at the end of the message or at the first fault.
  bool next(Field& field) {
    if (!m_Ok || m_Data == m_End) return false;
    uint64_t tag = 0;
    if (!varint(tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1FFFFFFF) return fault();
    field.number = static_cast<uint32_t>(tag >> 3);
    field.type = static_cast<uint32_t>(tag & 7);
    field.data = nullptr;
    field.size = 0;
    switch (field.type) {
      case kVarint:
        return varint(field.value) || fault();
      case kFixed64:
        return fixed(field.value, 8) || fault();
      case kFixed32:
        return fixed(field.value, 4) || fault();
      case kLengthDelimited: {
        uint64_t size = 0;
        if (!varint(size) || size > static_cast<uint64_t>(m_End - m_Data)) return fault();
        field.data = m_Data;
        field.size = static_cast<size_t>(size);
        m_Data += size;
        return true;
      }
      default:
        return fault();
    }
  }

 private:
  bool fault() { return m_Ok = false; }
  bool varint(uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && m_Data != m_End; shift += 7) {
      const uint8_t byte = *m_Data++;
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool fixed(uint64_t& value, int size) {
    if (m_End - m_Data < size) return false;
    value = 0;
    for (int i = 0; i < size; ++i) value |= static_cast<uint64_t>(m_Data[i]) << (8 * i);
    m_Data += size;
    return true;
  }

  const uint8_t* m_Data;
  const uint8_t* m_End;
  bool m_Ok = true;
};

/// Appends the tag and length of a length-delimited field whose `size` bytes of content follow.
inline void appendLengthDelimitedHeader(std::string& out, uint32_t number, uint64_t size) {
  for (uint64_t value : {(uint64_t{number} << 3) | kLengthDelimited, size}) {
    while (value >= 0x80) {
      out.push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    out.push_back(static_cast<char>(value));
  }
}

}  // namespace Wire
}  // namespace Record
}  // namespace Vantrel

#endif
