#include "McapWriter.h"

#include <fcntl.h>
#include <limits.h>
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

// A record's opcode and content length, in front of `content`.
std::string record(Opcode opcode, const std::string& content) {
  std::string out;
  FieldWriter(out).u8(opcode).u64(content.size()).bytes(content);
  return out;
}

std::string encodeMap(const StringMap& entries) {
  std::string body;
  FieldWriter fields(body);
  for (const auto& [key, value] : entries) fields.string(key).string(value);
  std::string out;
  FieldWriter(out).u32(static_cast<uint32_t>(body.size())).bytes(body);
  return out;
}

}  // namespace

McapWriter::~McapWriter() {
  if (isOpen()) close();
}

bool McapWriter::fail(const std::string& what) {
  if (m_Error.empty()) m_Error = what;
  return false;
}

bool McapWriter::usable() {
  if (!m_Error.empty()) return false;
  if (!isOpen()) return fail("the recording is not open");
  return true;
}

bool McapWriter::open(const std::string& path, const std::string& profile,
                      const std::string& library) {
  // One writer, one file: the summary is built from everything written since open.
  if (isOpen() || !m_Path.empty()) return fail("this writer has already recorded " + m_Path);
  m_Path = path;
  m_Descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (m_Descriptor == -1) return fail("cannot create " + path + ": " + std::strerror(errno));
  std::string header;
  FieldWriter(header).string(profile).string(library);
  return emitRecord(std::string(kMagic, kMagicSize)) && emitRecord(record(kHeader, header));
}

bool McapWriter::emit(const std::vector<Buffer>& buffers) {
  std::vector<iovec> pending;
  pending.reserve(buffers.size());
  for (const Buffer& buffer : buffers) {
    if (buffer.size > 0) pending.push_back({const_cast<void*>(buffer.data), buffer.size});
  }
  size_t first = 0;
  while (first < pending.size()) {
    const int count = static_cast<int>(std::min<size_t>(pending.size() - first, IOV_MAX));
    const ssize_t written = ::writev(m_Descriptor, &pending[first], count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + m_Path + ": " + std::strerror(errno));
    }
    m_Offset += static_cast<uint64_t>(written);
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

bool McapWriter::emitRecord(const std::string& bytes) {
  m_DataCrc = Mcap::crc32(m_DataCrc, bytes.data(), bytes.size());
  return emit({{bytes.data(), bytes.size()}});
}

bool McapWriter::addSchema(uint16_t id, const std::string& name, const std::string& encoding,
                           const std::string& data) {
  if (!usable()) return false;
  if (id == 0) return fail("schema id 0 is reserved");
  std::string content;
  FieldWriter(content).u16(id).string(name).string(encoding).u32(data.size()).bytes(data);
  const std::string bytes = record(kSchema, content);
  m_SchemaRecords += bytes;
  ++m_SchemaCount;
  return emitRecord(bytes);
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
  m_ChannelRecords += bytes;
  m_MessagesPerChannel.emplace(id, 0);
  return emitRecord(bytes);
}

bool McapWriter::addMetadata(const std::string& name, const StringMap& entries) {
  if (!usable()) return false;
  std::string content;
  FieldWriter(content).string(name).bytes(encodeMap(entries));
  const std::string bytes = record(kMetadata, content);
  std::string index;
  FieldWriter(index).u64(m_Offset).u64(bytes.size()).string(name);
  m_MetadataIndexRecords += record(kMetadataIndex, index);
  ++m_MetadataCount;
  return emitRecord(bytes);
}

bool McapWriter::writeMessage(uint16_t channelId, uint32_t sequence, uint64_t logTime,
                              uint64_t publishTime, const Piece* pieces, size_t pieceCount) {
  if (!usable()) return false;
  if (m_MessagesPerChannel.count(channelId) == 0) {
    return fail("message on channel " + std::to_string(channelId) + ", which was never added");
  }
  uint64_t payloadSize = 0;
  for (size_t i = 0; i < pieceCount; ++i) payloadSize += pieces[i].size;

  // The chunk's one record: the message, its header here and its payload in the caller's pieces.
  std::string messageHeader;
  FieldWriter(messageHeader)
      .u8(kMessage)
      .u64(2 + 4 + 8 + 8 + payloadSize)
      .u16(channelId)
      .u32(sequence)
      .u64(logTime)
      .u64(publishTime);
  uint32_t recordsCrc = Mcap::crc32(0, messageHeader.data(), messageHeader.size());
  for (size_t i = 0; i < pieceCount; ++i) {
    recordsCrc = Mcap::crc32(recordsCrc, pieces[i].data, pieces[i].size);
  }
  const uint64_t recordsSize = messageHeader.size() + payloadSize;

  m_Scratch.clear();
  FieldWriter chunk(m_Scratch);
  const uint64_t chunkContentSize = 8 + 8 + 8 + 4 + 4 + 8 + recordsSize;
  chunk.u8(kChunk).u64(chunkContentSize).u64(logTime).u64(logTime).u64(recordsSize);
  chunk.u32(recordsCrc).string("").u64(recordsSize);
  const uint64_t chunkOffset = m_Offset;
  const uint64_t chunkLength = m_Scratch.size() + recordsSize;

  m_Trailer.clear();
  FieldWriter(m_Trailer)
      .u8(kMessageIndex)
      .u64(2 + 4 + 16)
      .u16(channelId)
      .u32(16)
      .u64(logTime)
      .u64(0);  // the message's offset within the chunk's records

  m_Buffers.clear();
  m_Buffers.push_back({m_Scratch.data(), m_Scratch.size()});
  m_Buffers.push_back({messageHeader.data(), messageHeader.size()});
  for (size_t i = 0; i < pieceCount; ++i) m_Buffers.push_back({pieces[i].data, pieces[i].size});
  m_Buffers.push_back({m_Trailer.data(), m_Trailer.size()});
  if (!emit(m_Buffers)) return false;

  // The data-section CRC: the chunk's leading bytes, its records (whose CRC is known) and the
  // index.
  m_DataCrc = Mcap::crc32(m_DataCrc, m_Scratch.data(), m_Scratch.size());
  m_DataCrc = crc32Combine(m_DataCrc, recordsCrc, recordsSize);
  m_DataCrc = Mcap::crc32(m_DataCrc, m_Trailer.data(), m_Trailer.size());

  std::string index;
  FieldWriter fields(index);
  fields.u64(logTime).u64(logTime).u64(chunkOffset).u64(chunkLength);
  fields.u32(2 + 8).u16(channelId).u64(chunkOffset + chunkLength);  // message index offsets
  fields.u64(m_Trailer.size()).string("").u64(recordsSize).u64(recordsSize);
  m_ChunkIndexRecords += record(kChunkIndex, index);

  if (m_MessageCount == 0 || logTime < m_FirstLogTime) m_FirstLogTime = logTime;
  if (m_MessageCount == 0 || logTime > m_LastLogTime) m_LastLogTime = logTime;
  ++m_MessageCount;
  ++m_MessagesPerChannel[channelId];
  ++m_ChunkCount;
  return true;
}

bool McapWriter::close() {
  if (!isOpen()) return fail("the recording is not open");
  bool written = m_Error.empty();
  if (written) {
    std::string dataEnd;
    FieldWriter(dataEnd).u32(m_DataCrc);
    written = emitRecord(record(kDataEnd, dataEnd));
  }
  if (written) {
    std::string statistics;
    FieldWriter fields(statistics);
    fields.u64(m_MessageCount).u16(static_cast<uint16_t>(m_SchemaCount));
    fields.u32(static_cast<uint32_t>(m_MessagesPerChannel.size())).u32(0).u32(m_MetadataCount);
    fields.u32(m_ChunkCount).u64(m_FirstLogTime).u64(m_LastLogTime);
    fields.u32(static_cast<uint32_t>(m_MessagesPerChannel.size() * (2 + 8)));
    for (const auto& [channel, count] : m_MessagesPerChannel) fields.u16(channel).u64(count);

    // The summary, grouped by opcode, and an offset record for each group.
    const uint64_t summaryStart = m_Offset;
    std::string summary;
    std::string offsets;
    const std::pair<Opcode, const std::string*> groups[] = {
        {kSchema, &m_SchemaRecords},
        {kChannel, &m_ChannelRecords},
        {kChunkIndex, &m_ChunkIndexRecords},
        {kMetadataIndex, &m_MetadataIndexRecords},
    };
    for (const auto& [opcode, records] : groups) {
      if (records->empty()) continue;
      std::string offset;
      FieldWriter(offset).u8(opcode).u64(summaryStart + summary.size()).u64(records->size());
      offsets += record(kSummaryOffset, offset);
      summary += *records;
    }
    std::string statisticsOffset;
    const std::string statisticsRecord = record(kStatistics, statistics);
    FieldWriter(statisticsOffset)
        .u8(kStatistics)
        .u64(summaryStart + summary.size())
        .u64(statisticsRecord.size());
    offsets += record(kSummaryOffset, statisticsOffset);
    summary += statisticsRecord;

    std::string footer;
    FieldWriter(footer)
        .u8(kFooter)
        .u64(8 + 8 + 4)
        .u64(summaryStart)
        .u64(summaryStart + summary.size());
    uint32_t summaryCrc = Mcap::crc32(0, summary.data(), summary.size());
    summaryCrc = Mcap::crc32(summaryCrc, offsets.data(), offsets.size());
    summaryCrc = Mcap::crc32(summaryCrc, footer.data(), footer.size());
    FieldWriter(footer).u32(summaryCrc);
    written = emit({{summary.data(), summary.size()},
                    {offsets.data(), offsets.size()},
                    {footer.data(), footer.size()},
                    {kMagic, kMagicSize}});
  }
  if (::close(m_Descriptor) != 0 && written) {
    written = fail("cannot write " + m_Path + ": " + std::strerror(errno));
  }
  m_Descriptor = -1;
  return written;
}

}  // namespace Record
}  // namespace Vantrel
