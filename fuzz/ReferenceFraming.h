// The frames that a framing which has seen a stream must have delivered, cut independently of the
// library, so that a fault in the framing's bookkeeping shows as a difference.
#ifndef VANTREL_FUZZ_REFERENCE_FRAMING_H
#define VANTREL_FUZZ_REFERENCE_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VantrelSocket.h"

namespace Vantrel {
namespace Fuzz {

struct ReferenceFraming {
  std::string stream;
  size_t consumed = 0;
  bool stuck = false;  // a negative length, or one above the frame limit, at the front
  uint64_t limit = SDK::VantrelSocketLimits().maxFrameSize;
  std::vector<std::string> pending;

  static int64_t lengthAt(const std::string& bytes, size_t offset) {
    uint64_t length = 0;
    for (size_t i = 8; i > 0; --i)
      length = (length << 8) | static_cast<uint8_t>(bytes[offset + i - 1]);
    return static_cast<int64_t>(length);
  }

  // Appends bytes and returns how many frames they complete.
  int feed(const uint8_t* bytes, size_t count) {
    stream.append(reinterpret_cast<const char*>(bytes), count);
    int completed = 0;
    while (!stuck && stream.size() - consumed >= 8) {
      const int64_t length = lengthAt(stream, consumed);
      if (length < 0 || static_cast<uint64_t>(length) > limit) {
        stuck = true;
        break;
      }
      if (static_cast<uint64_t>(length) > stream.size() - consumed - 8) break;
      pending.push_back(stream.substr(consumed + 8, static_cast<size_t>(length)));
      consumed += 8 + static_cast<size_t>(length);
      ++completed;
    }
    return completed;
  }
};

}  // namespace Fuzz
}  // namespace Vantrel

#endif
