// A session between this library and an engine, recorded as MCAP: the wire frames' payloads (the
// encoded envelopes, exactly as received or sent) on one channel per direction, with the
// envelopes' schema embedded as a protobuf FileDescriptorSet, so that any MCAP reader can decode
// them without this project, and a metadata record that tells what is needed to replay the session.
//
// Per message: log_time is the receive or send time in ns since the Unix epoch, taken from a
// monotonic clock anchored at the recording's start (the metadata's start time), so that it only
// goes forward whatever the system clock does; sequence is the frame number (the envelope's for
// engine messages, the last one received for client commands); publish_time is the simulation time
// in ns where the caller knows it (the engine's envelopes), otherwise log_time, as the format asks
// when no publish time is known.
#ifndef VANTREL_RECORD_SESSION_RECORDER_H
#define VANTREL_RECORD_SESSION_RECORDER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "McapWriter.h"

namespace Vantrel {
namespace Record {

/// Also the channel ids of the recording.
enum class Direction : uint16_t { EngineToClient = 1, ClientToEngine = 2 };

/// The recording's fixed names: the channels' topics, their schemas' message names and the name of
/// the metadata record (keys: library_version, connection, start_time_ns, start_time).
struct SessionNames {
  static constexpr const char* kEngineToClientTopic = "/vantrel/engine_to_client";
  static constexpr const char* kClientToEngineTopic = "/vantrel/client_to_engine";
  static constexpr const char* kEngineToClientSchema = "Vantrel.SDK.EngineToClientMessage";
  static constexpr const char* kClientToEngineSchema = "Vantrel.SDK.ClientToEngineMessage";
  static constexpr const char* kMetadata = "vantrel.session";
};

struct SessionInfo {
  std::string libraryVersion;  // of the client library that recorded
  std::string connection;      // the engine's address, e.g. "127.0.0.1:8888"
  uint64_t startTime = 0;      // ns since the Unix epoch
};

class SessionRecorder {
 public:
  explicit SessionRecorder(ChunkLimits limits = {}) : m_Writer(limits) {}
  /// Creates `path` with header, schemas, channels and the session's metadata.
  bool open(const std::string& path, const SessionInfo& info);
  /// One frame's payload, in pieces, as it came from or went to the engine.
  bool record(Direction direction, uint64_t time, const Piece* pieces, size_t pieceCount,
              uint32_t frameNumber, std::optional<double> simulationTime);
  /// Writes the messages held for a shared chunk.
  bool flush() { return m_Writer.flush(); }
  bool close() { return m_Writer.close(); }

  bool isOpen() const { return m_Writer.isOpen(); }
  const std::string& error() const { return m_Writer.error(); }
  size_t heldBytes() const { return m_Writer.heldBytes(); }

 private:
  McapWriter m_Writer;
};

/// The FileDescriptorSet of the schema files, built with their imports (protoc --include_imports).
const std::string& sessionDescriptorSet();
/// The direction of a recorded channel by its topic; nothing for a channel that is not the
/// session's.
std::optional<Direction> directionOfTopic(const std::string& topic);

}  // namespace Record
}  // namespace Vantrel

#endif
