/*
 * Copies a recording's session channels into a new MCAP file and adds the visual channels that
 * ViewTranslation makes from each engine envelope. Converter owns the reader, the writer, a
 * McapViewSink that writes into that same writer, and the translation that feeds the sink, so raw
 * and visual messages land interleaved in the order the input is read. Metadata is copied as the
 * reader has met it, before each kept message and once more at the end. The first error met is the
 * one kept in the result.
 */
#include "ViewConverter.h"

#include <set>

#include "EngineToClientMessage.pb.h"
#include "McapReader.h"
#include "McapWriter.h"
#include "SessionRecorder.h"
#include "ViewTranslation.h"

namespace Vantrel {
namespace Record {

namespace {

// The visual channels' and schemas' ids start here, clear of the session's own.
constexpr uint16_t kFirstViewId = 0x8000;

// The output file as a sink of the translation: a schema per message type, a channel per topic,
// with ids of its own; each message written by its pieces as they come.
class McapViewSink final : public ViewSink {
 public:
  McapViewSink(McapWriter& writer, ViewResult& result) : m_Writer(writer), m_Result(result) {}

  // Schemas are shared by name and take ids from the same counter as channels: the first RawImage
  // channel gets schema 0x8000 and channel 0x8001, and a second camera's channel gets 0x8002. A
  // failed write returns 0, which message() refuses.
  uint32_t addChannel(const ViewChannel& channel) override {
    auto schemaId = m_Schemas.find(channel.schemaName);
    if (schemaId == m_Schemas.end()) {
      if (!m_Writer.addSchema(m_NextId, channel.schemaName, channel.schemaEncoding,
                              channel.schema)) {
        return 0;
      }
      schemaId = m_Schemas.emplace(channel.schemaName, m_NextId++).first;
    }
    if (!m_Writer.addChannel(m_NextId, schemaId->second, channel.topic, channel.schemaEncoding,
                             {})) {
      return 0;
    }
    // Listed with a count of 0 as soon as the channel exists, so it appears in the report even
    // when no message is written to it.
    m_Result.messagesPerTopic[channel.topic] = 0;
    m_Topics[m_NextId] = channel.topic;
    return m_NextId++;
  }
  bool wants(uint32_t /*every channel*/) override { return true; }
  bool message(uint32_t id, const ViewStamp& stamp, const Piece* pieces,
               size_t pieceCount) override {
    if (id == 0 ||
        !m_Writer.writeMessage(static_cast<uint16_t>(id), stamp.frameNumber, stamp.logTime,
                               stamp.simulationTime, pieces, pieceCount)) {
      return false;
    }
    ++m_Result.messagesPerTopic[m_Topics[id]];
    return true;
  }

 private:
  McapWriter& m_Writer;
  ViewResult& m_Result;
  std::map<std::string, uint16_t> m_Schemas;
  std::map<uint32_t, std::string> m_Topics;
  uint16_t m_NextId = kFirstViewId;
};

class Converter {
 public:
  // m_Writer is declared before m_Sink and m_Sink before m_Translation, so each is constructed
  // before the member that keeps a reference to it.
  explicit Converter(ViewResult& result)
      : m_Result(result), m_Sink(m_Writer, result), m_Translation(m_Sink) {}
  bool run(const std::string& in, const std::string& out);

 private:
  bool copyRaw(const McapMessage& message);
  bool copyMetadata();
  bool engineMessage(const McapMessage& message);
  bool writeFailed() { return fail(m_Writer.error()); }
  // Keeps the first report, so a later failure does not replace it; always false so that callers
  // can return it directly.
  bool fail(const std::string& what) {
    if (m_Result.error.empty()) m_Result.error = what;
    return false;
  }

  ViewResult& m_Result;
  McapReader m_Reader;
  McapWriter m_Writer;
  McapViewSink m_Sink;
  ViewTranslation m_Translation;
  std::set<uint16_t> m_RawSchemas;
  std::set<uint16_t> m_RawChannels;
  // How many of the reader's metadata records are already written; copyMetadata resumes from here,
  // so each record is written once.
  size_t m_MetadataCopied = 0;
  SDK::EngineToClientMessage m_Envelope;  // reused
};

bool Converter::run(const std::string& in, const std::string& out) {
  if (!m_Reader.open(in)) return fail(m_Reader.error());
  if (!m_Writer.open(out, m_Reader.profile(), m_Reader.library())) return writeFailed();
  McapMessage message;
  McapReader::Result read;
  while ((read = m_Reader.next(message)) == McapReader::Result::Message) {
    // Only the session's channels are kept: the visual ones of a file converted before are made
    // anew.
    const auto direction = directionOfTopic(m_Reader.channels().at(message.channelId).topic);
    if (!direction) continue;
    // Metadata that the reader has met so far goes out before the message, and the raw copy goes
    // out before its translation.
    if (!copyMetadata() || !copyRaw(message)) return false;
    if (direction == Direction::EngineToClient && !engineMessage(message)) return false;
  }
  // A read error after a successful open still yields a closed, valid output holding what was
  // read; only the problem and the report are noted, and run returns true when the close succeeds.
  if (read == McapReader::Result::Error) {
    m_Result.inputProblem = m_Reader.problem();
    m_Result.error = m_Reader.error();
  }
  if (!copyMetadata()) return false;
  return m_Writer.close() || writeFailed();
}

bool Converter::copyMetadata() {
  const auto& metadata = m_Reader.metadata();
  for (; m_MetadataCopied < metadata.size(); ++m_MetadataCopied) {
    const McapMetadata& record = metadata[m_MetadataCopied];
    if (!m_Writer.addMetadata(record.name, record.entries)) return writeFailed();
  }
  return true;
}

bool Converter::copyRaw(const McapMessage& message) {
  // Visual ids start at kFirstViewId, so a session channel numbered there could collide with them.
  if (message.channelId >= kFirstViewId) {
    return fail("the recording's channel " + std::to_string(message.channelId) +
                " has an id that its view's channels take");
  }
  if (m_RawChannels.count(message.channelId) == 0) {
    const McapChannel& raw = m_Reader.channels().at(message.channelId);
    // Schema id 0 is MCAP's mark of a channel without a schema, which needs no schema record.
    if (raw.schemaId != 0 && m_RawSchemas.count(raw.schemaId) == 0) {
      const auto schema = m_Reader.schemas().find(raw.schemaId);
      if (schema == m_Reader.schemas().end() || raw.schemaId >= kFirstViewId) {
        return fail("the recording's channel " + raw.topic + " has no schema that it can keep");
      }
      if (!m_Writer.addSchema(raw.schemaId, schema->second.name, schema->second.encoding,
                              schema->second.data)) {
        return writeFailed();
      }
      m_RawSchemas.insert(raw.schemaId);
    }
    if (!m_Writer.addChannel(raw.id, raw.schemaId, raw.topic, raw.messageEncoding, raw.metadata)) {
      return writeFailed();
    }
    m_RawChannels.insert(raw.id);
  }
  const Piece payload{message.data, message.size};
  ++m_Result.rawMessages;
  return m_Writer.writeMessage(message.channelId, message.sequence, message.logTime,
                               message.publishTime, &payload, 1) ||
         writeFailed();
}

// Decoding copies the message's payloads out of the input's mapping once; the translation then
// hands them on by reference. An envelope that does not decode is kept on its raw channel and drawn
// nowhere.
bool Converter::engineMessage(const McapMessage& message) {
  // Returning true lets the walk go on past an envelope that does not decode.
  if (!m_Envelope.ParseFromArray(message.data, static_cast<int>(message.size))) return true;
  const bool translated =
      m_Translation.translate(m_Envelope, ViewStamp::of(m_Envelope, message.logTime));
  // The translation's running total, copied after every envelope so that the result is current
  // even when a later step fails.
  m_Result.imagesLeftOut = m_Translation.imagesLeftOut();
  return translated || writeFailed();
}

}  // namespace

bool convertForViewers(const std::string& in, const std::string& out, ViewResult& result) {
  return Converter(result).run(in, out);
}

}  // namespace Record
}  // namespace Vantrel
