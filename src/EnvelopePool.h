// The envelopes that received frames are decoded into, reused from frame to frame so that steady
// traffic of small frames allocates nothing. Internal to the library.
//
// Each envelope is decoded onto a protobuf arena of its own whose first block the pool keeps: the
// some seventy messages of a frame of GPS, telemetry and objects are carved out of that block and
// go all at once when the arena is reset for a later frame. (A string longer than the standard
// library keeps inline still takes an allocation of its own; payloads received apart never do, see
// PayloadPool.) An envelope goes out as a shared_ptr, to the proxy's lists, to the entry being
// dispatched, to a callback that retains it, and comes back to the pool only when the last of them
// lets go, from whatever thread: until then it is never touched. Its large payloads go back to the
// payload pool at that moment, as they did when envelopes were freed; the rest is reset only when
// the envelope is taken again. The shared_ptr's own bookkeeping lives inside the envelope's storage
// as well.
#ifndef VANTREL_ENVELOPE_POOL_H
#define VANTREL_ENVELOPE_POOL_H

#include <google/protobuf/arena.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "EngineToClientMessage.pb.h"
#include "PayloadPool.h"
#include "VantrelSim.h"

namespace Vantrel {
namespace SDK {
namespace detail {

class EnvelopePool;
template <typename T>
class EnvelopeOwnersAllocator;

/// One received envelope and what the proxy keeps beside it.
class ReceivedEnvelope {
 public:
  /// The shared_ptr's control block, kept inside the envelope's storage.
  static constexpr size_t kOwnersSize = 128;

  ReceivedEnvelope() = default;
  ReceivedEnvelope(const ReceivedEnvelope&) = delete;
  ReceivedEnvelope& operator=(const ReceivedEnvelope&) = delete;

  EngineToClientMessage& envelope() { return *m_Envelope; }
  const EngineToClientMessage& envelope() const { return *m_Envelope; }

  /// Its encoding less its payloads where it is known, empty otherwise (see
  /// VantrelSim::dispatchedEnvelopeWithoutPayloads). Keeps its capacity from use to use.
  std::string encodedWithoutPayloads;

 private:
  friend class EnvelopePool;
  template <typename T>
  friend class EnvelopeOwnersAllocator;

  /// An empty envelope, on storage of at least what the last use needed.
  void renew();

  std::unique_ptr<char[]> m_Block;
  size_t m_BlockSize = 0;
  std::optional<google::protobuf::Arena> m_Arena;
  EngineToClientMessage* m_Envelope = nullptr;
  alignas(std::max_align_t) unsigned char m_Owners[kOwnersSize];
};

/// A small bounded set of envelopes not in use. Envelopes may come back from any thread (a
/// retained envelope let go elsewhere), hence the lock.
class EnvelopePool : public std::enable_shared_from_this<EnvelopePool> {
 public:
  /// Envelopes kept for reuse; more in use at once (queued undispatched or retained) cost fresh
  /// ones, freed again when the pool is full.
  static constexpr size_t kCapacity = 4;

  /// Large payloads of the envelopes go back to `payloads`, while it exists, when their last owner
  /// lets go.
  explicit EnvelopePool(std::weak_ptr<PayloadPool> payloads);
  ~EnvelopePool();
  EnvelopePool(const EnvelopePool&) = delete;
  EnvelopePool& operator=(const EnvelopePool&) = delete;

  /// An empty envelope to decode into, owned by the caller alone. When its last owner lets go, its
  /// payloads of at least `smallestPayload` bytes are offered to the payload pool, and it comes
  /// back here (or is freed once this pool is gone).
  std::shared_ptr<ReceivedEnvelope> take(size_t smallestPayload);

 private:
  template <typename T>
  friend class EnvelopeOwnersAllocator;

  // Keeps `received` if there is room; frees it otherwise.
  void giveBack(ReceivedEnvelope* received);

  std::weak_ptr<PayloadPool> m_Payloads;
  std::mutex m_Mutex;
  std::vector<ReceivedEnvelope*> m_Free;
};

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel

#endif
