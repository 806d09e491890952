// What the live server writes to viewers, in the Foxglove WebSocket protocol (subprotocol
// foxglove.websocket.v1): the JSON messages (server info, advertise, unadvertise, status) and the
// headers of the binary ones (message data, time). Integers of the binary messages are
// little-endian whatever the host.
#ifndef VANTREL_LIVE_PROTOCOL_H
#define VANTREL_LIVE_PROTOCOL_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Vantrel {
namespace Live {

constexpr char kSubprotocol[] = "foxglove.websocket.v1";

/// A channel as viewers see it: messages encoded in protobuf, described by a FileDescriptorSet.
struct ChannelInfo {
  std::string topic;
  std::string schemaName;     ///< the full name of the message, e.g. "foxglove.RawImage"
  std::string descriptorSet;  ///< a serialized FileDescriptorSet holding it and its imports
};

enum class StatusLevel { Info = 0, Warning = 1, Error = 2 };

std::string base64(const std::string& bytes);

std::string serverInfoJson(const std::string& name, const std::string& sessionId);
/// Every channel of `channels` with its id, in one message (an empty list is a valid message).
std::string advertiseJson(const std::vector<std::pair<uint32_t, const ChannelInfo*>>& channels);
std::string unadvertiseJson(const std::vector<uint32_t>& channelIds);
std::string statusJson(StatusLevel level, const std::string& message);

constexpr uint8_t kMessageDataOpcode = 0x01;
constexpr uint8_t kTimeOpcode = 0x02;
using MessageDataHeader = std::array<uint8_t, 13>;
using TimeMessage = std::array<uint8_t, 9>;

/// Opcode, subscription id, timestamp: what precedes a message's payload.
MessageDataHeader messageDataHeader(uint32_t subscriptionId, uint64_t timestampNs);
TimeMessage timeMessage(uint64_t timestampNs);

}  // namespace Live
}  // namespace Vantrel

#endif
