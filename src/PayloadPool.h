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

/// A bounded set of strings. Payloads are received into strings taken from it; when an envelope
/// has been dispatched and nobody holds it any longer, its large payloads come back. At most
/// kCapacity strings are kept: a client that keeps many envelopes alive (queued undispatched, or
/// retained) costs fresh strings for the frames beyond that, freed again when the pool is full.
/// While taps may hold frames (the recording's queue while its writer lags), more are kept: see
/// setHeldFrames. Strings may come back from any thread (a retained envelope let go elsewhere),
/// hence the lock.
class PayloadPool {
 public:
  /// Enough for the large payloads of one frame with several cameras and a lidar, and the next.
  static constexpr size_t kCapacity = 6;

  /// Taps may hold up to `frames` received frames from now on (0: none). While they may, every
  /// string that comes back is kept, up to kCapacity and the payloads of that many of the largest
  /// frames met: a string is made only when none kept fits, so the pool keeps no more than were
  /// out at once, and a tap that lags again finds the strings that its last lag made, instead of
  /// the receive path taking (and faulting in) fresh ones. Back at 0, what is kept beyond
  /// kCapacity is freed.
  void setHeldFrames(size_t frames);
  /// A frame's payloads took `count` strings.
  void frameTook(size_t count);
  /// A payload of `size` bytes arrived whole.
  void arrivedWhole(size_t size);
  /// The largest payload that arrived whole so far: storage up to that size may be taken at once
  /// for a payload announced as large, since the engine has shown it sends that much.
  size_t largestArrived() const;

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
  size_t capacity() const { return kCapacity + m_HeldFrames * m_MostPerFrame; }

  mutable std::mutex m_Mutex;
  std::vector<std::string> m_Strings;
  size_t m_HeldFrames = 0;
  size_t m_MostPerFrame = 0;  // the most strings one frame took
  size_t m_LargestArrived = 0;
};

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel

#endif
