// Recording a session as MCAP and reading it back: the bytes written, every message back in order
// with its times and frame number, the embedded schema decoding the payloads, and what the reader
// says about files that are cut off, corrupt or no MCAP at all.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "McapFormat.h"
#include "McapReader.h"
#include "RecordedSession.h"
#include "TemporaryFiles.h"
#include "TestEngine.h"

namespace Vantrel {
namespace Testing {

using namespace TestSupport;
namespace {

using Record::McapMessage;
using Record::McapReader;

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

uint64_t u64At(const std::string& bytes, size_t offset) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t(uint8_t(bytes[offset + i])) << (8 * i);
  return value;
}

// Offsets of the chunk records in a file, from a walk of its data section.
std::vector<size_t> chunkOffsetsIn(const std::string& bytes) {
  std::vector<size_t> offsets;
  size_t position = 8;
  while (position + 9 <= bytes.size() && bytes[position] != 0x0F) {
    if (bytes[position] == 0x06) offsets.push_back(position);
    position += 9 + u64At(bytes, position + 1);
  }
  return offsets;
}

size_t chunkEnd(const std::string& bytes, size_t chunk) {
  return chunk + 9 + u64At(bytes, chunk + 1);
}

// The message records in the chunk at `chunk`.
size_t messagesInChunk(const std::string& bytes, size_t chunk) {
  size_t count = 0;
  const size_t records = chunk + 49;
  const size_t end = records + u64At(bytes, chunk + 41);
  for (size_t position = records; position < end; position += 9 + u64At(bytes, position + 1)) {
    if (bytes[position] == 0x05) ++count;
  }
  return count;
}

struct ReadBack {
  std::vector<McapMessage> messages;
  McapReader::Result last;
  std::string error;
};

ReadBack readAll(McapReader& reader) {
  ReadBack result;
  McapMessage message;
  while ((result.last = reader.next(message)) == McapReader::Result::Message) {
    result.messages.push_back(message);
  }
  result.error = reader.error();
  return result;
}

class RecordingTest : public RecordedSessionFile {
 protected:
  void SetUp() override {
    RecordedSessionFile::SetUp();
    bytes = readFile(path);
  }

  std::vector<size_t> chunkOffsets() const { return chunkOffsetsIn(bytes); }
  size_t dataEndOffset() const {
    size_t position = 8;
    while (bytes[position] != 0x0F) position += 9 + u64At(bytes, position + 1);
    return position;
  }

  std::string bytes;
};

TEST_F(RecordingTest, EveryFrameComesBackInOrderWithItsTimesAndFrameNumber) {
  McapReader reader;
  ASSERT_TRUE(reader.open(path)) << reader.error();
  const ReadBack back = readAll(reader);
  EXPECT_EQ(back.last, McapReader::Result::End) << back.error;
  ASSERT_EQ(back.messages.size(), session.size());
  for (size_t i = 0; i < session.size(); ++i) {
    const McapMessage& message = back.messages[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(message.channelId, static_cast<uint16_t>(session[i].direction));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.data), message.size),
              session[i].payload);
    EXPECT_EQ(message.logTime, session[i].time);
    EXPECT_EQ(message.sequence, session[i].frameNumber);
    const uint64_t publish = session[i].simulationTime
                                 ? uint64_t(std::llround(*session[i].simulationTime * 1e9))
                                 : session[i].time;
    EXPECT_EQ(message.publishTime, publish);
  }
  EXPECT_EQ(reader.library(), "vantrel-record " + std::string(VANTREL_TEST_VERSION));
  ASSERT_EQ(reader.channels().size(), 2u);
  EXPECT_EQ(reader.channels().at(1).topic, "/vantrel/engine_to_client");
  EXPECT_EQ(reader.channels().at(2).topic, "/vantrel/client_to_engine");
  EXPECT_EQ(reader.channels().at(2).messageEncoding, "protobuf");
  EXPECT_EQ(reader.schemas().at(1).name, "Vantrel.SDK.EngineToClientMessage");
  EXPECT_EQ(reader.schemas().at(2).name, "Vantrel.SDK.ClientToEngineMessage");
  EXPECT_EQ(reader.schemas().at(2).encoding, "protobuf");
  ASSERT_EQ(reader.metadata().size(), 1u);
  EXPECT_EQ(reader.metadata()[0].name, "vantrel.session");
  const Record::StringMap expected = {{"connection", "127.0.0.1:8888"},
                                      {"library_version", "9.8.7"},
                                      {"start_time", "2023-11-14T22:13:20Z"},
                                      {"start_time_ns", "1700000000000000000"}};
  EXPECT_EQ(reader.metadata()[0].entries, expected);
}

// The file's leading records and the first chunk, byte for byte: magic, header, and a chunk that
// holds one message record, with its CRC, followed by the message index for its channel.
TEST_F(RecordingTest, LeadingBytesAndFirstChunkAreTheFormatsOwn) {
  const std::string library = "vantrel-record " + std::string(VANTREL_TEST_VERSION);
  std::string header = bytesFromHex("89 4d 43 41 50 30 0d 0a 01");
  const uint64_t headerLength = 4 + 0 + 4 + library.size();
  header += std::string(reinterpret_cast<const char*>(&headerLength), 8);
  header += bytesFromHex("00 00 00 00") + std::string(1, char(library.size())) +
            bytesFromHex("00 00 00") + library;
  EXPECT_EQ(hexOf(bytes.substr(0, header.size())), hexOf(header));

  const size_t chunk = chunkOffsets().at(0);
  const std::string& payload = session[0].payload;  // the version query, 2 bytes
  ASSERT_EQ(hexOf(payload), "52 02 5a 00");
  const std::string message =
      bytesFromHex("05 1a 00 00 00 00 00 00 00  02 00  00 00 00 00") +
      bytesFromHex("40 42 39 36 fe 9c 97 17") +  // log time 1700000000001000000
      bytesFromHex("40 42 39 36 fe 9c 97 17") +  // no simulation time: the log time again
      payload;
  const uint32_t crc = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(message.data()), message.size()));
  std::string expected = bytesFromHex("06 4b 00 00 00 00 00 00 00") +
                         bytesFromHex("40 42 39 36 fe 9c 97 17 40 42 39 36 fe 9c 97 17") +
                         bytesFromHex("23 00 00 00 00 00 00 00") +
                         std::string(reinterpret_cast<const char*>(&crc), 4) +
                         bytesFromHex("00 00 00 00  23 00 00 00 00 00 00 00") + message +
                         bytesFromHex("07 16 00 00 00 00 00 00 00  02 00  10 00 00 00") +
                         bytesFromHex("40 42 39 36 fe 9c 97 17  00 00 00 00 00 00 00 00");
  EXPECT_EQ(hexOf(bytes.substr(chunk, expected.size())), hexOf(expected));
}

// The schema in the file is enough to decode every payload: a descriptor pool built from it alone
// parses each message as its channel's envelope, and the result equals what was recorded.
TEST_F(RecordingTest, EmbeddedSchemaAloneDecodesEveryMessage) {
  McapReader reader;
  ASSERT_TRUE(reader.open(path)) << reader.error();
  const ReadBack back = readAll(reader);
  ASSERT_EQ(back.last, McapReader::Result::End) << back.error;
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(reader.schemas().at(1).data));
  EXPECT_EQ(set.file_size(), 8);
  google::protobuf::DescriptorPool pool;
  for (const auto& file : set.file()) ASSERT_NE(pool.BuildFile(file), nullptr) << file.name();
  google::protobuf::DynamicMessageFactory factory(&pool);
  for (size_t i = 0; i < back.messages.size(); ++i) {
    const McapMessage& message = back.messages[i];
    const auto* type = pool.FindMessageTypeByName(
        reader.schemas().at(reader.channels().at(message.channelId).schemaId).name);
    ASSERT_NE(type, nullptr);
    std::unique_ptr<google::protobuf::Message> decoded(factory.GetPrototype(type)->New());
    ASSERT_TRUE(decoded->ParseFromArray(message.data, static_cast<int>(message.size)));
    EXPECT_EQ(decoded->SerializeAsString(), session[i].payload) << i;
  }
}

// A recording cut off at any byte gives back exactly the messages of the chunks that are whole
// before the cut, then an error that says it was cut off; never a message from a partial chunk.
TEST_F(RecordingTest, CutOffAnywhereGivesTheWholeChunksBeforeTheCut) {
  const std::vector<size_t> chunks = chunkOffsets();
  ASSERT_EQ(chunks.size(), session.size());
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    McapReader reader;
    ReadBack back;
    if (reader.open(bytes.data(), cut, "cut")) back = readAll(reader);
    ASSERT_NE(reader.problem(), McapReader::Problem::None) << cut;
    EXPECT_TRUE(reader.problem() == McapReader::Problem::Truncated ||
                (cut == 0 && reader.problem() == McapReader::Problem::Foreign))
        << cut << ": " << reader.error();
    size_t whole = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const size_t chunkEnd = chunks[i] + 9 + u64At(bytes, chunks[i] + 1);
      if (chunkEnd <= cut) whole = i + 1;
    }
    ASSERT_EQ(back.messages.size(), whole) << "cut at " << cut;
    for (size_t i = 0; i < whole; ++i) {
      ASSERT_EQ(
          std::string(reinterpret_cast<const char*>(back.messages[i].data), back.messages[i].size),
          session[i].payload);
    }
  }
}

// What the reader says about bad files: a table of damages, each with its exact report and the
// number of messages handed out before it.
TEST_F(RecordingTest, DamagedFilesAreReportedByWhatAndWhere) {
  const std::vector<size_t> chunks = chunkOffsets();
  const size_t third = chunks.at(2);
  const size_t thirdEnd = third + 9 + u64At(bytes, third + 1);
  const size_t dataEnd = dataEndOffset();
  // The third chunk's records start 9 + 8 + 8 + 8 + 4 + 4 + 8 bytes into it.
  const size_t records = third + 49;
  const uint64_t recordsSize = u64At(bytes, third + 41);
  std::string corruptChunk = bytes;
  corruptChunk[records + 32] ^= 0x01;  // a byte of the third message's payload
  const uint32_t stored =
      uint32_t(uint8_t(bytes[third + 33])) | uint32_t(uint8_t(bytes[third + 34])) << 8 |
      uint32_t(uint8_t(bytes[third + 35])) << 16 | uint32_t(uint8_t(bytes[third + 36])) << 24;
  const uint32_t computed = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(corruptChunk.data() + records), recordsSize));
  std::string corruptSummary = bytes;
  corruptSummary[dataEnd + 13 + 20] ^= 0x01;  // a byte of the first summary record
  std::string foreignRecord = bytes;
  foreignRecord[thirdEnd] = 0x00;  // the opcode of the message index after the third chunk

  struct Case {
    const char* what;
    std::string file;
    McapReader::Problem problem;
    size_t messages;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", McapReader::Problem::Foreign, 0,
       "F is not an MCAP file: it does not begin with the MCAP magic"},
      {"a PNG", bytesFromHex("89 50 4e 47 0d 0a 1a 0a 00 00"), McapReader::Problem::Foreign, 0,
       "F is not an MCAP file: it does not begin with the MCAP magic"},
      {"magic only, in part", bytes.substr(0, 5), McapReader::Problem::Truncated, 0,
       "F is cut off at byte 5, inside the leading magic"},
      {"no header", bytes.substr(0, 8) + bytes.substr(chunks[0]), McapReader::Problem::Corrupt, 0,
       "F is corrupt at byte 8: its first record is a chunk, not a header"},
      {"cut inside the third chunk", bytes.substr(0, third + 60), McapReader::Problem::Truncated, 2,
       "F is cut off at byte " + std::to_string(third + 60) + ": the chunk at byte " +
           std::to_string(third) + " needs " + std::to_string(thirdEnd - third - 9) +
           " bytes, the file holds 51"},
      {"cut after the third chunk's index", bytes.substr(0, chunks[3]),
       McapReader::Problem::Truncated, 3,
       "F is cut off at byte " + std::to_string(chunks[3]) +
           ": it ends before the data end record"},
      {"cut in the summary", bytes.substr(0, dataEnd + 40), McapReader::Problem::Truncated,
       session.size(),
       "F is cut off at byte " + std::to_string(dataEnd + 40) +
           ": it ends after the data end record, before the footer and the closing magic"},
      {"a flipped payload bit", corruptChunk, McapReader::Problem::Corrupt, 2,
       "F is corrupt at byte " + std::to_string(third) + ": the chunk at byte " +
           std::to_string(third) + " has CRC " + hex32(stored) + ", its records give " +
           hex32(computed)},
      {"a flipped summary bit", corruptSummary, McapReader::Problem::Corrupt, session.size(),
       "F is corrupt: the summary has CRC "},
      {"opcode 0 between chunks", foreignRecord, McapReader::Problem::Corrupt, 3,
       "F is corrupt at byte " + std::to_string(thirdEnd) + ": the opcode 0x00 at byte " +
           std::to_string(thirdEnd) + " cannot stand in the data section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    McapReader reader;
    ReadBack back;
    if (reader.open(c.file.data(), c.file.size(), "F")) back = readAll(reader);
    EXPECT_EQ(reader.problem(), c.problem);
    EXPECT_EQ(back.messages.size(), c.messages);
    // The summary's CRC pair depends on the whole summary; its beginning names what and where.
    EXPECT_EQ(reader.error().substr(0, c.error.size()), c.error);
    if (c.problem != McapReader::Problem::Corrupt || c.error.back() != ' ') {
      EXPECT_EQ(reader.error(), c.error);
    }
  }
}

TEST(Recording, MissingFileIsReportedWithItsCause) {
  McapReader reader;
  EXPECT_FALSE(reader.open("/nonexistent/session.mcap"));
  EXPECT_EQ(reader.problem(), McapReader::Problem::Unreadable);
  EXPECT_EQ(reader.error(), "/nonexistent/session.mcap cannot be read: No such file or directory");
  McapMessage message;
  EXPECT_EQ(reader.next(message), McapReader::Result::Error);
}

TEST(Recording, WriterReportsWhatFailed) {
  Record::SessionRecorder recorder;
  EXPECT_FALSE(recorder.open("/nonexistent/session.mcap", {}));
  EXPECT_EQ(recorder.error(), "cannot create /nonexistent/session.mcap: No such file or directory");
  const char byte = 0;
  const Record::Piece piece{&byte, 1};
  EXPECT_FALSE(recorder.record(Record::Direction::EngineToClient, 1, &piece, 1, 0, {}));
  EXPECT_EQ(recorder.error(), "cannot create /nonexistent/session.mcap: No such file or directory");

  Record::McapWriter writer;
  const std::string path = temporaryPath("unknown-channel");
  ASSERT_TRUE(writer.open(path, "", "test"));
  EXPECT_FALSE(writer.writeMessage(5, 0, 1, 1, &piece, 1));
  EXPECT_EQ(writer.error(), "message on channel 5, which was never added");
  writer.close();
  std::remove(path.c_str());
}

// A recorder killed with SIGKILL in the middle of a stream of large messages leaves a file whose
// every message up to the last complete chunk reads back whole.
TEST(Recording, KilledRecorderLeavesEveryCompleteMessage) {
  const std::string path = temporaryPath("killed");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Record::SessionRecorder recorder;
    if (!recorder.open(path, {"1", "here", 0})) ::_exit(2);
    std::string payload(300000, '\0');
    for (uint32_t frame = 0;; ++frame) {
      for (size_t i = 0; i < payload.size(); i += 997) payload[i] = static_cast<char>(frame);
      const Record::Piece pieces[] = {{payload.data(), 1000}, {payload.data() + 1000, 299000}};
      if (!recorder.record(Record::Direction::EngineToClient, frame, pieces, 2, frame, {})) {
        ::_exit(3);
      }
      if (frame == 20) (void)!::write(ready[1], "r", 1);
    }
  }
  ::close(ready[1]);
  char signal = 0;
  ASSERT_EQ(::read(ready[0], &signal, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  McapReader reader;
  ASSERT_TRUE(reader.open(path)) << reader.error();
  const ReadBack back = readAll(reader);
  EXPECT_EQ(reader.problem(), McapReader::Problem::Truncated) << reader.error();
  ASSERT_GE(back.messages.size(), 21u);
  for (size_t i = 0; i < back.messages.size(); ++i) {
    const McapMessage& message = back.messages[i];
    ASSERT_EQ(message.sequence, i);
    ASSERT_EQ(message.size, 300000u);
    for (size_t b = 0; b < message.size; b += 997) ASSERT_EQ(message.data[b], uint8_t(i)) << i;
  }
  std::remove(path.c_str());
}

// The recording that the independent readers check (scripts/mcap-check.sh): written where
// VANTREL_RECORDING_SAMPLE names (else recording-sample.mcap in the working directory), with the
// message count of each channel beside it as JSON.
TEST(Recording, SampleForIndependentReaders) {
  const char* named = std::getenv("VANTREL_RECORDING_SAMPLE");
  const std::string target = named ? named : "recording-sample.mcap";
  const std::vector<SessionFrame> session = recordedSession(10);
  std::string error;
  // The frames in chunks of their own, the small messages between them sharing chunks.
  ASSERT_TRUE(recordSession(target, session, error, {size_t{1} << 20, 1000000000, 2048})) << error;
  size_t counts[3] = {0, 0, 0};
  for (const SessionFrame& frame : session) ++counts[static_cast<int>(frame.direction)];
  std::ofstream expected(target + ".expected.json");
  expected << "{\"/vantrel/engine_to_client\": " << counts[1]
           << ", \"/vantrel/client_to_engine\": " << counts[2] << "}\n";
  ASSERT_TRUE(expected.good());

  McapReader reader;
  ASSERT_TRUE(reader.open(target)) << reader.error();
  size_t read[3] = {0, 0, 0};
  McapMessage message;
  while (reader.next(message) == McapReader::Result::Message) ++read[message.channelId];
  EXPECT_EQ(reader.problem(), McapReader::Problem::None) << reader.error();
  EXPECT_EQ(read[1], counts[1]);
  EXPECT_EQ(read[2], counts[2]);
}

TEST(Recording, AReaderOpenedAgainReadsOnlyTheNewFile) {
  const std::string first = temporaryPath("first");
  const std::string second = temporaryPath("second");
  const std::vector<SessionFrame> long_ = recordedSession(6);
  const std::vector<SessionFrame> short_ = recordedSession(1);
  std::string error;
  ASSERT_TRUE(recordSession(first, long_, error)) << error;
  ASSERT_TRUE(recordSession(second, short_, error)) << error;
  const std::string bytes = readFile(second);
  for (const bool fromMemory : {false, true}) {
    SCOPED_TRACE(fromMemory ? "from memory" : "from a file");
    McapReader reader;
    ASSERT_TRUE(reader.open(first)) << reader.error();
    EXPECT_EQ(readAll(reader).messages.size(), long_.size());
    ASSERT_TRUE(fromMemory ? reader.open(bytes.data(), bytes.size(), second) : reader.open(second))
        << reader.error();
    const ReadBack back = readAll(reader);
    EXPECT_EQ(back.last, McapReader::Result::End) << back.error;
    ASSERT_EQ(back.messages.size(), short_.size());
    for (size_t i = 0; i < short_.size(); ++i) {
      EXPECT_EQ(
          std::string(reinterpret_cast<const char*>(back.messages[i].data), back.messages[i].size),
          short_[i].payload)
          << i;
    }
    EXPECT_EQ(reader.metadata().size(), 1u);
  }
  std::remove(first.c_str());
  std::remove(second.c_str());
}

// Small messages share chunks, up to a size or a span of log time; a large payload has a chunk of
// its own. Messages come back in order, and a file cut anywhere gives those of its whole chunks.
TEST(Recording, SmallMessagesShareChunksAndLargeOnesHaveTheirOwn) {
  const std::vector<SessionFrame> session = recordedSession(6);
  struct Case {
    const char* what;
    Record::ChunkLimits limits;
    std::vector<size_t> messagesPerChunk;
  };
  // The session's messages, 1 and 2 ms apart: query, report, start, acknowledgement, then per
  // frame a NextFrame and the frame (3.7 KB), a car command after every second frame; the end.
  const Case cases[] = {
      {"frames in chunks of their own",
       {size_t{1} << 20, 1000000000, 2048},
       {5, 1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2}},
      {"chunks of at most 5 ms", {size_t{1} << 20, 5000000, size_t{1} << 20}, {3, 4, 4, 4, 4, 1}},
      {"chunks of at most 8000 bytes", {8000, 1000000000, size_t{1} << 20}, {11, 7, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temporaryPath("shared-chunks");
    std::string error;
    ASSERT_TRUE(recordSession(path, session, error, c.limits)) << error;
    const std::string bytes = readFile(path);
    std::remove(path.c_str());
    const std::vector<size_t> chunks = chunkOffsetsIn(bytes);
    std::vector<size_t> counts;
    for (size_t chunk : chunks) counts.push_back(messagesInChunk(bytes, chunk));
    EXPECT_EQ(counts, c.messagesPerChunk);

    for (size_t cut = 0; cut <= bytes.size(); cut += 7) {
      McapReader reader;
      ReadBack back;
      if (reader.open(bytes.data(), cut, "cut")) back = readAll(reader);
      size_t whole = 0;
      for (size_t i = 0; i < chunks.size() && chunkEnd(bytes, chunks[i]) <= cut; ++i) {
        whole += counts[i];
      }
      ASSERT_EQ(back.messages.size(), whole) << "cut at " << cut << ": " << reader.error();
      for (size_t i = 0; i < whole; ++i) {
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(back.messages[i].data),
                              back.messages[i].size),
                  session[i].payload);
        ASSERT_EQ(back.messages[i].logTime, session[i].time);
      }
    }
  }
}

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// AddressSanitizer keeps freed memory in quarantine, so the resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeTellsUse = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizeTellsUse = false;
#else
constexpr bool kResidentSizeTellsUse = true;
#endif
#else
constexpr bool kResidentSizeTellsUse = true;
#endif

// What a forked child reported, and how it ended.
struct ChildReport {
  std::string text;
  int status = 0;
};

// Runs `body` in a forked child and waits for it: the text `body` returns is the report, after
// which the child exits with 0 (or with a code of its own, where `body` calls _exit).
template <typename Body>
ChildReport inChild(Body body) {
  int report[2];
  if (::pipe(report) != 0) {
    ADD_FAILURE() << "no pipe";
    return {"", W_EXITCODE(255, 0)};
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    ADD_FAILURE() << "no child";
    return {"", W_EXITCODE(255, 0)};
  }
  if (child == 0) {
    ::close(report[0]);
    const std::string text = body();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  ChildReport result;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) {
    result.text.append(buffer, static_cast<size_t>(got));
  }
  ::close(report[0]);
  ::waitpid(child, &result.status, 0);
  return result;
}

// Rounds of a 30-byte command and a 100 KB frame, log times 0, 1, 2, ..., until a write fails;
// returns the rounds written whole.
uint32_t recordUntilAWriteFails(Record::SessionRecorder& recorder) {
  const std::string command(30, 'c');
  const std::string frame(100000, 'f');
  const Record::Piece small{command.data(), command.size()};
  const Record::Piece large{frame.data(), frame.size()};
  for (uint32_t i = 0;; ++i) {
    if (!recorder.record(Record::Direction::ClientToEngine, 2 * i, &small, 1, i, {}) ||
        !recorder.record(Record::Direction::EngineToClient, 2 * i + 1, &large, 1, i, {})) {
      return i;
    }
  }
}

// What the writer holds stays small however many messages it writes: small ones share chunks,
// and the chunk indexes of a long recording go to a temporary file until the summary is written.
TEST(Recording, TheWritersMemoryStaysBoundedHoweverLong) {
  struct Case {
    const char* what;
    Record::ChunkLimits limits;
    uint32_t messages;
  };
  const Case cases[] = {
      {"a million small messages", {}, 1000000},
      {"200000 messages in chunks of their own", kChunkPerMessage, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temporaryPath("long");
    Record::SessionRecorder recorder(c.limits);
    ASSERT_TRUE(recorder.open(path, {"1", "here", 0}));
    const std::string payload(40, 'x');
    const Record::Piece piece{payload.data(), payload.size()};
    size_t heldEarly = 0;
    size_t residentEarly = 0;
    for (uint32_t i = 0; i < c.messages; ++i) {
      const auto direction =
          i % 2 ? Record::Direction::EngineToClient : Record::Direction::ClientToEngine;
      ASSERT_TRUE(recorder.record(direction, 1000000ull * i, &piece, 1, i, {})) << recorder.error();
      if (i == 10000) {
        heldEarly = recorder.heldBytes();
        residentEarly = residentBytes();
      }
    }
    EXPECT_LE(recorder.heldBytes(), heldEarly + (size_t{256} << 10));
    if (kResidentSizeTellsUse) {
      EXPECT_LE(residentBytes(), residentEarly + (size_t{8} << 20));
    }
    ASSERT_TRUE(recorder.close()) << recorder.error();

    McapReader reader;
    ASSERT_TRUE(reader.open(path)) << reader.error();
    const ReadBack back = readAll(reader);
    EXPECT_EQ(back.last, McapReader::Result::End) << back.error;
    EXPECT_EQ(back.messages.size(), c.messages);
    std::remove(path.c_str());
  }
}

// A writer that reaches the process's file-size limit (as on a full disk) fails that write with
// the reason, and is not killed by SIGXFSZ; its file is cut back to the last whole chunk and ends
// with data end, summary and footer, so that indexed readers open it. Written also where
// VANTREL_RECORDING_FULL_SAMPLE names, for the independent readers.
TEST(Recording, AFileAtTheSizeLimitEndsWithItsSummary) {
  const char* named = std::getenv("VANTREL_RECORDING_FULL_SAMPLE");
  const std::string path = named ? named : temporaryPath("size-limit");
  const ChildReport reported = inChild([&path] {
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{300000, 300000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    Record::SessionRecorder recorder;
    if (!recorder.open(path, {"1", "here", 0})) ::_exit(3);
    const uint32_t written = recordUntilAWriteFails(recorder);
    const bool closed = recorder.close();
    return std::to_string(written) + (closed ? " closed " : " failed ") + recorder.error();
  });
  ASSERT_TRUE(WIFEXITED(reported.status)) << "ended by signal " << WTERMSIG(reported.status);
  ASSERT_EQ(WEXITSTATUS(reported.status), 0);
  // Two 100 KB frames fit with their summary under 300 000 bytes, a third does not.
  EXPECT_EQ(reported.text, "2 failed cannot write " + path + ": File too large");

  McapReader reader;
  ASSERT_TRUE(reader.open(path)) << reader.error();
  const ReadBack back = readAll(reader);
  EXPECT_EQ(back.last, McapReader::Result::End) << back.error;
  // The commands and frames of the first two rounds, and the third command, whose shared chunk
  // was written before the third frame's own.
  ASSERT_EQ(back.messages.size(), 5u);
  for (size_t i = 0; i < back.messages.size(); ++i) EXPECT_EQ(back.messages[i].logTime, i);
  if (named) {
    std::ofstream expected(path + ".expected.json");
    expected << "{\"/vantrel/engine_to_client\": 2, \"/vantrel/client_to_engine\": 3}\n";
  } else {
    std::remove(path.c_str());
  }
}

// An earlier file at the path is replaced, never truncated in place: whoever has it mapped keeps
// its bytes.
TEST(Recording, ANewRecordingReplacesTheOldFileInsteadOfTruncatingIt) {
  const std::string path = temporaryPath("replaced");
  std::string error;
  ASSERT_TRUE(recordSession(path, recordedSession(3), error)) << error;
  McapReader old;
  ASSERT_TRUE(old.open(path)) << old.error();
  ASSERT_TRUE(recordSession(path, recordedSession(1), error)) << error;
  const ReadBack back = readAll(old);
  EXPECT_EQ(back.last, McapReader::Result::End) << back.error;
  EXPECT_EQ(back.messages.size(), recordedSession(3).size());
  McapReader fresh;
  ASSERT_TRUE(fresh.open(path)) << fresh.error();
  EXPECT_EQ(readAll(fresh).messages.size(), recordedSession(1).size());
  std::remove(path.c_str());
}

// The CRC-32 of the chunks and sections is zlib's, whatever computes it: over lengths around the
// fold widths, at offsets that are not aligned, and continued from a CRC.
TEST(Recording, Crc32IsZlibs) {
  std::string bytes(70000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto zlib = [&](uint32_t crc, size_t offset, size_t size) {
    return static_cast<uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + offset), uInt(size)));
  };
  for (const size_t size : {0, 1, 15, 16, 63, 64, 65, 255, 256, 4097, 65536}) {
    for (const size_t offset : {0, 1, 7, 13}) {
      SCOPED_TRACE(std::to_string(size) + " bytes at " + std::to_string(offset));
      EXPECT_EQ(Record::Mcap::crc32(0, bytes.data() + offset, size), zlib(0, offset, size));
      EXPECT_EQ(Record::Mcap::crc32(0x12345678u, bytes.data() + offset, size),
                zlib(0x12345678u, offset, size));
    }
  }
}

// Log times that go backwards, as recordings made before the monotonic clock could hold after a
// clock step: the reader hands them out as written, and `vantrel-recording info` (checked by CTest
// on the file written where VANTREL_RECORDING_BACKWARD_SAMPLE names) gives the span from the
// earliest to the latest, 3 ms, rather than an underflow.
TEST(Recording, LogTimesThatGoBackwardsAreReadAsWritten) {
  const char* named = std::getenv("VANTREL_RECORDING_BACKWARD_SAMPLE");
  const std::string path = named ? named : temporaryPath("backward");
  std::vector<SessionFrame> session = recordedSession(1);
  const uint64_t times[] = {5000000, 6000000, 2000000, 3000000, 4000000, 4500000, 3500000};
  ASSERT_EQ(session.size(), std::size(times));
  for (size_t i = 0; i < session.size(); ++i) session[i].time = 1700000000000000000ull + times[i];
  std::string error;
  ASSERT_TRUE(recordSession(path, session, error)) << error;
  McapReader reader;
  ASSERT_TRUE(reader.open(path)) << reader.error();
  const ReadBack back = readAll(reader);
  ASSERT_EQ(back.messages.size(), session.size());
  for (size_t i = 0; i < session.size(); ++i) EXPECT_EQ(back.messages[i].logTime, session[i].time);
  if (!named) std::remove(path.c_str());
}

// A full disk, in memory (a tmpfs of 1 MiB) and on a block device (a 2 MiB ext4 image on a loop
// device), each mounted in a mount namespace of a child's own, which needs root: the write that
// finds no room fails with the reason, and the file, ending at its last whole chunk, closes with
// its summary in the room reserved for it.
TEST(Recording, AFullDiskLeavesAFileThatEndsWithItsSummary) {
  struct Case {
    const char* what;
    // Mounts a small file system at the directory (in the child's own namespace); false if not.
    bool (*mount)(const std::string& directory);
  };
  const Case cases[] = {
      {"tmpfs",
       [](const std::string& directory) {
         return ::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=1m") == 0;
       }},
      {"ext4",
       [](const std::string& directory) {
         const std::string image = directory + ".img";
         const std::string make =
             "truncate -s 2M " + image + " && mkfs.ext4 -q -F -O ^has_journal " + image +
             " >/dev/null 2>&1 && mount -o loop " + image + " " + directory + " 2>/dev/null";
         const bool mounted = std::system(make.c_str()) == 0;
         ::unlink(image.c_str());  // the loop device keeps it while mounted
         return mounted;
       }},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildReport reported = inChild([&c] {
      std::string directory = ::testing::TempDir() + "full-disk-XXXXXX";
      if (::mkdtemp(directory.data()) == nullptr || ::unshare(CLONE_NEWNS) != 0 ||
          ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !c.mount(directory)) {
        ::rmdir(directory.c_str());
        ::_exit(77);
      }
      const std::string path = directory + "/session.mcap";
      Record::SessionRecorder recorder;
      if (!recorder.open(path, {"1", "here", 0})) ::_exit(3);
      recordUntilAWriteFails(recorder);
      const bool closed = recorder.close();
      McapReader reader;
      ReadBack back;
      if (reader.open(path)) back = readAll(reader);
      bool inOrder = true;
      for (size_t i = 0; i < back.messages.size(); ++i) inOrder &= back.messages[i].logTime == i;
      ::umount(directory.c_str());
      ::rmdir(directory.c_str());
      return std::string(closed ? "closed" : "failed") + " " +
             recorder.error().substr(path.size() + 15) + " | " +
             (back.last == McapReader::Result::End ? "whole" : back.error) + " | " +
             (back.messages.size() > 10 && inOrder ? "in order" : "few");
    });
    ASSERT_TRUE(WIFEXITED(reported.status));
    if (WEXITSTATUS(reported.status) == 77) {
      skipped += std::string(skipped.empty() ? "" : ", ") + c.what;
      continue;
    }
    ASSERT_EQ(WEXITSTATUS(reported.status), 0);
    // The error names the file, then the reason: "cannot write <path>: ...".
    EXPECT_EQ(reported.text, "failed No space left on device | whole | in order");
  }
  // Mounting needs root, and the ext4 image mkfs.ext4 and a loop device.
  if (!skipped.empty()) GTEST_SKIP() << "not mounted here: " << skipped;
}

// In memory (tmpfs) reserving room allocates and zeroes its pages there and then, so the writer
// reserves there no further than its next chunk and the summary need: reserved far ahead, the
// pages of many chunks were paid for at once, by the write that happened to need the room (and by
// open, on the caller's thread), long enough to hold a recording's writer past the next frame.
// The file still ends well when the room runs out (AFullDiskLeavesAFileThatEndsWithItsSummary).
TEST(Recording, InMemoryTheRoomReservedEndsNearTheDataEnd) {
  struct statfs shm {};
  if (::statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC)
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  const std::string path = "/dev/shm/vantrel-test-reserved-" + std::to_string(::getpid());
  Record::McapWriter writer;
  ASSERT_TRUE(writer.open(path, "", "test")) << writer.error();
  ASSERT_TRUE(writer.addChannel(1, 0, "/frames", "", {})) << writer.error();
  const std::string payload(size_t{1} << 20, 'x');  // a chunk of its own each
  const Record::Piece piece{payload.data(), payload.size()};
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(writer.writeMessage(1, i, i, i, &piece, 1)) << writer.error();
    struct stat file {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    const uint64_t allocated = static_cast<uint64_t>(file.st_blocks) * 512;
    // The summary of so small a file needs some kilobytes; a chunk would be a MiB.
    EXPECT_LT(allocated, static_cast<uint64_t>(file.st_size) + (uint64_t{256} << 10))
        << "after message " << i << ": " << allocated << " bytes allocated for " << file.st_size;
  }
  ASSERT_TRUE(writer.close()) << writer.error();
  McapReader reader;
  ASSERT_TRUE(reader.open(path)) << reader.error();
  const ReadBack back = readAll(reader);
  EXPECT_EQ(back.last, McapReader::Result::End) << back.error;
  EXPECT_EQ(back.messages.size(), 3u);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace Testing
}  // namespace Vantrel
