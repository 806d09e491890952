#include "McapFormat.h"

#include <zlib.h>

#include <algorithm>

namespace Vantrel {
namespace Record {
namespace Mcap {

uint32_t crc32(uint32_t crc, const void* data, size_t size) {
  // zlib takes at most a uInt at a time.
  const auto* bytes = static_cast<const Bytef*>(data);
  while (size > 0) {
    const uInt step = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = static_cast<uint32_t>(::crc32(crc, bytes, step));
    bytes += step;
    size -= step;
  }
  return crc;
}

uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t sizeB) {
  return static_cast<uint32_t>(::crc32_combine64(crcA, crcB, static_cast<z_off64_t>(sizeB)));
}

}  // namespace Mcap
}  // namespace Record
}  // namespace Vantrel
