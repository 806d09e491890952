// A sequential reader of MCAP files: messages in file order, each chunk checked against its CRC
// before any of its messages is handed out, the data-section CRC and the summary CRC checked at the
// end. A file that is cut off, corrupt or not MCAP at all gives an error that names what and where;
// the messages handed out before it are sound, so a recording cut off by a crash is read up to its
// last complete chunk. Uncompressed chunks only (this project's writer compresses nothing).
#ifndef VANTREL_RECORD_MCAP_READER_H
#define VANTREL_RECORD_MCAP_READER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "McapWriter.h"

namespace Vantrel {
namespace Record {

struct McapSchema {
  uint16_t id = 0;
  std::string name;
  std::string encoding;
  std::string data;
};

struct McapChannel {
  uint16_t id = 0;
  uint16_t schemaId = 0;
  std::string topic;
  std::string messageEncoding;
  StringMap metadata;
};

struct McapMetadata {
  std::string name;
  StringMap entries;
};

/// A message as it lies in the file: `data` points into the reader's view of the file and stays
/// valid while the reader lives.
struct McapMessage {
  uint16_t channelId = 0;
  uint32_t sequence = 0;
  uint64_t logTime = 0;
  uint64_t publishTime = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

class McapReader {
 public:
  enum class Result { Message, End, Error };
  enum class Problem { None, Unreadable, Foreign, Truncated, Corrupt, Unsupported };

  McapReader() = default;
  ~McapReader();
  McapReader(const McapReader&) = delete;
  McapReader& operator=(const McapReader&) = delete;

  /// Maps the file and checks its magic and header. Whatever was opened before is let go.
  bool open(const std::string& path);
  /// Reads `size` bytes that the caller keeps alive (the name appears in error texts). Whatever
  /// was opened before is let go.
  bool open(const void* data, size_t size, const std::string& name);

  /// The next message; End after a complete file's footer; Error with `error()` otherwise.
  Result next(McapMessage& message);

  const std::string& error() const { return m_Error; }
  Problem problem() const { return m_Problem; }
  /// Bytes of the file read so far, and its size: for progress.
  uint64_t position() const { return m_Position; }
  uint64_t size() const { return m_Size; }

  const std::string& profile() const { return m_Profile; }
  const std::string& library() const { return m_Library; }
  /// Everything met so far in the file.
  const std::map<uint16_t, McapSchema>& schemas() const { return m_Schemas; }
  const std::map<uint16_t, McapChannel>& channels() const { return m_Channels; }
  const std::vector<McapMetadata>& metadata() const { return m_Metadata; }

 private:
  enum class Section { Data, Chunk, Done };
  void reset();
  bool begin(const void* data, size_t size, const std::string& name);
  bool fail(Problem problem, const std::string& what);
  bool readHeader();
  // One record of the data section, or of the current chunk; true to go on.
  bool dataRecord(McapMessage& message, bool& produced);
  bool chunkRecord(McapMessage& message, bool& produced);
  bool startChunk(uint64_t recordStart, const uint8_t* content, uint64_t size);
  bool finish(uint64_t dataEndStart, const uint8_t* content, uint64_t size);
  bool summary(uint64_t start);
  bool addSchema(const uint8_t* content, uint64_t size, const std::string& where);
  bool addChannel(const uint8_t* content, uint64_t size, const std::string& where);
  bool addMetadata(const uint8_t* content, uint64_t size, const std::string& where);
  bool parseMessage(const uint8_t* content, uint64_t size, const std::string& where,
                    McapMessage& message);

  std::string m_Name;
  const uint8_t* m_Data = nullptr;
  uint64_t m_Size = 0;
  void* m_Mapping = nullptr;  // when the reader mapped the file itself
  size_t m_MappingSize = 0;

  Section m_Section = Section::Data;
  uint64_t m_Position = 0;  // of the next data-section record
  uint32_t m_DataCrc = 0;   // of the data section up to m_Position
  uint64_t m_ChunkStart = 0;
  const uint8_t* m_ChunkRecords = nullptr;
  uint64_t m_ChunkSize = 0;
  uint64_t m_ChunkPosition = 0;

  std::string m_Error;
  Problem m_Problem = Problem::None;
  std::string m_Profile;
  std::string m_Library;
  std::map<uint16_t, McapSchema> m_Schemas;
  std::map<uint16_t, McapChannel> m_Channels;
  std::vector<McapMetadata> m_Metadata;
};

}  // namespace Record
}  // namespace Vantrel

#endif
