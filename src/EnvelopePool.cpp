#include "EnvelopePool.h"

#include <algorithm>
#include <utility>

namespace Vantrel {
namespace SDK {
namespace detail {

namespace {

// Enough for a frame of GPS, telemetry and a dozen objects; an envelope that needed more has its
// storage grown to what it needed, up to the largest block. Beyond that the arena's further blocks
// are allocated and freed with each use.
constexpr size_t kFirstBlockSize = size_t{16} << 10;
constexpr size_t kLargestBlockSize = size_t{1} << 20;

size_t blockSizeFor(size_t needed) {
  size_t size = kFirstBlockSize;
  while (size < needed && size < kLargestBlockSize) size *= 2;
  return size;
}

// Called when the last owner of an envelope lets go (the client, a tap such as the recording's
// writer): its large payloads go back to the payload pool. Nothing else of it is touched.
struct ReclaimPayloads {
  std::weak_ptr<PayloadPool> payloads;
  size_t smallestPayload;

  void operator()(ReceivedEnvelope* received) const {
    if (const auto pool = payloads.lock()) pool->reclaim(received->envelope(), smallestPayload);
  }
};

}  // namespace

// The allocator of an envelope's shared_ptr: the control block goes into the envelope's own
// storage, and its deallocation, the very last step of a shared_ptr's end (after every strong and
// weak owner has let go), gives the envelope back to the pool.
template <typename T>
class EnvelopeOwnersAllocator {
 public:
  using value_type = T;

  EnvelopeOwnersAllocator(ReceivedEnvelope* received, std::weak_ptr<EnvelopePool> pool)
      : m_Received(received), m_Pool(std::move(pool)) {}
  template <typename U>
  explicit EnvelopeOwnersAllocator(const EnvelopeOwnersAllocator<U>& other)
      : m_Received(other.m_Received), m_Pool(other.m_Pool) {}

  T* allocate(size_t /*count, always 1*/) {
    static_assert(
        sizeof(T) <= ReceivedEnvelope::kOwnersSize && alignof(T) <= alignof(std::max_align_t),
        "the control block fits the storage kept for it");
    return reinterpret_cast<T*>(m_Received->m_Owners);
  }
  void deallocate(T* /*owners*/, size_t /*count*/) {
    if (const auto pool = m_Pool.lock()) {
      pool->giveBack(m_Received);
    } else {
      delete m_Received;
    }
  }

  template <typename U>
  bool operator==(const EnvelopeOwnersAllocator<U>& other) const {
    return m_Received == other.m_Received;
  }
  template <typename U>
  bool operator!=(const EnvelopeOwnersAllocator<U>& other) const {
    return !(*this == other);
  }

 private:
  template <typename U>
  friend class EnvelopeOwnersAllocator;

  ReceivedEnvelope* m_Received;
  std::weak_ptr<EnvelopePool> m_Pool;
};

void ReceivedEnvelope::renew() {
  encodedWithoutPayloads.clear();
  const size_t needed = m_Arena ? static_cast<size_t>(m_Arena->SpaceAllocated()) : 0;
  if (m_Arena && needed <= m_BlockSize) {
    m_Arena->Reset();
  } else {
    m_Arena.reset();
    const size_t size = blockSizeFor(needed);
    if (size != m_BlockSize) {
      m_Block.reset();
      m_Block.reset(new char[size]);
      m_BlockSize = size;
    }
    google::protobuf::ArenaOptions options;
    options.initial_block = m_Block.get();
    options.initial_block_size = m_BlockSize;
    m_Arena.emplace(options);
  }
  m_Envelope = google::protobuf::Arena::CreateMessage<EngineToClientMessage>(&*m_Arena);
}

EnvelopePool::EnvelopePool(std::weak_ptr<PayloadPool> payloads) : m_Payloads(std::move(payloads)) {
  m_Free.reserve(kCapacity);
}

EnvelopePool::~EnvelopePool() {
  for (ReceivedEnvelope* received : m_Free) delete received;
}

std::shared_ptr<ReceivedEnvelope> EnvelopePool::take(size_t smallestPayload) {
  ReceivedEnvelope* received = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Free.empty()) {
      received = m_Free.back();
      m_Free.pop_back();
    }
  }
  std::unique_ptr<ReceivedEnvelope> owned(received != nullptr ? received : new ReceivedEnvelope);
  owned->renew();
  received = owned.release();
  return std::shared_ptr<ReceivedEnvelope>(
      received, ReclaimPayloads{m_Payloads, smallestPayload},
      EnvelopeOwnersAllocator<ReceivedEnvelope>(received, weak_from_this()));
}

void EnvelopePool::giveBack(ReceivedEnvelope* received) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Free.size() < kCapacity) {
      m_Free.push_back(received);
      return;
    }
  }
  delete received;
}

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel
