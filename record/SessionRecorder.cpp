/*
 * Writes a session as MCAP through one McapWriter: open lays down the header, the two envelope
 * schemas (both carrying the same descriptor set), a channel per direction and one metadata
 * record, and record then adds each frame on its direction's channel. The writes in open are
 * joined by &&, so the first that fails stops the rest and leaves its report in error().
 */
#include "SessionRecorder.h"

#include <cmath>
#include <ctime>

#ifndef VANTREL_RECORD_VERSION
#error "VANTREL_RECORD_VERSION must be set by the build"
#endif

namespace Vantrel {
namespace Record {

namespace {

// Whole seconds only: the nanoseconds below a second are dropped before the UTC fields are
// formatted.
std::string isoTime(uint64_t nanoseconds) {
  const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000u);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  // Nothing (0) when the text does not fit, which a year of more than four digits would do.
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc));
}

}  // namespace

bool SessionRecorder::open(const std::string& path, const SessionInfo& info) {
  const std::string& schema = sessionDescriptorSet();
  // A direction's value serves as both its schema id and its channel id, 1 and 2, so each channel
  // refers to the schema of the same number.
  const uint16_t engineToClient = static_cast<uint16_t>(Direction::EngineToClient);
  const uint16_t clientToEngine = static_cast<uint16_t>(Direction::ClientToEngine);
  return m_Writer.open(path, "", "vantrel-record " VANTREL_RECORD_VERSION) &&
         m_Writer.addSchema(engineToClient, SessionNames::kEngineToClientSchema, "protobuf",
                            schema) &&
         m_Writer.addSchema(clientToEngine, SessionNames::kClientToEngineSchema, "protobuf",
                            schema) &&
         m_Writer.addChannel(engineToClient, engineToClient, SessionNames::kEngineToClientTopic,
                             "protobuf", {}) &&
         m_Writer.addChannel(clientToEngine, clientToEngine, SessionNames::kClientToEngineTopic,
                             "protobuf", {}) &&
         m_Writer.addMetadata(SessionNames::kMetadata,
                              {{"library_version", info.libraryVersion},
                               {"connection", info.connection},
                               {"start_time_ns", std::to_string(info.startTime)},
                               {"start_time", isoTime(info.startTime)}});
}

bool SessionRecorder::record(Direction direction, uint64_t time, const Piece* pieces,
                             size_t pieceCount, uint32_t frameNumber,
                             std::optional<double> simulationTime) {
  uint64_t publishTime = time;
  // The simulation time is used only when it is finite and not negative, e.g. 12.5 s gives a
  // publish time of 12500000000 ns; NaN, infinity, a negative value or no value keeps the log
  // time.
  if (simulationTime && std::isfinite(*simulationTime) && *simulationTime >= 0) {
    publishTime = static_cast<uint64_t>(std::llround(*simulationTime * 1e9));
  }
  return m_Writer.writeMessage(static_cast<uint16_t>(direction), frameNumber, time, publishTime,
                               pieces, pieceCount);
}

std::optional<Direction> directionOfTopic(const std::string& topic) {
  if (topic == SessionNames::kEngineToClientTopic) return Direction::EngineToClient;
  if (topic == SessionNames::kClientToEngineTopic) return Direction::ClientToEngine;
  return std::nullopt;
}

}  // namespace Record
}  // namespace Vantrel
