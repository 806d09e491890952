// A writer of MCAP files (the robotics log container, major version 0) that stays readable when the
// process dies at any point: every message goes to the file in a chunk of its own, with its CRC and
// its message index, in one system call before `writeMessage` returns, so a file cut off by a crash
// or kill -9 holds every message written before the cut, up to the last complete chunk. `close`
// adds the summary section (schemas, channels, chunk indexes, metadata index, statistics), the
// summary offsets and the footer, so that indexed readers can seek.
//
// Payloads are written as the caller hands them over, as a list of pieces (gathered by the kernel,
// never copied here), so a message that lies in several buffers needs no joining. Failures are
// result codes; the first one is kept in `error()` and every call after it fails too.
#ifndef VANTREL_RECORD_MCAP_WRITER_H
#define VANTREL_RECORD_MCAP_WRITER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Vantrel {
namespace Record {

/// One piece of a message payload; a payload is the concatenation of its pieces.
struct Piece {
  const void* data;
  size_t size;
};

/// Ordered, so that the file's bytes do not depend on hashing.
using StringMap = std::map<std::string, std::string>;

class McapWriter {
 public:
  McapWriter() = default;
  ~McapWriter();  // closes a file still open, so that a normal exit leaves a complete file
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;

  /// Creates (or truncates) `path` and writes the magic and the header record.
  bool open(const std::string& path, const std::string& profile, const std::string& library);
  /// Schemas, channels and metadata go to the data section at once and again to the summary.
  bool addSchema(uint16_t id, const std::string& name, const std::string& encoding,
                 const std::string& data);
  bool addChannel(uint16_t id, uint16_t schemaId, const std::string& topic,
                  const std::string& messageEncoding, const StringMap& metadata);
  bool addMetadata(const std::string& name, const StringMap& entries);
  /// One message in a chunk of its own. `logTime` and `publishTime` are nanoseconds.
  bool writeMessage(uint16_t channelId, uint32_t sequence, uint64_t logTime, uint64_t publishTime,
                    const Piece* pieces, size_t pieceCount);
  /// Writes the data end, the summary and the footer and closes the file.
  bool close();

  bool isOpen() const { return m_Descriptor != -1; }
  const std::string& error() const { return m_Error; }
  uint64_t bytesWritten() const { return m_Offset; }

 private:
  struct Buffer {
    const void* data;
    size_t size;
  };
  // Writes the buffers in order and advances the offset; the caller keeps the data-section CRC,
  // since for a chunk it has most of it already.
  bool emit(const std::vector<Buffer>& buffers);
  bool emitRecord(const std::string& record);
  bool fail(const std::string& what);
  bool usable();

  int m_Descriptor = -1;
  std::string m_Path;
  std::string m_Error;
  uint64_t m_Offset = 0;
  uint32_t m_DataCrc = 0;  // of every byte written so far, while in the data section

  // What the summary repeats or indexes, kept as the records' encoded bytes.
  std::string m_SchemaRecords;
  std::string m_ChannelRecords;
  std::string m_ChunkIndexRecords;
  std::string m_MetadataIndexRecords;
  std::map<uint16_t, uint64_t> m_MessagesPerChannel;
  uint64_t m_MessageCount = 0;
  uint32_t m_SchemaCount = 0;
  uint32_t m_MetadataCount = 0;
  uint32_t m_ChunkCount = 0;
  uint64_t m_FirstLogTime = 0;
  uint64_t m_LastLogTime = 0;

  std::string m_Scratch;  // the chunk's leading bytes, reused from message to message
  std::string m_Trailer;  // the message index after it
  std::vector<Buffer> m_Buffers;
};

}  // namespace Record
}  // namespace Vantrel

#endif
