// Protobuf's wire format written by hand, for tests that build envelopes byte by byte (hostile
// lengths, payloads cut where a test wants them) rather than through the message classes.
#ifndef VANTREL_TESTS_PROTOBUF_WIRE_H
#define VANTREL_TESTS_PROTOBUF_WIRE_H

#include <cstdint>
#include <string>

namespace Vantrel {
namespace TestSupport {

inline std::string varint(uint64_t value) {
  std::string bytes;
  do {
    bytes += static_cast<char>((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
    value >>= 7;
  } while (value > 0);
  return bytes;
}

// A length-delimited field: tag, length, bytes.
inline std::string field(uint32_t number, const std::string& bytes) {
  return varint(uint64_t{number} << 3 | 2) + varint(bytes.size()) + bytes;
}

}  // namespace TestSupport
}  // namespace Vantrel

#endif
