#include "McapWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
// one call per this many bytes written.
constexpr uint64_t kReserveAhead = uint64_t{64} << 20;
// The chunk indexes kept in memory before they go to the temporary file.
constexpr size_t kSpillFrom = size_t{256} << 10;
// A message index entry: log time and offset.
constexpr uint64_t kMessageIndexEntrySize = 8 + 8;
// The smallest padding record: its opcode and length, no content.
constexpr size_t kSmallestPadding = kRecordPrefixSize;

// A record's opcode and content length, in front of `content`.
std::string record(Opcode opcode, const std::string& content) {
  std::string out;
  FieldWriter(out).u8(opcode).u64(content.size()).bytes(content);
  return out;
}

// A padding record of `size` bytes in all (at least kSmallestPadding).
std::string padding(size_t size) {
  return record(kPadding, std::string(size - kRecordPrefixSize, '\0'));
}

// The padding that takes `offset` on to a multiple of `unit` (a power of two): at least
// kSmallestPadding bytes, or none when `allowNone` and the offset is one already.
size_t paddingSize(uint64_t offset, size_t unit, bool allowNone) {
  const size_t gap = static_cast<size_t>((0 - offset) & (unit - 1));
  if (gap == 0 && allowNone) return 0;
  return gap >= kSmallestPadding ? gap : gap + unit;
}

// Copies bytes [from, from + size) of the concatenated `buffers` to `out`.
void copyRange(const std::vector<Piece>& buffers, uint64_t from, size_t size, char* out) {
  for (const Piece& buffer : buffers) {
    if (size == 0) return;
    if (from >= buffer.size) {
      from -= buffer.size;
      continue;
    }
    const size_t count = std::min<size_t>(size, static_cast<size_t>(buffer.size - from));
    std::memcpy(out, static_cast<const char*>(buffer.data) + from, count);
    out += count;
    size -= count;
    from = 0;
  }
}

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
  FieldWriter(out)
      .u8(kMessage)
      .u64(2 + 4 + 8 + 8 + payloadSize)
      .u16(channelId)
      .u32(sequence)
      .u64(logTime)
      .u64(publishTime);
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Blocks SIGXFSZ on this thread while a write runs: a write above the file-size limit then fails
// with EFBIG instead of ending the process, and the signal it raised is taken back here.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld() {
    sigemptyset(&m_Signal);
    sigaddset(&m_Signal, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &m_Signal, &m_Saved);
  }
  ~FileSizeSignalHeld() {
    if (m_Raised) {
      const timespec none{0, 0};
      while (sigtimedwait(&m_Signal, nullptr, &none) == SIGXFSZ) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_Saved, nullptr);
  }
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;
  void raised() { m_Raised = true; }

 private:
  sigset_t m_Signal;
  sigset_t m_Saved;
  bool m_Raised = false;
};

}  // namespace

McapWriter::~McapWriter() {
  if (isOpen()) close();
  closeDirect();
  if (m_Spill != -1) ::close(m_Spill);
}

void McapWriter::FreeStaging::operator()(char* bytes) const { std::free(bytes); }

bool McapWriter::fail(const std::string& what) {
  if (m_Error.empty()) m_Error = what;
  return false;
}

bool McapWriter::failWithErrno(const std::string& what) {
  return fail(what + ": " + std::strerror(errno));
}

bool McapWriter::usable() {
  if (!m_Error.empty()) return false;
  if (!isOpen()) return fail("the recording is not open");
  return true;
}

size_t McapWriter::heldBytes() const {
  size_t held = m_ChunkRecords.capacity() + m_SchemaRecords.capacity() +
                m_ChannelRecords.capacity() + m_ChunkIndexRecords.capacity() +
                m_MetadataIndexRecords.capacity() + m_Scratch.capacity() + m_Trailer.capacity() +
                m_Buffers.capacity() * sizeof(Buffer) + m_StagingSize;
  for (const auto& [channel, entries] : m_ChunkMessageIndex) held += entries.capacity();
  return held;
}

bool McapWriter::open(const std::string& path, const std::string& profile,
                      const std::string& library) {
  // One writer, one file: the summary is built from everything written since open.
  if (isOpen() || !m_Path.empty()) return fail("this writer has already recorded " + m_Path);
  m_Path = path;
  // A new file renamed over the old one: a reader that has the old one mapped keeps its bytes.
  std::string created = path + ".XXXXXX";
  m_Descriptor = ::mkostemp(created.data(), O_CLOEXEC);
  if (m_Descriptor == -1) return failWithErrno("cannot create " + path);
  if (::fchmod(m_Descriptor, 0644) != 0 || ::rename(created.c_str(), path.c_str()) != 0) {
    const int cause = errno;
    ::unlink(created.c_str());
    ::close(m_Descriptor);
    m_Descriptor = -1;
    errno = cause;
    return failWithErrno("cannot create " + path);
  }
  openDirect();
  std::string header;
  FieldWriter(header).string(profile).string(library);
  return emitRecord(std::string(kMagic, kMagicSize)) && emitRecord(record(kHeader, header));
}

void McapWriter::openDirect() {
  struct statx about {};
  if (::statx(m_Descriptor, "", AT_EMPTY_PATH, STATX_DIOALIGN, &about) != 0 ||
      (about.stx_mask & STATX_DIOALIGN) == 0 || about.stx_dio_offset_align == 0 ||
      about.stx_dio_mem_align == 0) {
    return;  // no direct writes here (tmpfs, for one)
  }
  const size_t unit = std::max<size_t>({static_cast<size_t>(::sysconf(_SC_PAGESIZE)),
                                        about.stx_dio_offset_align, about.stx_dio_mem_align});
  if ((unit & (unit - 1)) != 0 || unit % about.stx_dio_offset_align != 0 ||
      unit % about.stx_dio_mem_align != 0) {
    return;
  }
  const std::string opened = "/proc/self/fd/" + std::to_string(m_Descriptor);
  m_Direct = ::open(opened.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (m_Direct != -1) m_DirectUnit = unit;
}

void McapWriter::closeDirect() {
  if (m_Direct != -1) ::close(m_Direct);
  m_Direct = -1;
  m_DirectUnit = 0;
}

bool McapWriter::writeDirect(uint64_t offset, const std::vector<Buffer>& buffers, size_t piece) {
  const size_t unit = m_DirectUnit;
  uint64_t total = 0;
  uint64_t before = 0;  // the bytes ahead of the piece
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (i == piece) before = total;
    total += buffers[i].size;
  }
  const Buffer& whole = buffers[piece];
  const uintptr_t address = reinterpret_cast<uintptr_t>(whole.data);
  const size_t lead = (unit - address % unit) % unit;  // up to the piece's first page boundary
  const size_t middle = whole.size > lead ? (whole.size - lead) / unit * unit : 0;
  const uint64_t headSize = before + lead;
  const uint64_t tailSize = total - headSize - middle;
  const bool laidOut = offset % unit == 0 && headSize % unit == 0 && tailSize % unit == 0 &&
                       (offset + before) % unit == address % unit && middle > 0;
  if (!laidOut || m_Direct == -1) return writeAt(m_Descriptor, offset, buffers);
  if (m_StagingSize < headSize + tailSize) {
    void* grown = nullptr;
    if (::posix_memalign(&grown, unit, static_cast<size_t>(headSize + tailSize)) != 0) {
      return writeAt(m_Descriptor, offset, buffers);
    }
    m_Staging.reset(static_cast<char*>(grown));
    m_StagingSize = static_cast<size_t>(headSize + tailSize);
  }
  char* head = m_Staging.get();
  char* tail = head + headSize;
  copyRange(buffers, 0, static_cast<size_t>(headSize), head);
  copyRange(buffers, headSize + middle, static_cast<size_t>(tailSize), tail);
  const std::vector<Buffer> direct = {{head, static_cast<size_t>(headSize)},
                                      {static_cast<const char*>(whole.data) + lead, middle},
                                      {tail, static_cast<size_t>(tailSize)}};
  if (writeAt(m_Direct, offset, direct)) return true;
  if (errno != EINVAL) return false;
  // Refused after all (the device asks for more than the file system said): buffered from now on.
  closeDirect();
  return writeAt(m_Descriptor, offset, buffers);
}

bool McapWriter::writeAt(int descriptor, uint64_t offset, const std::vector<Buffer>& buffers) {
  std::vector<iovec> pending;
  pending.reserve(buffers.size());
  for (const Buffer& buffer : buffers) {
    if (buffer.size > 0) pending.push_back({const_cast<void*>(buffer.data), buffer.size});
  }
  FileSizeSignalHeld held;
  size_t first = 0;
  while (first < pending.size()) {
    const int count = static_cast<int>(std::min<size_t>(pending.size() - first, IOV_MAX));
    const ssize_t written =
        ::pwritev(descriptor, &pending[first], count, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      if (errno == EFBIG) held.raised();
      return false;
    }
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
  const uint64_t statistics = kRecordPrefixSize + 8 + 2 + 4 + 4 + 4 + 4 + 8 + 8 + 4 + channels * 10;
  const uint64_t offsets = 5 * (kRecordPrefixSize + 1 + 8 + 8);
  return kRecordPrefixSize + 4 + m_SchemaRecords.size() + m_ChannelRecords.size() + m_SpilledBytes +
         m_ChunkIndexRecords.size() + m_MetadataIndexRecords.size() + statistics + offsets +
         kFooterRecordSize + kMagicSize;
}

// Room for the file to reach `end`: within the file-size limit, and reserved on disk.
bool McapWriter::roomFor(uint64_t end) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      end > limit.rlim_cur) {
    errno = EFBIG;
    return false;
  }
  if (!m_CanReserve || end <= m_ReservedEnd) return true;
  for (const uint64_t target : {end + kReserveAhead, end}) {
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
  return false;
}

bool McapWriter::emitData(const std::vector<Buffer>& buffers, uint64_t size, size_t directPiece) {
  const uint64_t start = m_Offset;
  // The chunk index that this chunk adds to the summary, at most.
  const uint64_t chunkIndex =
      kRecordPrefixSize + uint64_t{8} * 4 + 4 + 10 * m_MessagesPerChannel.size() + 8 + 4 + 8 + 8;
  if (!roomFor(start + size + summaryBound() + chunkIndex)) {
    return failWithErrno("cannot write " + m_Path);
  }
  const bool written = directPiece == kNoPiece ? writeAt(m_Descriptor, start, buffers)
                                               : writeDirect(start, buffers, directPiece);
  if (!written) {
    const int cause = errno;
    // Back to the last whole record, where close writes the summary.
    if (::ftruncate(m_Descriptor, static_cast<off_t>(start)) != 0) {
      // The partial record stays; the summary then cannot follow it.
    }
    errno = cause;
    return failWithErrno("cannot write " + m_Path);
  }
  m_Offset = start + size;
  return true;
}

bool McapWriter::emitRecord(const std::string& bytes) {
  if (!emitData({{bytes.data(), bytes.size()}}, bytes.size())) return false;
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
  m_MessagesPerChannel.emplace(id, 0);
  return true;
}

bool McapWriter::addMetadata(const std::string& name, const StringMap& entries) {
  if (!usable()) return false;
  std::string content;
  FieldWriter(content).string(name).bytes(encodeMap(entries));
  const std::string bytes = record(kMetadata, content);
  std::string index;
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
  if (payloadSize < m_Limits.ownChunkFrom) {
    return appendToSharedChunk(channelId, sequence, logTime, publishTime, pieces, pieceCount);
  }
  if (!flush()) return false;

  // A chunk of its own: the message's header here, its payload in the caller's pieces.
  std::string messageHeader;
  appendMessageHeader(messageHeader, channelId, sequence, logTime, publishTime, payloadSize);
  uint32_t recordsCrc = Mcap::crc32(0, messageHeader.data(), messageHeader.size());
  for (size_t i = 0; i < pieceCount; ++i) {
    recordsCrc = Mcap::crc32(recordsCrc, pieces[i].data, pieces[i].size);
  }
  FieldWriter(m_ChunkMessageIndex[channelId]).u64(logTime).u64(0);
  std::vector<Buffer> records;
  records.reserve(pieceCount + 1);
  records.push_back({messageHeader.data(), messageHeader.size()});
  size_t largest = 0;
  for (size_t i = 0; i < pieceCount; ++i) {
    records.push_back(pieces[i]);
    if (pieces[i].size > records[largest].size) largest = i + 1;
  }
  // The largest piece goes to the disk without a copy where it can.
  const bool direct = m_Direct != -1 && records[largest].size >= m_Limits.directFrom &&
                      records[largest].size >= 2 * m_DirectUnit;
  return emitChunk(logTime, logTime, records, messageHeader.size() + payloadSize, recordsCrc,
                   direct ? largest : kNoPiece);
}

bool McapWriter::appendToSharedChunk(uint16_t channelId, uint32_t sequence, uint64_t logTime,
                                     uint64_t publishTime, const Piece* pieces, size_t pieceCount) {
  if (!m_ChunkRecords.empty()) {
    const uint64_t first = std::min(m_ChunkStartTime, logTime);
    const uint64_t last = std::max(m_ChunkEndTime, logTime);
    if (last - first >= m_Limits.span && !flush()) return false;
  }
  if (m_ChunkRecords.empty()) {
    m_ChunkStartTime = logTime;
    m_ChunkEndTime = logTime;
  }
  m_ChunkStartTime = std::min(m_ChunkStartTime, logTime);
  m_ChunkEndTime = std::max(m_ChunkEndTime, logTime);
  uint64_t payloadSize = 0;
  for (size_t i = 0; i < pieceCount; ++i) payloadSize += pieces[i].size;
  FieldWriter(m_ChunkMessageIndex[channelId]).u64(logTime).u64(m_ChunkRecords.size());
  appendMessageHeader(m_ChunkRecords, channelId, sequence, logTime, publishTime, payloadSize);
  for (size_t i = 0; i < pieceCount; ++i) {
    m_ChunkRecords.append(static_cast<const char*>(pieces[i].data), pieces[i].size);
  }
  return m_ChunkRecords.size() < m_Limits.bytes || flush();
}

bool McapWriter::flush() {
  if (!usable()) return false;
  if (m_ChunkRecords.empty()) return true;
  const uint32_t crc = Mcap::crc32(0, m_ChunkRecords.data(), m_ChunkRecords.size());
  const bool written =
      emitChunk(m_ChunkStartTime, m_ChunkEndTime, {{m_ChunkRecords.data(), m_ChunkRecords.size()}},
                m_ChunkRecords.size(), crc);
  m_ChunkRecords.clear();
  return written;
}

bool McapWriter::emitChunk(uint64_t startTime, uint64_t endTime, const std::vector<Buffer>& records,
                           uint64_t recordsSize, uint32_t recordsCrc, size_t directRecord) {
  // A direct write starts on a page boundary: the file is padded up to one first.
  const size_t unit = m_DirectUnit;
  if (directRecord != kNoPiece && m_Offset % unit != 0 &&
      !emitRecord(padding(paddingSize(m_Offset, unit, false)))) {
    for (auto& [channel, entries] : m_ChunkMessageIndex) entries.clear();
    return false;
  }
  std::string chunkHeader;
  FieldWriter chunk(chunkHeader);
  chunk.u8(kChunk).u64(8 + 8 + 8 + 4 + 4 + 8 + recordsSize).u64(startTime).u64(endTime);
  chunk.u64(recordsSize).u32(recordsCrc).string("").u64(recordsSize);
  m_Scratch.clear();
  if (directRecord != kNoPiece) {
    // Padding ahead of the chunk puts the direct record at its memory's offset from a page.
    uint64_t ahead = chunkHeader.size();
    for (size_t i = 0; i < directRecord; ++i) ahead += records[i].size;
    const uint64_t address = reinterpret_cast<uintptr_t>(records[directRecord].data);
    m_Scratch = padding(kSmallestPadding +
                        ((address - (m_Offset + kSmallestPadding + ahead)) & (unit - 1)));
  }
  const uint64_t chunkOffset = m_Offset + m_Scratch.size();
  m_Scratch += chunkHeader;
  const uint64_t chunkLength = chunkHeader.size() + recordsSize;

  // A message index per channel after the chunk, and where each lies for the chunk index.
  m_Trailer.clear();
  std::string indexOffsets;
  uint64_t messages = 0;
  for (const auto& [channel, entries] : m_ChunkMessageIndex) {
    if (entries.empty()) continue;
    FieldWriter(indexOffsets).u16(channel).u64(chunkOffset + chunkLength + m_Trailer.size());
    FieldWriter(m_Trailer)
        .u8(kMessageIndex)
        .u64(2 + 4 + entries.size())
        .u16(channel)
        .u32(static_cast<uint32_t>(entries.size()))
        .bytes(entries);
    messages += entries.size() / kMessageIndexEntrySize;
  }
  const uint64_t indexesSize = m_Trailer.size();
  if (directRecord != kNoPiece) {
    // And padding after the indexes ends the write on a page boundary.
    const uint64_t end = chunkOffset + chunkLength + indexesSize;
    const size_t after = paddingSize(end, unit, true);
    if (after > 0) m_Trailer += padding(after);
  }

  m_Buffers.clear();
  m_Buffers.push_back({m_Scratch.data(), m_Scratch.size()});
  m_Buffers.insert(m_Buffers.end(), records.begin(), records.end());
  m_Buffers.push_back({m_Trailer.data(), m_Trailer.size()});
  const uint64_t size = m_Scratch.size() + recordsSize + m_Trailer.size();
  const bool written =
      emitData(m_Buffers, size, directRecord == kNoPiece ? kNoPiece : 1 + directRecord);
  if (written) {
    // The data-section CRC: the chunk's leading bytes, its records (whose CRC is known) and the
    // indexes.
    m_DataCrc = Mcap::crc32(m_DataCrc, m_Scratch.data(), m_Scratch.size());
    m_DataCrc = crc32Combine(m_DataCrc, recordsCrc, recordsSize);
    m_DataCrc = Mcap::crc32(m_DataCrc, m_Trailer.data(), m_Trailer.size());

    std::string index;
    FieldWriter fields(index);
    fields.u64(startTime).u64(endTime).u64(chunkOffset).u64(chunkLength);
    fields.u32(static_cast<uint32_t>(indexOffsets.size())).bytes(indexOffsets);
    fields.u64(indexesSize).string("").u64(recordsSize).u64(recordsSize);
    keepChunkIndex(record(kChunkIndex, index));

    for (const auto& [channel, entries] : m_ChunkMessageIndex) {
      m_MessagesPerChannel[channel] += entries.size() / kMessageIndexEntrySize;
    }
    if (m_MessageCount == 0 || startTime < m_FirstLogTime) m_FirstLogTime = startTime;
    if (m_MessageCount == 0 || endTime > m_LastLogTime) m_LastLogTime = endTime;
    m_MessageCount += messages;
    ++m_ChunkCount;
  }
  for (auto& [channel, entries] : m_ChunkMessageIndex) entries.clear();
  return written;
}

void McapWriter::keepChunkIndex(const std::string& bytes) {
  m_ChunkIndexRecords += bytes;
  if (m_ChunkIndexRecords.size() < kSpillFrom) return;
  if (m_Spill == -1) {
    const std::string directory = directoryOf(m_Path);
    m_Spill = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_Spill == -1) {
      std::string named = m_Path + ".index.XXXXXX";
      m_Spill = ::mkostemp(named.data(), O_CLOEXEC);
      if (m_Spill != -1) ::unlink(named.c_str());
    }
    if (m_Spill == -1) return;  // kept in memory, then
  }
  const Buffer spilled{m_ChunkIndexRecords.data(), m_ChunkIndexRecords.size()};
  if (!writeAt(m_Spill, m_SpilledBytes, {spilled})) return;  // kept in memory, then
  m_SpilledBytes += m_ChunkIndexRecords.size();
  m_ChunkIndexRecords.clear();
}

// The data end, the summary (grouped by opcode, an offset record for each group), the footer and
// the closing magic, from the end of the last whole record on.
bool McapWriter::writeSummary() {
  uint64_t position = m_Offset;
  uint32_t summaryCrc = 0;
  bool inSummary = false;
  const auto put = [&](const void* data, size_t size) {
    if (!writeAt(m_Descriptor, position, {{data, size}})) return false;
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
  fields.u32(static_cast<uint32_t>(m_MessagesPerChannel.size())).u32(0).u32(m_MetadataCount);
  fields.u32(m_ChunkCount).u64(m_FirstLogTime).u64(m_LastLogTime);
  fields.u32(static_cast<uint32_t>(m_MessagesPerChannel.size() * (2 + 8)));
  for (const auto& [channel, count] : m_MessagesPerChannel) fields.u16(channel).u64(count);
  statistics = record(kStatistics, statistics);
  group(kStatistics, statistics.size());

  if (!put(m_SchemaRecords.data(), m_SchemaRecords.size()) ||
      !put(m_ChannelRecords.data(), m_ChannelRecords.size())) {
    return false;
  }
  std::string block(kSpillFrom, '\0');
  for (uint64_t read = 0; read < m_SpilledBytes;) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(block.size(), m_SpilledBytes - read));
    const ssize_t got = ::pread(m_Spill, block.data(), want, static_cast<off_t>(read));
    if (got < 0 && errno == EINTR) continue;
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
  summaryCrc = Mcap::crc32(summaryCrc, footer.data(), footer.size());
  FieldWriter(footer).u32(summaryCrc);
  inSummary = false;
  if (!put(footer.data(), footer.size()) || !put(kMagic, kMagicSize)) return false;
  m_Offset = position;
  return true;
}

bool McapWriter::close() {
  if (!isOpen()) return fail("the recording is not open");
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
  if (::fdatasync(m_Descriptor) != 0 && errno != EINVAL) {
    written = failWithErrno("cannot write " + m_Path);
  }
  if (m_ReservedEnd > m_Offset) {
    // The reservation beyond the file's end goes back; where it cannot, the space stays
    // allocated and unused.
    ::fallocate(m_Descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(m_Offset), static_cast<off_t>(m_ReservedEnd - m_Offset));
  }
  closeDirect();
  if (::close(m_Descriptor) != 0 && written) written = failWithErrno("cannot write " + m_Path);
  m_Descriptor = -1;
  if (m_Spill != -1) ::close(m_Spill);
  m_Spill = -1;
  return written && m_Error.empty();
}

}  // namespace Record
}  // namespace Vantrel
