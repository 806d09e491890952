/*
 * Reads MCAP bytes, either a file it maps itself or a buffer the caller keeps alive, and hands out
 * messages one at a time. `open` checks the magic and the header, then `next` drives a small state
 * machine: Data reads top-level records, Chunk walks the records inside the current chunk, and
 * Done ends the walk. While reading, schemas and channels are collected so that later messages can
 * be checked against them, and `m_DataCrc` is extended record by record and compared at the data
 * end record. After that, `summary` checks the footer, the closing magic and the summary CRC.
 * Every error goes through `fail`, which moves the reader to Done so that each later `next`
 * returns Error.
 */
#include "McapReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "McapFormat.h"

namespace Vantrel {
namespace Record {

using namespace Mcap;

namespace {

// Turns an opcode into a readable name for error texts. Opcode 0 and anything past 0x0F fall back
// to the hex form, so 0x07 gives "message index" and 0x42 gives "opcode 0x42".
std::string recordName(uint8_t opcode) {
  static const char* const kNames[] = {nullptr,      "header",           "footer",
                                       "schema",     "channel",          "message",
                                       "chunk",      "message index",    "chunk index",
                                       "attachment", "attachment index", "statistics",
                                       "metadata",   "metadata index",   "summary offset",
                                       "data end"};
  if (opcode < sizeof kNames / sizeof kNames[0] && kNames[opcode]) return kNames[opcode];
  char text[32];
  static_cast<void>(std::snprintf(text, sizeof text, "opcode 0x%02x", opcode));  // fits: one byte
  return text;
}

std::string hex32(uint32_t value) {
  char text[16];
  static_cast<void>(std::snprintf(text, sizeof text, "0x%08x", value));  // fits: four bytes
  return text;
}

// Reads a u32 byte length, takes exactly that many bytes from `fields`, then reads key and value
// strings inside that bound until they are used up. If the outer skip fails, `fields` is left
// failed too, so callers may check either one. A zero length gives an empty map and true. If the
// last string overruns the bound, the result is false. A repeated key keeps its last value.
bool readMap(FieldReader& fields, StringMap& entries) {
  const uint32_t size = fields.u32();
  const uint8_t* start = fields.skip(size);
  if (!start) return false;
  FieldReader body(start, size);
  while (body.ok() && body.remaining() > 0) {
    std::string key = body.string();
    std::string value = body.string();
    // An entry is stored only when both its key and its value were read whole.
    if (body.ok()) entries[key] = value;
  }
  return body.ok();
}

}  // namespace

McapReader::~McapReader() { reset(); }

// Unmaps only what `open(path)` mapped, because caller-owned bytes are never mapped here. Since
// every `open` starts here, the `data` of messages taken from the previous file stops being valid
// after a reopen.
void McapReader::reset() {
  if (m_Mapping) ::munmap(m_Mapping, m_MappingSize);
  m_Mapping = nullptr;
  m_MappingSize = 0;
  m_Name.clear();
  m_Data = nullptr;
  m_Size = 0;
  m_Section = Section::Data;
  m_Position = 0;
  m_DataCrc = 0;
  m_ChunkStart = 0;
  m_ChunkRecords = nullptr;
  m_ChunkSize = 0;
  m_ChunkPosition = 0;
  m_Error.clear();
  m_Problem = Problem::None;
  m_Profile.clear();
  m_Library.clear();
  m_Schemas.clear();
  m_Channels.clear();
  m_Metadata.clear();
}

// Stores the problem and the text with the name in front. Setting Done makes this `next` and every
// later one return Error until the next `open`. It returns false so that callers can write `return
// fail(...)`.
bool McapReader::fail(Problem problem, const std::string& what) {
  m_Problem = problem;
  m_Error = m_Name + " " + what;
  m_Section = Section::Done;
  return false;
}

// Maps the whole file privately and read-only, then closes the descriptor; the mapping stays
// usable without it. A zero-length file is not mapped.
bool McapReader::open(const std::string& path) {
  reset();
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (descriptor == -1 || ::fstat(descriptor, &status) != 0) {
    m_Name = path;
    // errno is saved before `close`, because `close` may overwrite it.
    const int cause = errno;
    if (descriptor != -1) ::close(descriptor);
    return fail(Problem::Unreadable, std::string("cannot be read: ") + std::strerror(cause));
  }
  const size_t size = static_cast<size_t>(status.st_size);
  if (size > 0) {
    m_Mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (m_Mapping == MAP_FAILED) {
      m_Mapping = nullptr;
      m_Name = path;
      const int cause = errno;
      ::close(descriptor);
      return fail(Problem::Unreadable, std::string("cannot be read: ") + std::strerror(cause));
    }
    m_MappingSize = size;
    ::madvise(m_Mapping, size, MADV_SEQUENTIAL);
  }
  ::close(descriptor);
  // For an empty file there is no mapping, so `begin` gets a readable pointer with size 0 and
  // reports the file as Foreign.
  static const uint8_t kEmpty = 0;
  return begin(m_Mapping ? m_Mapping : &kEmpty, size, path);
}

bool McapReader::open(const void* data, size_t size, const std::string& name) {
  reset();
  return begin(data, size, name);
}

// Compares only the bytes that are there. A file that matches part of the magic counts as cut off,
// not as foreign: five bytes "\x89MCAP" compare equal over 5 bytes and fail as Truncated at byte
// 5.
bool McapReader::begin(const void* data, size_t size, const std::string& name) {
  m_Name = name;
  m_Data = static_cast<const uint8_t*>(data);
  m_Size = size;
  const size_t present = size < kMagicSize ? size : kMagicSize;
  if (size == 0 || std::memcmp(m_Data, kMagic, present) != 0) {
    return fail(Problem::Foreign, "is not an MCAP file: it does not begin with the MCAP magic");
  }
  if (size < kMagicSize) {
    return fail(Problem::Truncated,
                "is cut off at byte " + std::to_string(size) + ", inside the leading magic");
  }
  // The data-section CRC starts with the leading magic.
  m_DataCrc = crc32(0, m_Data, kMagicSize);
  m_Position = kMagicSize;
  return readHeader();
}

// If nothing follows the magic, the opcode test is skipped and the header is reported as cut off.
// The profile and library strings are read within the header's stated length, and any bytes after
// them are ignored. The whole header record is folded into `m_DataCrc`.
bool McapReader::readHeader() {
  const uint64_t left = m_Size - m_Position;
  if (left >= 1 && m_Data[m_Position] != kHeader) {
    return fail(Problem::Corrupt, "is corrupt at byte 8: its first record is a " +
                                      recordName(m_Data[m_Position]) + ", not a header");
  }
  FieldReader prefix(m_Data + m_Position, left);
  prefix.u8();
  const uint64_t length = prefix.u64();
  if (!prefix.ok() || length > prefix.remaining()) {
    return fail(Problem::Truncated,
                "is cut off at byte " + std::to_string(m_Size) + ", inside the header at byte 8");
  }
  FieldReader fields(prefix.here(), length);
  m_Profile = fields.string();
  m_Library = fields.string();
  if (!fields.ok()) return fail(Problem::Corrupt, "is corrupt at byte 8: the header is malformed");
  m_DataCrc = crc32(m_DataCrc, m_Data + m_Position, kRecordPrefixSize + length);
  m_Position += kRecordPrefixSize + length;
  return true;
}

// Each `dataRecord` or `chunkRecord` call handles one record, and only a message sets `produced`.
// Other records make the loop go on. When the footer or summary check moves the reader to Done,
// the next pass returns End.
McapReader::Result McapReader::next(McapMessage& message) {
  bool produced = false;
  while (!produced) {
    switch (m_Section) {
      case Section::Done:
        return m_Problem == Problem::None ? Result::End : Result::Error;
      case Section::Chunk:
        if (!chunkRecord(message, produced)) return Result::Error;
        break;
      case Section::Data:
        if (!dataRecord(message, produced)) return Result::Error;
        break;
    }
  }
  return Result::Message;
}

// The bounds are checked in order: no bytes left means the data end record is missing; fewer than
// 9 bytes means the record prefix is cut off; otherwise the stated length must fit. For example, a
// record at byte 100 of a 120-byte file has 11 content bytes available, so a length of 15 fails
// with "needs 15 bytes, the file holds 11".
bool McapReader::dataRecord(McapMessage& message, bool& produced) {
  const uint64_t start = m_Position;
  const uint64_t left = m_Size - start;
  if (left == 0) {
    return fail(Problem::Truncated, "is cut off at byte " + std::to_string(m_Size) +
                                        ": it ends before the data end record");
  }
  if (left < kRecordPrefixSize) {
    return fail(Problem::Truncated, "is cut off at byte " + std::to_string(m_Size) +
                                        ", inside the record at byte " + std::to_string(start));
  }
  FieldReader prefix(m_Data + start, kRecordPrefixSize);
  const uint8_t opcode = prefix.u8();
  const uint64_t length = prefix.u64();
  const std::string where = "the " + recordName(opcode) + " at byte " + std::to_string(start);
  if (length > left - kRecordPrefixSize) {
    return fail(Problem::Truncated, "is cut off at byte " + std::to_string(m_Size) + ": " + where +
                                        " needs " + std::to_string(length) +
                                        " bytes, the file holds " +
                                        std::to_string(left - kRecordPrefixSize));
  }
  const uint8_t* content = m_Data + start + kRecordPrefixSize;
  // `m_Position` moves past the record before dispatch, so `finish` and the footer branch see the
  // byte right after it.
  m_Position = start + kRecordPrefixSize + length;

  switch (opcode) {
    case kChunk:
      // `startChunk` folds the chunk into the CRC itself. The data end record goes into `finish`
      // without being folded in, so the CRC it checks covers everything before it.
      return startChunk(start, content, length);
    case kDataEnd:
      return finish(start, content, length);
    case kFooter:
      // A file without a data end record or summary: nothing but the closing magic may follow.
      if (m_Size - m_Position != kMagicSize ||
          std::memcmp(m_Data + m_Position, kMagic, kMagicSize) != 0) {
        return fail(Problem::Corrupt, "is corrupt at byte " + std::to_string(m_Position) +
                                          ": the closing magic does not follow the footer");
      }
      m_Section = Section::Done;
      return true;
    // The message record still falls through to the CRC update below before `next` returns it.
    case kMessage:
      if (!parseMessage(content, length, where, message)) return false;
      produced = true;
      break;
    case kSchema:
      if (!addSchema(content, length, where)) return false;
      break;
    case kChannel:
      if (!addChannel(content, length, where)) return false;
      break;
    case kMetadata:
      if (!addMetadata(content, length, where)) return false;
      break;
    // A second header, or opcode 0, inside the data section is treated as corruption.
    case kHeader:
    case 0:
      return fail(Problem::Corrupt, "is corrupt at byte " + std::to_string(start) + ": " + where +
                                        " cannot stand in the data section");
    default:
      break;  // indexes, attachments, private and future records: nothing to hand out
  }
  // Only records handled in this function reach this line; chunk records were folded in by
  // `startChunk`.
  m_DataCrc = crc32(m_DataCrc, m_Data + start, kRecordPrefixSize + length);
  return true;
}

// Reads the chunk fields within the record's content, with the records bounded by `recordsSize`.
// It accepts only empty compression and equal sizes. A stored CRC of 0 skips the check.
bool McapReader::startChunk(uint64_t recordStart, const uint8_t* content, uint64_t size) {
  const std::string where = "the chunk at byte " + std::to_string(recordStart);
  FieldReader fields(content, size);
  fields.u64();  // message start and end time: the messages carry their own
  fields.u64();
  const uint64_t uncompressedSize = fields.u64();
  const uint32_t storedCrc = fields.u32();
  const std::string compression = fields.string();
  const uint64_t recordsSize = fields.u64();
  const uint64_t recordsOffset = fields.position();
  const uint8_t* records = fields.skip(recordsSize);
  if (!fields.ok()) {
    return fail(Problem::Corrupt, "is corrupt at byte " + std::to_string(recordStart) + ": " +
                                      where + " is malformed");
  }
  if (!compression.empty()) {
    return fail(Problem::Unsupported, "uses compression '" + compression + "' in " + where +
                                          ", which this reader does not read");
  }
  if (uncompressedSize != recordsSize) {
    return fail(Problem::Corrupt, "is corrupt at byte " + std::to_string(recordStart) + ": " +
                                      where + " gives two sizes for its records");
  }
  // The records' CRC is computed once. It is used both to check the chunk before any of its
  // messages is handed out and, through combine, to extend the data CRC without reading the
  // records a second time.
  const uint32_t recordsCrc = crc32(0, records, recordsSize);
  if (storedCrc != 0 && storedCrc != recordsCrc) {
    return fail(Problem::Corrupt, "is corrupt at byte " + std::to_string(recordStart) + ": " +
                                      where + " has CRC " + hex32(storedCrc) +
                                      ", its records give " + hex32(recordsCrc));
  }
  // This covers the opcode, the length and the chunk fields up to and including records_size,
  // since `recordsOffset` is measured from the start of the content.
  m_DataCrc = crc32(m_DataCrc, m_Data + recordStart, kRecordPrefixSize + recordsOffset);
  m_DataCrc = crc32Combine(m_DataCrc, recordsCrc, recordsSize);
  // Any bytes in the chunk content after the records, usually none.
  m_DataCrc = crc32(m_DataCrc, records + recordsSize, size - recordsOffset - recordsSize);
  m_ChunkStart = recordStart;
  m_ChunkRecords = records;
  m_ChunkSize = recordsSize;
  m_ChunkPosition = 0;
  m_Section = Section::Chunk;
  return true;
}

// Positions here are relative to the start of the chunk's records. When none are left, the reader
// goes back to Data without producing a message, so `next` loops on. Records inside a chunk are
// not folded into the CRC again, and metadata and other opcodes fall to the default and are
// skipped.
bool McapReader::chunkRecord(McapMessage& message, bool& produced) {
  const uint64_t left = m_ChunkSize - m_ChunkPosition;
  if (left == 0) {
    m_Section = Section::Data;
    return true;
  }
  const std::string chunk = "the chunk at byte " + std::to_string(m_ChunkStart);
  // The prefix reader is bounded by the bytes left in the chunk. A prefix cut off by the chunk's
  // end therefore fails `ok()`, and so does a length that reaches past it.
  FieldReader prefix(m_ChunkRecords + m_ChunkPosition, left);
  const uint8_t opcode = prefix.u8();
  const uint64_t length = prefix.u64();
  const std::string where =
      "the " + recordName(opcode) + " at byte " + std::to_string(m_ChunkPosition) + " of " + chunk;
  if (!prefix.ok() || length > prefix.remaining()) {
    return fail(Problem::Corrupt, "is corrupt at byte " + std::to_string(m_ChunkStart) + ": " +
                                      where + " runs past the chunk's end");
  }
  const uint8_t* content = prefix.here();
  m_ChunkPosition += kRecordPrefixSize + length;
  switch (opcode) {
    case kMessage:
      if (!parseMessage(content, length, where, message)) return false;
      produced = true;
      return true;
    case kSchema:
      return addSchema(content, length, where);
    case kChannel:
      return addChannel(content, length, where);
    case 0:
      return fail(Problem::Corrupt, "is corrupt at byte " + std::to_string(m_ChunkStart) + ": " +
                                        where + " is no record");
    default:
      return true;
  }
}

// Reads the fixed 22 bytes of channel id, sequence and the two times, and takes the rest as the
// payload. `data` points into the bytes being read and is not copied. The channel must already be
// known. The fields of `message` are overwritten even when this fails.
bool McapReader::parseMessage(const uint8_t* content, uint64_t size, const std::string& where,
                              McapMessage& message) {
  FieldReader fields(content, size);
  message.channelId = fields.u16();
  message.sequence = fields.u32();
  message.logTime = fields.u64();
  message.publishTime = fields.u64();
  if (!fields.ok()) return fail(Problem::Corrupt, "is corrupt: " + where + " is malformed");
  if (m_Channels.count(message.channelId) == 0) {
    return fail(Problem::Corrupt, "is corrupt: " + where + " is on channel " +
                                      std::to_string(message.channelId) +
                                      ", which no channel record defines before it");
  }
  message.data = fields.here();
  message.size = fields.remaining();
  return true;
}

// The schema data is prefixed by a u32 length, and bytes after it are ignored. `emplace` keeps the
// first schema seen for an id, so a later record with the same id changes nothing.
bool McapReader::addSchema(const uint8_t* content, uint64_t size, const std::string& where) {
  FieldReader fields(content, size);
  McapSchema schema;
  schema.id = fields.u16();
  schema.name = fields.string();
  schema.encoding = fields.string();
  schema.data = fields.bytes(fields.u32());
  if (!fields.ok()) return fail(Problem::Corrupt, "is corrupt: " + where + " is malformed");
  if (schema.id != 0) m_Schemas.emplace(schema.id, std::move(schema));  // id 0 is to be ignored
  return true;
}

// A schemaId of 0 means the channel has no schema; any other id must already be known. As with
// schemas, `emplace` keeps the first channel seen for an id.
bool McapReader::addChannel(const uint8_t* content, uint64_t size, const std::string& where) {
  FieldReader fields(content, size);
  McapChannel channel;
  channel.id = fields.u16();
  channel.schemaId = fields.u16();
  channel.topic = fields.string();
  channel.messageEncoding = fields.string();
  if (!fields.ok() || !readMap(fields, channel.metadata)) {
    return fail(Problem::Corrupt, "is corrupt: " + where + " is malformed");
  }
  if (channel.schemaId != 0 && m_Schemas.count(channel.schemaId) == 0) {
    return fail(Problem::Corrupt, "is corrupt: " + where + " refers to schema " +
                                      std::to_string(channel.schemaId) +
                                      ", which no schema record defines before it");
  }
  m_Channels.emplace(channel.id, std::move(channel));
  return true;
}

// Metadata records are kept in file order, and repeated names are all kept.
bool McapReader::addMetadata(const uint8_t* content, uint64_t size, const std::string& where) {
  FieldReader fields(content, size);
  McapMetadata metadata;
  metadata.name = fields.string();
  if (!fields.ok() || !readMap(fields, metadata.entries)) {
    return fail(Problem::Corrupt, "is corrupt: " + where + " is malformed");
  }
  m_Metadata.push_back(std::move(metadata));
  return true;
}

// The data end content starts with a u32 CRC, and 0 means no CRC was stored. The summary is
// searched from `m_Position`, which already lies past this record.
bool McapReader::finish(uint64_t dataEndStart, const uint8_t* content, uint64_t size) {
  FieldReader fields(content, size);
  const uint32_t storedCrc = fields.u32();
  if (!fields.ok()) {
    return fail(Problem::Corrupt, "is corrupt at byte " + std::to_string(dataEndStart) +
                                      ": the data end record is malformed");
  }
  if (storedCrc != 0 && storedCrc != m_DataCrc) {
    return fail(Problem::Corrupt, "is corrupt: the data section has CRC " + hex32(storedCrc) +
                                      ", its bytes give " + hex32(m_DataCrc));
  }
  return summary(m_Position);
}

// The tail is 9 + 20 + 8 = 37 bytes, so in a 1000-byte file the footer starts at byte 963. A
// summary_start of 0 means there is no summary. Otherwise it must lie between the data end and the
// footer, and it may equal `footerStart` when the summary is empty.
bool McapReader::summary(uint64_t start) {
  // The footer and the closing magic sit at the very end; the summary lies between.
  const uint64_t tail = kFooterRecordSize + kMagicSize;
  if (m_Size - start < tail || std::memcmp(m_Data + m_Size - kMagicSize, kMagic, kMagicSize) != 0) {
    return fail(Problem::Truncated, "is cut off at byte " + std::to_string(m_Size) +
                                        ": it ends after the data end record, before the footer "
                                        "and the closing magic");
  }
  const uint64_t footerStart = m_Size - tail;
  FieldReader footer(m_Data + footerStart, kFooterRecordSize);
  const uint8_t opcode = footer.u8();
  const uint64_t length = footer.u64();
  const uint64_t summaryStart = footer.u64();
  footer.u64();  // the summary offset section: not needed to read in order
  const uint32_t storedCrc = footer.u32();
  const std::string where = "is corrupt at byte " + std::to_string(footerStart) + ": ";
  if (opcode != kFooter || length != kFooterRecordSize - kRecordPrefixSize) {
    return fail(Problem::Corrupt, where + "no footer stands before the closing magic");
  }
  if (summaryStart != 0 && (summaryStart < start || summaryStart > footerStart)) {
    return fail(Problem::Corrupt, where + "the footer places the summary outside the file's end");
  }
  // Every record between the data end and the footer must be whole.
  for (uint64_t position = start; position < footerStart;) {
    // Records are walked by their lengths only, and their contents are not parsed. Bounding the
    // reader at `footerStart` makes a length that reaches into the footer fail.
    FieldReader prefix(m_Data + position, footerStart - position);
    prefix.u8();
    const uint64_t recordLength = prefix.u64();
    if (!prefix.ok() || recordLength > prefix.remaining()) {
      return fail(Problem::Corrupt, "is corrupt at byte " + std::to_string(position) +
                                        ": a summary record runs into the footer");
    }
    position += kRecordPrefixSize + recordLength;
  }
  if (storedCrc != 0 && summaryStart != 0) {
    // The summary CRC covers the summary and the footer up to its CRC field, but not the field
    // itself. With summaryStart 900 and footerStart 963, that is 963 + 29 − 4 − 900 = 88 bytes.
    const uint64_t covered = footerStart + kFooterRecordSize - 4 - summaryStart;
    const uint32_t crc = crc32(0, m_Data + summaryStart, covered);
    if (crc != storedCrc) {
      return fail(Problem::Corrupt, "is corrupt: the summary has CRC " + hex32(storedCrc) +
                                        ", its bytes give " + hex32(crc));
    }
  }
  // The position moves to the file size, so progress shows the whole file as read.
  m_Position = m_Size;
  m_Section = Section::Done;
  return true;
}

}  // namespace Record
}  // namespace Vantrel
