#include "McapFormat.h"

#include <isa-l/crc.h>
#include <zlib.h>

namespace Vantrel {
namespace Record {
namespace Mcap {

// The reflected CRC-32 of gzip and zlib, folded with the processor's carry-less multiply where it
// has one: several times zlib's speed, the same values (its continuation from `crc` included).
uint32_t crc32(uint32_t crc, const void* data, size_t size) {
  return ::crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t sizeB) {
  return static_cast<uint32_t>(::crc32_combine64(crcA, crcB, static_cast<z_off64_t>(sizeB)));
}

}  // namespace Mcap
}  // namespace Record
}  // namespace Vantrel
