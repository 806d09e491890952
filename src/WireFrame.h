// The client's wire frame, in one place for the side that writes it (the proxy) and the side that
// reads it (the framing): an 8-byte signed little-endian payload length, then that many bytes of
// one encoded message.
#ifndef VANTREL_WIRE_FRAME_H
#define VANTREL_WIRE_FRAME_H

#include <cstddef>
#include <cstdint>

namespace Vantrel {
namespace SDK {
namespace WireFrame {

constexpr size_t kHeaderSize = 8;
// The largest frame the client sends, header included. Every command and query the client builds
// fits; the frame is assembled on the stack. It is a limit of its own, not the receive chunk size.
constexpr size_t kMaxSendSize = 2048;
constexpr size_t kMaxSendPayloadSize = kMaxSendSize - kHeaderSize;

inline void encodeLength(unsigned char* header, uint64_t length) {
  for (size_t i = 0; i < kHeaderSize; ++i)
    header[i] = static_cast<unsigned char>(length >> (8 * i));
}

// Encodes `message` into `frame` (kMaxSendSize bytes): the header, then the payload, whose size
// goes to `payloadSize`. False when it does not fit into one frame or does not encode.
template <typename Message>
bool encodeFrame(const Message& message, unsigned char* frame, size_t& payloadSize) {
  payloadSize = message.ByteSizeLong();
  if (payloadSize > kMaxSendPayloadSize) return false;
  encodeLength(frame, payloadSize);
  return message.SerializeToArray(frame + kHeaderSize, static_cast<int>(payloadSize));
}

// Negative for a header whose top bit is set; the framing refuses such a frame.
inline int64_t decodeLength(const unsigned char* header) {
  uint64_t length = 0;
  for (size_t i = kHeaderSize; i > 0; --i) length = (length << 8) | header[i - 1];
  return static_cast<int64_t>(length);
}

}  // namespace WireFrame
}  // namespace SDK
}  // namespace Vantrel

#endif
