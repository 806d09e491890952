// A writer of MCAP files (the robotics log container, major version 0) that ends every file well
// and holds little memory however long it records.
//
// Chunks: a message whose payload is at least `ChunkLimits::ownChunkFrom` bytes goes to the file
// in a chunk of its own, with its CRC and message index, in one system call (its payload gathered
// by the kernel from the caller's pieces, never copied here). Smaller messages are copied into a
// shared chunk that is written once it holds `ChunkLimits::bytes` or spans `ChunkLimits::span` of
// log time, before a message of its own chunk, and at `flush` and `close`. A file cut off by a
// crash reads up to its last complete chunk: it loses at most the open shared chunk.
//
// Memory: what the summary needs (a chunk index per chunk) is kept in memory up to a bound and
// beyond it in an unnamed temporary file beside the recording, read back by `close`.
//
// Ending well: ahead of each chunk the writer reserves on disk (fallocate) the room that the
// summary will need, and checks the process's file-size limit. On a disk it reserves 64 MiB ahead,
// one call per 64 MiB written; in memory (tmpfs), where a reservation allocates and zeroes its
// pages there and then, no further than the chunk and the summary need, so that no write pays at
// once for the pages of the chunks after it. A write that fails cuts the file back to its last
// whole chunk; `close` then writes the data end, the summary and the footer there, so that indexed
// readers open the file even after a full disk, and syncs it to the disk (fdatasync), so that a
// failed write-back is reported. A write above the file-size limit fails with EFBIG and never
// raises SIGXFSZ.
//
// A new file replaces an existing one by rename (never truncation in place), so that whoever has
// the old one open or mapped keeps its bytes.
//
// Failures are result codes; the first one is kept in `error()` and every write after it fails
// too.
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

/// How messages are grouped into chunks.
struct ChunkLimits {
  size_t bytes = size_t{1} << 20;  // a shared chunk is written once its records reach this
  uint64_t span = 1000000000;      // or once its messages span this much log time (ns)
  size_t ownChunkFrom = 64 << 10;  // payloads of at least this many bytes get a chunk of their own
};

class McapWriter {
 public:
  explicit McapWriter(ChunkLimits limits = {}) : m_Limits(limits) {}
  ~McapWriter();  // closes a file still open, so that a normal exit leaves a complete file
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;

  /// Creates a new file at `path` (replacing one that is there) and writes the magic and the
  /// header record.
  bool open(const std::string& path, const std::string& profile, const std::string& library);
  /// Schemas, channels and metadata go to the data section at once and again to the summary.
  bool addSchema(uint16_t id, const std::string& name, const std::string& encoding,
                 const std::string& data);
  bool addChannel(uint16_t id, uint16_t schemaId, const std::string& topic,
                  const std::string& messageEncoding, const StringMap& metadata);
  bool addMetadata(const std::string& name, const StringMap& entries);
  /// One message, in the shared chunk or in a chunk of its own (see ChunkLimits). `logTime` and
  /// `publishTime` are nanoseconds.
  bool writeMessage(uint16_t channelId, uint32_t sequence, uint64_t logTime, uint64_t publishTime,
                    const Piece* pieces, size_t pieceCount);
  /// Writes the shared chunk, if it holds messages.
  bool flush();
  /// Writes the open chunk, the data end, the summary and the footer, syncs and closes the file.
  /// After a failed write the file still ends well (at its last whole chunk), and close reports
  /// the failure.
  bool close();

  bool isOpen() const { return m_Descriptor != -1; }
  const std::string& error() const { return m_Error; }
  uint64_t bytesWritten() const { return m_Offset; }
  /// The memory the writer holds: the shared chunk and what the summary needs kept in memory.
  size_t heldBytes() const;

 private:
  struct Buffer {
    const void* data;
    size_t size;
  };
  // Writes one chunk (or other data-section records) at the end of the data: reserves room for
  // the summary after it first. On failure, cuts the file back to where the buffers began.
  bool emitData(const std::vector<Buffer>& buffers, uint64_t size);
  bool emitRecord(const std::string& record);
  bool writeAt(uint64_t offset, const std::vector<Buffer>& buffers);
  bool roomFor(uint64_t end);
  // A chunk's records, its message indexes and its chunk index; the CRC of the records is known.
  bool emitChunk(uint64_t startTime, uint64_t endTime, const std::vector<Buffer>& records,
                 uint64_t recordsSize, uint32_t recordsCrc);
  bool appendToSharedChunk(uint16_t channelId, uint32_t sequence, uint64_t logTime,
                           uint64_t publishTime, const Piece* pieces, size_t pieceCount);
  void keepChunkIndex(const std::string& record);
  uint64_t summaryBound() const;
  bool writeSummary();
  bool fail(const std::string& what);
  bool failWithErrno(const std::string& what);
  bool usable();

  ChunkLimits m_Limits;
  int m_Descriptor = -1;
  std::string m_Path;
  std::string m_Error;
  uint64_t m_Offset = 0;        // the end of the last whole record written
  uint64_t m_ReservedEnd = 0;   // disk space is reserved up to here
  bool m_CanReserve = true;     // false where the file system reserves nothing
  uint64_t m_ReserveAhead = 0;  // reserved beyond what the next chunk and the summary need
  uint32_t m_DataCrc = 0;       // of every byte up to m_Offset

  // The shared chunk: its records, and per channel its message index entries (time, offset).
  std::string m_ChunkRecords;
  std::map<uint16_t, std::string> m_ChunkMessageIndex;
  uint64_t m_ChunkStartTime = 0;
  uint64_t m_ChunkEndTime = 0;

  // What the summary repeats or indexes, kept as the records' encoded bytes; the chunk indexes
  // beyond a bound go to m_Spill.
  std::string m_SchemaRecords;
  std::string m_ChannelRecords;
  std::string m_ChunkIndexRecords;
  std::string m_MetadataIndexRecords;
  int m_Spill = -1;  // unnamed temporary file beside the recording; -1 until needed
  uint64_t m_SpilledBytes = 0;
  std::map<uint16_t, uint64_t> m_MessagesPerChannel;
  uint64_t m_MessageCount = 0;
  uint32_t m_SchemaCount = 0;
  uint32_t m_MetadataCount = 0;
  uint32_t m_ChunkCount = 0;
  uint64_t m_FirstLogTime = 0;
  uint64_t m_LastLogTime = 0;

  std::string m_Scratch;  // a chunk's leading bytes, reused from chunk to chunk
  std::string m_Trailer;  // its message indexes after it
  std::vector<Buffer> m_Buffers;
};

}  // namespace Record
}  // namespace Vantrel

#endif
