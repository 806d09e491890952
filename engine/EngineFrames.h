// The engine's end of the wire frame: an 8-byte signed little-endian payload length, then that many
// bytes of one encoded message.
//
// This encoder is written apart from the client library's framing on purpose: the engines drive the
// client with its bytes and the tests build the bytes they expect with it, so a fault made alike in
// both encoders would otherwise pass every test.
#ifndef VANTREL_ENGINE_FRAMES_H
#define VANTREL_ENGINE_FRAMES_H

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <string>
#include <vector>

#include "EngineToClientMessage.pb.h"

namespace Vantrel {
namespace Engine {

/// The longest message an engine accepts from a client, in bytes after the frame header. The
/// library's frames are at most 2048 bytes long header included, so its messages are at most 2040
/// bytes; an engine takes up to the whole frame's length, 8 bytes to spare (EngineConnection.cpp
/// checks that the library's messages fit).
constexpr uint64_t kLargestClientMessage = 2048;

/// The 8-byte little-endian signed length that leads every wire frame.
std::string frameHeader(int64_t length);
/// The payload length that the 8-byte header at `header` announces.
int64_t frameLength(const unsigned char* header);
/// One whole wire frame: header and encoded message.
std::string frame(const google::protobuf::MessageLite& message);
/// The messages' frames back to back, as one engine write sends them.
std::string frame(const std::vector<SDK::EngineToClientMessage>& messages);

}  // namespace Engine
}  // namespace Vantrel

#endif
