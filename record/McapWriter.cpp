/*
 * Writes an MCAP recording through one descriptor at a running offset: open lays down the magic
 * and header, the add methods and writeMessage emit data-section records, and close appends the
 * data end, summary, footer and closing magic. Small messages build up in a shared chunk buffer,
 * while large ones are written straight from the caller's pieces; both paths meet in emitChunk,
 * which builds the chunk's leading bytes, its message indexes and its chunk index. Every emit goes
 * through emitData, which first reserves disk room for the data plus a bound on the summary, so
 * writeSummary can still finish after a later write fails. Copies of the schema, channel, chunk
 * index and metadata index records build up for the summary, and chunk indexes move to a temporary
 * file once they pass a size bound.
 */
#include "McapWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "McapFormat.h"

namespace Vantrel {
namespace Record {

using namespace Mcap;

namespace {

// Disk space reserved beyond what the next chunk and the summary need, so that reserving costs
// one call per this many bytes written. Not in memory (see McapWriter.h).
constexpr uint64_t kReserveAhead = uint64_t{64} << 20;
// The chunk indexes kept in memory before they go to the temporary file.
constexpr size_t kSpillFrom = size_t{256} << 10;
// A message index entry: log time and offset.
constexpr uint64_t kMessageIndexEntrySize = 8 + 8;

// A record's opcode and content length, in front of `content`.
std::string record(Opcode opcode, const std::string& content) {
  // Example: a 5-byte content gives 1 opcode byte, an 8-byte length holding 5, then the 5 content
  // bytes, 14 bytes in all.
  std::string out;
  FieldWriter(out).u8(opcode).u64(content.size()).bytes(content);
  return out;
}

// Writes key and value strings in key order, then prefixes them with their total byte length as a
// u32, so a reader can skip the whole map; an empty map is just a zero length.
std::string encodeMap(const StringMap& entries) {
  std::string body;
  FieldWriter fields(body);
  for (const auto& [key, value] : entries) fields.string(key).string(value);
  std::string out;
  FieldWriter(out).u32(static_cast<uint32_t>(body.size())).bytes(body);
  return out;
}

// A message record up to its payload.
void appendMessageHeader(std::string& out, uint16_t channelId, uint32_t sequence, uint64_t logTime,
                         uint64_t publishTime, uint64_t payloadSize) {
  // The length counts channel id (2), sequence (4), both times (8 each) and the payload, which the
  // caller appends afterwards. Example: a 100-byte payload gives a length of 122.
  FieldWriter(out)
      .u8(kMessage)
      .u64(2 + 4 + 8 + 8 + payloadSize)
      .u16(channelId)
      .u32(sequence)
      .u64(logTime)
      .u64(publishTime);
}

// Example: "a.mcap" gives ".", "/a.mcap" gives "/", and "/data/a.mcap" gives "/data".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Blocks SIGXFSZ on this thread while a write runs: a write above the file-size limit then fails
// with EFBIG instead of ending the process, and the signal it raised is taken back here.
class FileSizeSignalHeld {
 public:
  // Blocks SIGXFSZ alone and saves the thread's previous mask for the destructor to restore.
  FileSizeSignalHeld() {
    sigemptyset(&m_Signal);
    sigaddset(&m_Signal, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &m_Signal, &m_Saved);
  }
  ~FileSizeSignalHeld() {
    // A pending SIGXFSZ must be consumed before the mask is restored, or unblocking would deliver
    // it and end the process; the zero timeout stops the loop as soon as none is pending.
    if (m_Raised) {
      const timespec none{0, 0};
      while (sigtimedwait(&m_Signal, nullptr, &none) == SIGXFSZ) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_Saved, nullptr);
  }
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;
  // writeAt calls this when a write fails with EFBIG, the case in which the kernel raises the
  // signal.
  void raised() { m_Raised = true; }

 private:
  sigset_t m_Signal;
  sigset_t m_Saved;
  bool m_Raised = false;
};

}  // namespace

McapWriter::~McapWriter() {
  // Closing here writes the summary of a recording that was left open; close resets m_Spill, so
  // the next line acts only when close did not run.
  if (isOpen()) close();
  if (m_Spill != -1) ::close(m_Spill);
}

bool McapWriter::fail(const std::string& what) {
  // Only the first message is kept, so error() names the failure that started the chain; the false
  // result lets callers return this call directly.
  if (m_Error.empty()) m_Error = what;
  return false;
}

bool McapWriter::failWithErrno(const std::string& what) {
  // strerror reads errno at once; callers that make other calls first save and restore errno
  // themselves.
  return fail(what + ": " + std::strerror(errno));
}

bool McapWriter::usable() {
  // Once any error is recorded, every public write stops here without adding a new message.
  if (!m_Error.empty()) return false;
  if (!isOpen()) return fail("the recording is not open");
  return true;
}

size_t McapWriter::heldBytes() const {
  // Capacities, not sizes, are counted: the buffers are emptied with clear() between chunks, which
  // keeps their allocation.
  size_t held = m_ChunkRecords.capacity() + m_SchemaRecords.capacity() +
                m_ChannelRecords.capacity() + m_ChunkIndexRecords.capacity() +
                m_MetadataIndexRecords.capacity() + m_Scratch.capacity() + m_Trailer.capacity() +
                m_Buffers.capacity() * sizeof(Buffer);
  for (const auto& [channel, entries] : m_ChunkMessageIndex) held += entries.capacity();
  return held;
}

bool McapWriter::open(const std::string& path, const std::string& profile,
                      const std::string& library) {
  // One writer, one file: the summary is built from everything written since open.
  if (isOpen() || !m_Path.empty()) return fail("this writer has already recorded " + m_Path);
  // m_Path is set before creation can fail, so even a failed open makes the writer refuse a second
  // one.
  m_Path = path;
  // A new file renamed over the old one: a reader that has the old one mapped keeps its bytes.
  std::string created = path + ".XXXXXX";
  // The temporary name lies in the same directory as path, so the rename below stays on one file
  // system and replaces the target in one step.
  m_Descriptor = ::mkostemp(created.data(), O_CLOEXEC);
  if (m_Descriptor == -1) return failWithErrno("cannot create " + path);
  // mkostemp creates the file readable by its owner only; fchmod widens it to 0644 before it takes
  // the final name.
  if (::fchmod(m_Descriptor, 0644) != 0 || ::rename(created.c_str(), path.c_str()) != 0) {
    // errno is saved because unlink and close can change it before the message is built.
    const int cause = errno;
    ::unlink(created.c_str());
    ::close(m_Descriptor);
    m_Descriptor = -1;
    errno = cause;
    return failWithErrno("cannot create " + path);
  }
  struct statfs fileSystem {};
  // If fstatfs fails, the file counts as being on disk and reserves ahead.
  const bool inMemory = ::fstatfs(m_Descriptor, &fileSystem) == 0 &&
                        static_cast<unsigned long>(fileSystem.f_type) == TMPFS_MAGIC;
  m_ReserveAhead = inMemory ? 0 : kReserveAhead;
  std::string header;
  FieldWriter(header).string(profile).string(library);
  // The magic goes through emitRecord like any record, so it is reserved for and counted in
  // m_DataCrc.
  return emitRecord(std::string(kMagic, kMagicSize)) && emitRecord(record(kHeader, header));
}

bool McapWriter::writeAt(uint64_t offset, const std::vector<Buffer>& buffers) {
  std::vector<iovec> pending;
  // Empty buffers are dropped, so a call with only empty buffers writes nothing and returns true.
  pending.reserve(buffers.size());
  for (const Buffer& buffer : buffers) {
    if (buffer.size > 0) pending.push_back({const_cast<void*>(buffer.data), buffer.size});
  }
  FileSizeSignalHeld held;
  size_t first = 0;
  while (first < pending.size()) {
    // At most IOV_MAX vectors go to one pwritev; the rest follow in later rounds at the advanced
    // offset.
    const int count = static_cast<int>(std::min<size_t>(pending.size() - first, IOV_MAX));
    const ssize_t written =
        ::pwritev(m_Descriptor, &pending[first], count, static_cast<off_t>(offset));
    // An interrupted call is retried with the same vectors and offset.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of zero bytes makes no progress, so it is reported as a full disk instead of
      // looping.
      if (written == 0) errno = ENOSPC;
      if (errno == EFBIG) held.raised();
      return false;
    }
    // Vectors written in full are skipped and the first partly written one is trimmed. Example:
    // vectors of 10 and 20 bytes with 15 written leave first at 1 and the second vector 5 bytes
    // in, 15 long.
    offset += static_cast<uint64_t>(written);
    size_t left = static_cast<size_t>(written);
    while (first < pending.size() && left >= pending[first].iov_len)
      left -= pending[first++].iov_len;
    if (left > 0) {
      pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + left;
      pending[first].iov_len -= left;
    }
  }
  return true;
}

// The summary and what closes the file, at most, as things stand.
uint64_t McapWriter::summaryBound() const {
  const uint64_t channels = m_MessagesPerChannel.size();
  // Statistics: the record prefix, 46 bytes of fixed fields and 10 per channel (id and count).
  // Example: 3 channels give the prefix plus 76 bytes.
  const uint64_t statistics = kRecordPrefixSize + 8 + 2 + 4 + 4 + 4 + 4 + 8 + 8 + 4 + channels * 10;
  // One offset record per summary group, of which there are at most five: schemas, channels, chunk
  // indexes, metadata indexes and statistics.
  const uint64_t offsets = 5 * (kRecordPrefixSize + 1 + 8 + 8);
  // The leading prefix plus 4 is the data end record with its CRC.
  return kRecordPrefixSize + 4 + m_SchemaRecords.size() + m_ChannelRecords.size() + m_SpilledBytes +
         m_ChunkIndexRecords.size() + m_MetadataIndexRecords.size() + statistics + offsets +
         kFooterRecordSize + kMagicSize;
}

// Room for the file to reach `end`: within the file-size limit, and reserved on disk.
bool McapWriter::roomFor(uint64_t end) {
  rlimit limit{};
  // The soft limit is checked first, with errno set to EFBIG, so the message matches what an
  // over-limit write would report.
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      end > limit.rlim_cur) {
    errno = EFBIG;
    return false;
  }
  // Nothing more is done once reservation proved unsupported, or when earlier reservations already
  // cover end.
  if (!m_CanReserve || end <= m_ReservedEnd) return true;
  // Tries end plus the margin first and, on ENOSPC, end alone. Example: reserved to 50 MiB and end
  // at 100 MiB: the first try asks for 114 MiB more, the second for 50 MiB. FALLOC_FL_KEEP_SIZE
  // leaves the file's visible size unchanged.
  for (const uint64_t target : {end + m_ReserveAhead, end}) {
    if (::fallocate(m_Descriptor, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(m_ReservedEnd),
                    static_cast<off_t>(target - m_ReservedEnd)) == 0) {
      m_ReservedEnd = target;
      return true;
    }
    if (errno != ENOSPC) {
      m_CanReserve = false;  // not supported here: a failed write is cut back instead
      return true;
    }
  }
  // Both attempts found the disk full; errno is still ENOSPC for the caller's message.
  return false;
}

bool McapWriter::emitData(const std::vector<Buffer>& buffers, uint64_t size) {
  const uint64_t start = m_Offset;
  // The chunk index that this chunk adds to the summary, at most.
  const uint64_t chunkIndex =
      kRecordPrefixSize + uint64_t{8} * 4 + 4 + 10 * m_MessagesPerChannel.size() + 8 + 4 + 8 + 8;
  // The reservation covers this data, the chunk index it may add, and the summary as it would then
  // stand, so whatever close writes after the last success already has its blocks.
  if (!roomFor(start + size + summaryBound() + chunkIndex)) {
    return failWithErrno("cannot write " + m_Path);
  }
  if (!writeAt(start, buffers)) {
    const int cause = errno;
    // Back to the last whole record, where close writes the summary.
    if (::ftruncate(m_Descriptor, static_cast<off_t>(start)) != 0) {
      // The partial record stays; the summary then cannot follow it.
    }
    errno = cause;
    return failWithErrno("cannot write " + m_Path);
  }
  // m_Offset moves only after a complete write, so it marks the end of the last whole record.
  m_Offset = start + size;
  return true;
}

bool McapWriter::emitRecord(const std::string& bytes) {
  if (!emitData({{bytes.data(), bytes.size()}}, bytes.size())) return false;
  // The CRC grows only after a successful write, keeping m_DataCrc in step with m_Offset.
  m_DataCrc = Mcap::crc32(m_DataCrc, bytes.data(), bytes.size());
  return true;
}

bool McapWriter::addSchema(uint16_t id, const std::string& name, const std::string& encoding,
                           const std::string& data) {
  if (!usable()) return false;
  if (id == 0) return fail("schema id 0 is reserved");
  std::string content;
  FieldWriter(content).u16(id).string(name).string(encoding).u32(data.size()).bytes(data);
  const std::string bytes = record(kSchema, content);
  // The summary copy is kept only once the record is in the data section, so a failed write leaves
  // neither.
  if (!emitRecord(bytes)) return false;
  m_SchemaRecords += bytes;
  ++m_SchemaCount;
  return true;
}

bool McapWriter::addChannel(uint16_t id, uint16_t schemaId, const std::string& topic,
                            const std::string& messageEncoding, const StringMap& metadata) {
  if (!usable()) return false;
  std::string content;
  FieldWriter(content)
      .u16(id)
      .u16(schemaId)
      .string(topic)
      .string(messageEncoding)
      .bytes(encodeMap(metadata));
  const std::string bytes = record(kChannel, content);
  if (!emitRecord(bytes)) return false;
  m_ChannelRecords += bytes;
  // emplace leaves an existing id's count unchanged; this entry is what writeMessage checks before
  // it accepts a message on the channel.
  m_MessagesPerChannel.emplace(id, 0);
  return true;
}

bool McapWriter::addMetadata(const std::string& name, const StringMap& entries) {
  if (!usable()) return false;
  std::string content;
  FieldWriter(content).string(name).bytes(encodeMap(entries));
  const std::string bytes = record(kMetadata, content);
  std::string index;
  // The index takes m_Offset before emitRecord advances it: that is where the metadata record
  // starts.
  FieldWriter(index).u64(m_Offset).u64(bytes.size()).string(name);
  if (!emitRecord(bytes)) return false;
  m_MetadataIndexRecords += record(kMetadataIndex, index);
  ++m_MetadataCount;
  return true;
}

bool McapWriter::writeMessage(uint16_t channelId, uint32_t sequence, uint64_t logTime,
                              uint64_t publishTime, const Piece* pieces, size_t pieceCount) {
  if (!usable()) return false;
  if (m_MessagesPerChannel.count(channelId) == 0) {
    return fail("message on channel " + std::to_string(channelId) + ", which was never added");
  }
  uint64_t payloadSize = 0;
  for (size_t i = 0; i < pieceCount; ++i) payloadSize += pieces[i].size;
  // Example: with the default threshold of 64 KiB, a 70000-byte payload takes a chunk of its own
  // and a 1000-byte one joins the shared chunk.
  if (payloadSize < m_Limits.ownChunkFrom) {
    return appendToSharedChunk(channelId, sequence, logTime, publishTime, pieces, pieceCount);
  }
  // The shared chunk goes first: emitChunk writes a message index for every channel with entries
  // in m_ChunkMessageIndex, so pending shared entries would otherwise be filed under this chunk.
  if (!flush()) return false;

  // A chunk of its own: the message's header here, its payload in the caller's pieces.
  std::string messageHeader;
  appendMessageHeader(messageHeader, channelId, sequence, logTime, publishTime, payloadSize);
  // The records CRC comes from the header and pieces here, so emitChunk folds it into the data CRC
  // without reading the payload again.
  uint32_t recordsCrc = Mcap::crc32(0, messageHeader.data(), messageHeader.size());
  for (size_t i = 0; i < pieceCount; ++i) {
    recordsCrc = Mcap::crc32(recordsCrc, pieces[i].data, pieces[i].size);
  }
  // Offset 0: the message is the chunk's only record, at the start of its records.
  FieldWriter(m_ChunkMessageIndex[channelId]).u64(logTime).u64(0);
  std::vector<Buffer> records;
  records.reserve(pieceCount + 1);
  records.push_back({messageHeader.data(), messageHeader.size()});
  for (size_t i = 0; i < pieceCount; ++i) records.push_back({pieces[i].data, pieces[i].size});
  return emitChunk(logTime, logTime, records, messageHeader.size() + payloadSize, recordsCrc);
}

bool McapWriter::appendToSharedChunk(uint16_t channelId, uint32_t sequence, uint64_t logTime,
                                     uint64_t publishTime, const Piece* pieces, size_t pieceCount) {
  if (!m_ChunkRecords.empty()) {
    // The span is checked as if the new message were already in. Example: span 1 s, chunk from 0
    // to 0.6 s, new message at 1.2 s: 1.2 s reaches the limit, so the chunk is written and the
    // message starts a new one.
    const uint64_t first = std::min(m_ChunkStartTime, logTime);
    const uint64_t last = std::max(m_ChunkEndTime, logTime);
    if (last - first >= m_Limits.span && !flush()) return false;
  }
  // A new or just written chunk takes its time range from this message alone.
  if (m_ChunkRecords.empty()) {
    m_ChunkStartTime = logTime;
    m_ChunkEndTime = logTime;
  }
  // min and max keep the range right when log times arrive out of order.
  m_ChunkStartTime = std::min(m_ChunkStartTime, logTime);
  m_ChunkEndTime = std::max(m_ChunkEndTime, logTime);
  uint64_t payloadSize = 0;
  for (size_t i = 0; i < pieceCount; ++i) payloadSize += pieces[i].size;
  // The offset is the message's position within the chunk's records, read before its bytes are
  // appended.
  FieldWriter(m_ChunkMessageIndex[channelId]).u64(logTime).u64(m_ChunkRecords.size());
  appendMessageHeader(m_ChunkRecords, channelId, sequence, logTime, publishTime, payloadSize);
  for (size_t i = 0; i < pieceCount; ++i) {
    m_ChunkRecords.append(static_cast<const char*>(pieces[i].data), pieces[i].size);
  }
  // The size is checked after appending, so a chunk can pass the limit by one message.
  return m_ChunkRecords.size() < m_Limits.bytes || flush();
}

bool McapWriter::flush() {
  if (!usable()) return false;
  if (m_ChunkRecords.empty()) return true;
  const uint32_t crc = Mcap::crc32(0, m_ChunkRecords.data(), m_ChunkRecords.size());
  const bool written =
      emitChunk(m_ChunkStartTime, m_ChunkEndTime, {{m_ChunkRecords.data(), m_ChunkRecords.size()}},
                m_ChunkRecords.size(), crc);
  // The records are dropped even after a failed write; clear keeps their capacity, and the
  // recorded error stops later writes.
  m_ChunkRecords.clear();
  return written;
}

bool McapWriter::emitChunk(uint64_t startTime, uint64_t endTime, const std::vector<Buffer>& records,
                           uint64_t recordsSize, uint32_t recordsCrc) {
  m_Scratch.clear();
  FieldWriter chunk(m_Scratch);
  // The length counts both times, the records' size, their CRC, the 4-byte length of the empty
  // compression string and the records' own 8-byte length, then the records.
  chunk.u8(kChunk).u64(8 + 8 + 8 + 4 + 4 + 8 + recordsSize).u64(startTime).u64(endTime);
  chunk.u64(recordsSize).u32(recordsCrc).string("").u64(recordsSize);
  const uint64_t chunkOffset = m_Offset;
  const uint64_t chunkLength = m_Scratch.size() + recordsSize;

  // A message index per channel after the chunk, and where each lies for the chunk index.
  m_Trailer.clear();
  std::string indexOffsets;
  uint64_t messages = 0;
  for (const auto& [channel, entries] : m_ChunkMessageIndex) {
    if (entries.empty()) continue;
    // Each message index lies right after the chunk, past those already in m_Trailer; its offset
    // is known in advance because the chunk's length is fixed.
    FieldWriter(indexOffsets).u16(channel).u64(chunkOffset + chunkLength + m_Trailer.size());
    FieldWriter(m_Trailer)
        .u8(kMessageIndex)
        .u64(2 + 4 + entries.size())
        .u16(channel)
        .u32(static_cast<uint32_t>(entries.size()))
        .bytes(entries);
    // Example: 48 bytes of entries are 3 messages.
    messages += entries.size() / kMessageIndexEntrySize;
  }

  m_Buffers.clear();
  m_Buffers.push_back({m_Scratch.data(), m_Scratch.size()});
  m_Buffers.insert(m_Buffers.end(), records.begin(), records.end());
  m_Buffers.push_back({m_Trailer.data(), m_Trailer.size()});
  const bool written = emitData(m_Buffers, chunkLength + m_Trailer.size());
  if (written) {
    // The data-section CRC: the chunk's leading bytes, its records (whose CRC is known) and the
    // indexes.
    m_DataCrc = Mcap::crc32(m_DataCrc, m_Scratch.data(), m_Scratch.size());
    // crc32Combine extends the CRC by records whose own CRC and length are known, so an own-chunk
    // payload is not read again.
    m_DataCrc = crc32Combine(m_DataCrc, recordsCrc, recordsSize);
    m_DataCrc = Mcap::crc32(m_DataCrc, m_Trailer.data(), m_Trailer.size());

    std::string index;
    FieldWriter fields(index);
    fields.u64(startTime).u64(endTime).u64(chunkOffset).u64(chunkLength);
    fields.u32(static_cast<uint32_t>(indexOffsets.size())).bytes(indexOffsets);
    // The empty compression and equal compressed and uncompressed sizes match the uncompressed
    // chunk written above.
    fields.u64(m_Trailer.size()).string("").u64(recordsSize).u64(recordsSize);
    keepChunkIndex(record(kChunkIndex, index));

    for (const auto& [channel, entries] : m_ChunkMessageIndex) {
      m_MessagesPerChannel[channel] += entries.size() / kMessageIndexEntrySize;
    }
    // With no messages counted yet, the first chunk sets both times outright instead of comparing
    // them with the zero initial values.
    if (m_MessageCount == 0 || startTime < m_FirstLogTime) m_FirstLogTime = startTime;
    if (m_MessageCount == 0 || endTime > m_LastLogTime) m_LastLogTime = endTime;
    m_MessageCount += messages;
    ++m_ChunkCount;
  }
  // Entries are cleared whether or not the write succeeded, so a failed chunk's indexes never
  // reach the next one; the emptied keys stay and are skipped above.
  for (auto& [channel, entries] : m_ChunkMessageIndex) entries.clear();
  return written;
}

void McapWriter::keepChunkIndex(const std::string& bytes) {
  m_ChunkIndexRecords += bytes;
  // Below kSpillFrom the records stay in memory; once it is reached they move together, so each
  // spill writes at least that much.
  if (m_ChunkIndexRecords.size() < kSpillFrom) return;
  if (m_Spill == -1) {
    const std::string directory = directoryOf(m_Path);
    // O_TMPFILE gives a nameless file in the recording's directory; where it is refused, a named
    // file is made and unlinked at once.
    m_Spill = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_Spill == -1) {
      std::string named = m_Path + ".index.XXXXXX";
      m_Spill = ::mkostemp(named.data(), O_CLOEXEC);
      if (m_Spill != -1) ::unlink(named.c_str());
    }
    // Opening is tried again at each later chunk index while the bound is exceeded.
    if (m_Spill == -1) return;  // kept in memory, then
  }
  const Buffer spilled{m_ChunkIndexRecords.data(), m_ChunkIndexRecords.size()};
  // writeAt writes to m_Descriptor, so the spill descriptor stands in for one call and the
  // recording's is put back.
  const int recording = m_Descriptor;
  m_Descriptor = m_Spill;
  const bool moved = writeAt(m_SpilledBytes, {spilled});
  m_Descriptor = recording;
  if (!moved) return;  // kept in memory, then
  m_SpilledBytes += m_ChunkIndexRecords.size();
  m_ChunkIndexRecords.clear();
}

// The data end, the summary (grouped by opcode, an offset record for each group), the footer and
// the closing magic, from the end of the last whole record on.
bool McapWriter::writeSummary() {
  // position runs ahead of m_Offset, which moves only after the closing magic, so on failure
  // m_Offset stays where close cuts the file back to.
  uint64_t position = m_Offset;
  uint32_t summaryCrc = 0;
  bool inSummary = false;
  const auto put = [&](const void* data, size_t size) {
    if (!writeAt(position, {{data, size}})) return false;
    // The summary CRC covers the bytes from the summary's start through the footer's fields; the
    // data end, the CRC field and the magic are outside it.
    if (inSummary) summaryCrc = Mcap::crc32(summaryCrc, data, size);
    position += size;
    return true;
  };
  std::string dataEnd;
  FieldWriter(dataEnd).u32(m_DataCrc);
  dataEnd = record(kDataEnd, dataEnd);
  if (!put(dataEnd.data(), dataEnd.size())) return false;
  inSummary = true;

  const uint64_t summaryStart = position;
  std::string offsets;
  uint64_t groupStart = summaryStart;
  // Groups must be registered in the order they are written below, since each starts where the
  // previous one ends; an empty group gets no offset record.
  const auto group = [&](Opcode opcode, uint64_t size) {
    if (size == 0) return;
    std::string offset;
    FieldWriter(offset).u8(opcode).u64(groupStart).u64(size);
    offsets += record(kSummaryOffset, offset);
    groupStart += size;
  };
  group(kSchema, m_SchemaRecords.size());
  group(kChannel, m_ChannelRecords.size());
  group(kChunkIndex, m_SpilledBytes + m_ChunkIndexRecords.size());
  group(kMetadataIndex, m_MetadataIndexRecords.size());

  std::string statistics;
  FieldWriter fields(statistics);
  fields.u64(m_MessageCount).u16(static_cast<uint16_t>(m_SchemaCount));
  // The zero is the attachment count; no attachment is written here.
  fields.u32(static_cast<uint32_t>(m_MessagesPerChannel.size())).u32(0).u32(m_MetadataCount);
  fields.u32(m_ChunkCount).u64(m_FirstLogTime).u64(m_LastLogTime);
  fields.u32(static_cast<uint32_t>(m_MessagesPerChannel.size() * (2 + 8)));
  for (const auto& [channel, count] : m_MessagesPerChannel) fields.u16(channel).u64(count);
  statistics = record(kStatistics, statistics);
  // The statistics group is registered only now, since its size depends on the per-channel
  // entries.
  group(kStatistics, statistics.size());

  if (!put(m_SchemaRecords.data(), m_SchemaRecords.size()) ||
      !put(m_ChannelRecords.data(), m_ChannelRecords.size())) {
    return false;
  }
  // Spilled chunk indexes are copied back in blocks of kSpillFrom bytes ahead of those still in
  // memory, keeping them in chunk order.
  std::string block(kSpillFrom, '\0');
  for (uint64_t read = 0; read < m_SpilledBytes;) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(block.size(), m_SpilledBytes - read));
    const ssize_t got = ::pread(m_Spill, block.data(), want, static_cast<off_t>(read));
    if (got < 0 && errno == EINTR) continue;
    // A spill file that ends before m_SpilledBytes fails the summary.
    if (got <= 0) return false;
    if (!put(block.data(), static_cast<size_t>(got))) return false;
    read += static_cast<uint64_t>(got);
  }
  if (!put(m_ChunkIndexRecords.data(), m_ChunkIndexRecords.size()) ||
      !put(m_MetadataIndexRecords.data(), m_MetadataIndexRecords.size()) ||
      !put(statistics.data(), statistics.size()) || !put(offsets.data(), offsets.size())) {
    return false;
  }
  std::string footer;
  FieldWriter(footer).u8(kFooter).u64(8 + 8 + 4).u64(summaryStart).u64(position);
  // The CRC is taken over the footer up to its CRC field, and the field is then appended.
  summaryCrc = Mcap::crc32(summaryCrc, footer.data(), footer.size());
  FieldWriter(footer).u32(summaryCrc);
  inSummary = false;
  if (!put(footer.data(), footer.size()) || !put(kMagic, kMagicSize)) return false;
  m_Offset = position;
  return true;
}

bool McapWriter::close() {
  if (!isOpen()) return fail("the recording is not open");
  // The shared chunk is written only while no error is recorded; otherwise the summary follows the
  // last chunk that was written.
  if (m_Error.empty()) flush();
  // Also after a failed write: the file then ends at its last whole chunk.
  bool written = writeSummary();
  if (!written) {
    failWithErrno("cannot write " + m_Path);
    // Back to the last whole chunk, which streaming readers read up to.
    if (::ftruncate(m_Descriptor, static_cast<off_t>(m_Offset)) != 0) {
      // What was written of the summary stays; readers stop there.
    }
  }
  // EINVAL means the descriptor does not support syncing, which is not counted as a failure.
  if (::fdatasync(m_Descriptor) != 0 && errno != EINVAL) {
    written = failWithErrno("cannot write " + m_Path);
  }
  if (m_ReservedEnd > m_Offset) {
    // The reservation beyond the file's end goes back; where it cannot, the space stays
    // allocated and unused.
    ::fallocate(m_Descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(m_Offset), static_cast<off_t>(m_ReservedEnd - m_Offset));
  }
  // A failed close is reported only when nothing failed before, so error() keeps the first cause.
  if (::close(m_Descriptor) != 0 && written) written = failWithErrno("cannot write " + m_Path);
  m_Descriptor = -1;
  if (m_Spill != -1) ::close(m_Spill);
  m_Spill = -1;
  // An error from before close also makes it return false, even when the summary was written.
  return written && m_Error.empty();
}

}  // namespace Record
}  // namespace Vantrel
