/*
 * Builds and reads the 8-byte length header of a wire frame and wraps encoded messages in whole
 * frames; the list overload joins each message's frame end to end so that one write carries them
 * all.
 */
#include "EngineFrames.h"

namespace Vantrel {
namespace Engine {

std::string frameHeader(int64_t length) {
  std::string header(8, '\0');
  const auto value = static_cast<uint64_t>(length);
  // Byte i holds bits 8i to 8i+7, lowest first: a length of 300 gives 0x2C, 0x01, then six zero
  // bytes.
  for (int i = 0; i < 8; ++i) header[i] = static_cast<char>(value >> (8 * i));
  return header;
}

int64_t frameLength(const unsigned char* header) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | header[i];
  return static_cast<int64_t>(value);
}

std::string frame(const google::protobuf::MessageLite& message) {
  const std::string payload = message.SerializeAsString();
  return frameHeader(static_cast<int64_t>(payload.size())) + payload;
}

std::string frame(const std::vector<SDK::EngineToClientMessage>& messages) {
  std::string bytes;
  for (const SDK::EngineToClientMessage& message : messages) bytes += frame(message);
  return bytes;
}

}  // namespace Engine
}  // namespace Vantrel
