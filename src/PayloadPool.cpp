#include "PayloadPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "PayloadFields.h"

namespace Vantrel {
namespace SDK {
namespace detail {

namespace {

constexpr size_t kHugePageSize = size_t{2} << 20;

// The whole huge pages inside fresh storage are asked for before the first write, so that a first
// large payload costs a fault per 2 MiB rather than per 4 KiB. Only a hint: without transparent
// huge pages, small pages serve as before.
void adviseHugePages(char* data, size_t size) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
  const uintptr_t end = (start + size) / kHugePageSize * kHugePageSize;
  if (end > first) madvise(data + (first - start), end - first, MADV_HUGEPAGE);
}

}  // namespace

std::string PayloadPool::take(size_t size) {
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Of the strings that fit best, the one given back last: its bytes are the likeliest to be in
    // the cache still, where the oldest would cycle every kept string through it in turn.
    auto best = m_Strings.end();
    for (auto kept = m_Strings.begin(); kept != m_Strings.end(); ++kept) {
      if (kept->capacity() >= size &&
          (best == m_Strings.end() || kept->capacity() <= best->capacity()))
        best = kept;
    }
    if (best != m_Strings.end()) {
      bytes = std::move(*best);
      m_Strings.erase(best);
    }
  }
  return bytes;
}

// Larger storage is advised before anything is written to it, the bytes already there included:
// copied by reserve(), they would fault its first pages in 4 KiB at a time.
void PayloadPool::grow(std::string& bytes, size_t size, size_t room) {
  if (bytes.size() >= size) return;
  if (bytes.capacity() < size) {
    std::string larger;
    larger.reserve(std::max(size, room));
    adviseHugePages(&larger[0], larger.capacity());
    larger.append(bytes);
    bytes.swap(larger);
  }
  bytes.resize(size);
}

void PayloadPool::give(std::string&& bytes, size_t smallest) {
  std::string kept;  // freed after the lock when there is no room
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (bytes.capacity() < smallest) return;
  kept = std::move(bytes);
  if (m_Strings.size() < capacity()) m_Strings.push_back(std::move(kept));
}

void PayloadPool::setHeldFrames(size_t frames) {
  std::vector<std::string> beyond;  // freed after the lock
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_HeldFrames = frames;
  while (m_Strings.size() > capacity()) {
    beyond.push_back(std::move(m_Strings.back()));
    m_Strings.pop_back();
  }
}

void PayloadPool::frameTook(size_t count) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_MostPerFrame = std::max(m_MostPerFrame, count);
}

void PayloadPool::arrivedWhole(size_t size) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_LargestArrived = std::max(m_LargestArrived, size);
}

size_t PayloadPool::largestArrived() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_LargestArrived;
}

void PayloadPool::reclaim(EngineToClientMessage& message, size_t smallest) {
  forEachPayload(message, [&](std::string& payload) { give(std::move(payload), smallest); });
}

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel
