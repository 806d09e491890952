// The storage of large payloads (camera pixels, lidar points), reused from frame to frame so that
// steady traffic maps no new memory and takes no page faults. Internal to the library.
#ifndef VANTREL_PAYLOAD_POOL_H
#define VANTREL_PAYLOAD_POOL_H

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "EngineToClientMessage.pb.h"

namespace Vantrel {
namespace SDK {
namespace detail {

/// A small bounded set of strings. Payloads are received into strings taken from it; when an
/// envelope has been dispatched and nobody holds it any longer, its large payloads come back. At
/// most kCapacity strings are kept: a client that keeps many envelopes alive (queued undispatched,
/// or retained) costs fresh strings for the frames beyond that, freed again when the pool is full.
/// Strings may come back from any thread (a retained envelope let go elsewhere), hence the lock.
class PayloadPool {
 public:
  /// Enough for the large payloads of one frame with several cameras and a lidar, and the next.
  static constexpr size_t kCapacity = 6;

  /// The kept string that best fits a payload of `size` bytes, or a new empty one. Its size and
  /// contents are unspecified; grow() makes room.
  std::string take(size_t size);
  /// Makes `bytes` at least `size` long (it never shrinks here), in storage of at least `room`
  /// bytes (`size` if that is more). Fresh storage asks for transparent huge pages.
  static void grow(std::string& bytes, size_t size, size_t room);
  /// Keeps `bytes`' storage if it is at least `smallest` bytes and there is room; frees it
  /// otherwise.
  void give(std::string&& bytes, size_t smallest);
  /// Gives back every large payload of `message` (see PayloadFields.h), leaving them empty.
  void reclaim(EngineToClientMessage& message, size_t smallest);

 private:
  mutable std::mutex m_Mutex;
  std::vector<std::string> m_Strings;
};

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel

#endif
