// The MCAP container's building blocks, shared by the writer and the reader: opcodes, the magic,
// and little-endian encoding and bounded decoding of its field types. Internal to the record
// library.
#ifndef VANTREL_RECORD_MCAP_FORMAT_H
#define VANTREL_RECORD_MCAP_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vantrel {
namespace Record {
namespace Mcap {

enum Opcode : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kAttachment = 0x09,
  kAttachmentIndex = 0x0A,
  kStatistics = 0x0B,
  kMetadata = 0x0C,
  kMetadataIndex = 0x0D,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

/// 0x89 "MCAP" major version '0' "\r\n", at the start and at the end of every file.
constexpr char kMagic[8] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};
constexpr size_t kMagicSize = sizeof kMagic;
/// Opcode and content length.
constexpr size_t kRecordPrefixSize = 1 + 8;
/// Footer record, whole: prefix, summary_start, summary_offset_start, summary_crc.
constexpr size_t kFooterRecordSize = kRecordPrefixSize + 8 + 8 + 4;

/// Appends fields in the format's little-endian encoding.
class FieldWriter {
 public:
  explicit FieldWriter(std::string& out) : m_Out(out) {}
  FieldWriter& u8(uint8_t value) {
    m_Out.push_back(static_cast<char>(value));
    return *this;
  }
  FieldWriter& u16(uint16_t value) { return little(value, 2); }
  FieldWriter& u32(uint32_t value) { return little(value, 4); }
  FieldWriter& u64(uint64_t value) { return little(value, 8); }
  FieldWriter& string(const std::string& value) {
    u32(static_cast<uint32_t>(value.size()));
    m_Out.append(value);
    return *this;
  }
  FieldWriter& bytes(const std::string& value) {
    m_Out.append(value);
    return *this;
  }

 private:
  FieldWriter& little(uint64_t value, int size) {
    for (int i = 0; i < size; ++i) m_Out.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  std::string& m_Out;
};

/// Reads fields from a bounded range; every read checks the bounds, and once a read fails the
/// cursor stays failed, so that a record is parsed in one go and checked once at its end.
class FieldReader {
 public:
  FieldReader(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}
  bool ok() const { return m_Ok; }
  size_t position() const { return m_Position; }
  size_t remaining() const { return m_Ok ? m_Size - m_Position : 0; }
  const uint8_t* here() const { return m_Data + m_Position; }

  uint8_t u8() { return static_cast<uint8_t>(little(1)); }
  uint16_t u16() { return static_cast<uint16_t>(little(2)); }
  uint32_t u32() { return static_cast<uint32_t>(little(4)); }
  uint64_t u64() { return little(8); }
  std::string string() { return bytes(u32()); }
  std::string bytes(uint64_t size) {
    const uint8_t* start = skip(size);
    return start ? std::string(reinterpret_cast<const char*>(start), size) : std::string();
  }
  /// Moves past `size` bytes and returns where they start, or nullptr when they are not all there.
  const uint8_t* skip(uint64_t size) {
    if (!m_Ok || size > m_Size - m_Position) {
      m_Ok = false;
      return nullptr;
    }
    const uint8_t* start = m_Data + m_Position;
    m_Position += size;
    return start;
  }

 private:
  uint64_t little(int size) {
    const uint8_t* start = skip(size);
    uint64_t value = 0;
    for (int i = 0; start && i < size; ++i) value |= static_cast<uint64_t>(start[i]) << (8 * i);
    return value;
  }
  const uint8_t* m_Data;
  size_t m_Size;
  size_t m_Position = 0;
  bool m_Ok = true;
};

/// zlib's CRC-32 (the format's), continued from `crc` over `size` bytes.
uint32_t crc32(uint32_t crc, const void* data, size_t size);
/// The CRC-32 of A followed by B, from the CRCs of both and the length of B.
uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t sizeB);

}  // namespace Mcap
}  // namespace Record
}  // namespace Vantrel

#endif
