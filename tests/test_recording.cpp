// Recording a session as MCAP and reading it back: the bytes written, every message back in order
// with its times and frame number, the embedded schema decoding the payloads, and what the reader
// says about files that are cut off, corrupt or no MCAP at all.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "McapReader.h"
#include "RecordedSession.h"
#include "TestEngine.h"

namespace Vantrel {
namespace Testing {

using namespace TestSupport;
namespace {

using Record::McapMessage;
using Record::McapReader;

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string temporaryPath(const std::string& name) {
  return ::testing::TempDir() + name + "-" + std::to_string(::getpid()) + ".mcap";
}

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

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = recordedSession(6);
    path = temporaryPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string error;
    ASSERT_TRUE(recordSession(path, session, error)) << error;
    bytes = readFile(path);
  }
  void TearDown() override { std::remove(path.c_str()); }

  // Offsets of the chunk records in the file, from the reader's own walk of the records.
  std::vector<size_t> chunkOffsets() const {
    std::vector<size_t> offsets;
    size_t position = 8;
    while (position + 9 <= bytes.size() && bytes[position] != 0x0F) {
      if (bytes[position] == 0x06) offsets.push_back(position);
      position += 9 + u64At(bytes, position + 1);
    }
    return offsets;
  }
  size_t dataEndOffset() const {
    size_t position = 8;
    while (bytes[position] != 0x0F) position += 9 + u64At(bytes, position + 1);
    return position;
  }

  std::vector<SessionFrame> session;
  std::string path;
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
  ASSERT_TRUE(recordSession(target, session, error)) << error;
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

}  // namespace
}  // namespace Testing
}  // namespace Vantrel
