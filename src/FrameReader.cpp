#include "FrameReader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "Diagnostics.h"
#include "WireFrame.h"

namespace Vantrel {
namespace SDK {
namespace detail {

namespace {

using WireFrame::decodeLength;
using WireFrame::kHeaderSize;

constexpr size_t kSmallestDirectRead = size_t{256} << 10;
constexpr size_t kHugePageSize = size_t{2} << 20;
constexpr size_t kSmallestReceiveCapacity = size_t{16} << 10;
constexpr uint64_t kWalkRead = uint64_t{64} << 10;
// Storage the receive buffer keeps whatever came before; above it, storage goes back once the
// frame that needed it is delivered, if no frame in flight needs it.
constexpr size_t kKeptReceiveCapacity = size_t{4} << 20;

size_t roundUp(size_t value, size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

FrameReader::ReceiveBuffer::~ReceiveBuffer() { ::operator delete(m_Storage); }

void FrameReader::ReceiveBuffer::release() {
  ::operator delete(m_Storage);
  m_Storage = nullptr;
  m_Data = nullptr;
  m_Size = 0;
  m_Capacity = 0;
}

void FrameReader::ReceiveBuffer::resize(size_t size) {
  if (size > m_Capacity) grow(size);
  m_Size = size;
}

void FrameReader::ReceiveBuffer::append(const unsigned char* bytes, size_t count) {
  const size_t held = m_Size;
  resize(held + count);
  if (count > 0) std::memcpy(m_Data + held, bytes, count);
}

// Doubles the capacity at least, so that a frame that arrives in many reads costs a few moves in
// all. Each page of fresh storage costs a fault when it is first written, which on a virtual
// machine can take longer than receiving the page; a huge page takes one fault for 512 of them.
// The hint is only a hint: where transparent huge pages are off, small pages serve as before.
void FrameReader::ReceiveBuffer::grow(size_t needed) {
  size_t capacity = std::max({needed, 2 * m_Capacity, kSmallestReceiveCapacity});
  const bool huge = capacity >= kHugePageSize;
  if (huge) capacity = roundUp(capacity, kHugePageSize);
  // The slack lets the data start on a huge-page boundary; pages never written cost nothing.
  const size_t slack = huge ? kHugePageSize : 0;
  if (capacity < needed || capacity + slack < capacity) throw std::bad_alloc();
  auto* storage = static_cast<unsigned char*>(::operator new(capacity + slack));
  unsigned char* data = storage;
  if (huge) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(storage);
    data = storage + (roundUp(start, kHugePageSize) - start);
    madvise(data, capacity, MADV_HUGEPAGE);
  }
  if (m_Size > 0) std::memcpy(data, m_Data, m_Size);
  ::operator delete(m_Storage);
  m_Storage = storage;
  m_Data = data;
  m_Capacity = capacity;
}

FrameReader::FrameReader(FrameHandler onFrame, void* context)
    : m_OnFrame(onFrame), m_Context(context) {}

FrameReader::~FrameReader() = default;

void FrameReader::setSplitter(PayloadSplitter* splitter) {
  reset();
  m_Splitter = splitter;
}

// How much one read may ask for when it reads into the receive buffer. While the frame being
// received still lacks more than a chunk, the read ends exactly at that frame's end, so a large
// frame costs a few system calls instead of one per 2048 bytes; while its large payloads are being
// taken apart, it asks for 64 KiB or the bytes that the walk knows will be kept, if more. A read
// never asks for more than the bytes already held or kSmallestDirectRead, whichever is more, so a
// huge announced length cannot make the buffer grow beyond twice what arrived and that fixed
// amount; the amount spares frames of some hundred kilobytes the many small first reads that
// doubling from 2048 bytes would take.
size_t FrameReader::nextReadSize() const {
  if (m_Stuck) return kChunkSize;
  // A frame's first read takes what the buffer holds without growing, so that a frame of some
  // kilobytes costs one read; of a large payload at most that much is copied.
  if (m_FrameLength < 0)
    return std::max(kChunkSize, std::min(m_ReceiveBuffer.capacity() - m_ReceiveBuffer.size(),
                                         kSmallestReceiveCapacity));
  const uint64_t missing = static_cast<uint64_t>(m_FrameLength) - m_FrameReceived;
  if (missing <= kChunkSize) return kChunkSize;
  uint64_t wanted = missing;
  if (m_Splitter != nullptr && m_Splitter->walking()) {
    // Of a payload that begins inside such a read, at most kWalkRead bytes are copied rather than
    // received in place; frames of many small outputs still take few reads.
    wanted = std::min<uint64_t>(missing, std::max(m_Splitter->keptAhead(), kWalkRead));
  }
  return static_cast<size_t>(
      std::min<uint64_t>(wanted, std::max(m_ReceiveBuffer.size(), kSmallestDirectRead)));
}

// A read goes where its bytes belong: into the string of the large payload being received, or else
// into the receive buffer, from where absorb() sorts them.
unsigned char* FrameReader::readSpace(size_t most, size_t& room) {
  if (m_Splitter != nullptr && m_FrameLength >= 0) {
    if (char* field = m_Splitter->fieldSpace(room)) {
      room = std::min(room, most);
      m_ReadIntoField = true;
      return reinterpret_cast<unsigned char*>(field);
    }
  }
  m_ReadIntoField = false;
  m_ReadFrom = m_ReceiveBuffer.size();
  room = std::min(nextReadSize(), most);
  m_ReceiveBuffer.resize(m_ReadFrom + room);
  return m_ReceiveBuffer.data() + m_ReadFrom;
}

int FrameReader::received(size_t count) {
  if (m_ReadIntoField) {
    m_ReadIntoField = false;
    if (count == 0) return 0;
    m_Splitter->fieldReceived(count);
    m_FrameReceived += count;
    // The bytes may have completed the frame.
    return absorb(m_ReceiveBuffer.size());
  }
  m_ReceiveBuffer.resize(m_ReadFrom + count);
  if (count == 0) return 0;
  return absorb(m_ReadFrom);
}

int FrameReader::feed(const unsigned char* bytes, size_t count) {
  const size_t held = m_ReceiveBuffer.size();
  m_ReceiveBuffer.append(bytes, count);
  return absorb(held);
}

void FrameReader::beginFrame(int64_t length) {
  m_FrameLength = length;
  m_FrameReceived = 0;
  if (m_Splitter != nullptr) m_Splitter->beginFrame(static_cast<uint64_t>(length));
}

void FrameReader::deliverFrame(unsigned char* payload, size_t size) {
  m_UsualFrameSize = m_UsualFrameSize - m_UsualFrameSize / 8 + size / 8;
  if (m_Splitter != nullptr) m_Splitter->finishFrame(payload);
  m_OnFrame(m_Context, payload, size);
  if (m_Splitter != nullptr) m_Splitter->endFrame();
  m_FrameLength = -1;
}

// Sorts the bytes at `from` and after, just received into the buffer, and hands every frame they
// complete to the handler, in place. Kept bytes move down over those that went elsewhere (a large
// payload's, copied into its string); in the common case nothing moves at all. What is left of an
// incomplete frame then moves to the front in one move. A negative length, or one above the frame
// limit, cannot be resynchronised: the bad header stays in front, and the reader is stuck.
int FrameReader::absorb(size_t from) {
  unsigned char* const data = m_ReceiveBuffer.data();
  const size_t end = m_ReceiveBuffer.size();
  size_t read = from;
  size_t write = from;
  size_t frameStart = 0;
  int delivered = 0;
  for (;;) {
    if (m_FrameLength >= 0 && m_FrameReceived == static_cast<uint64_t>(m_FrameLength)) {
      deliverFrame(data + frameStart + kHeaderSize, write - frameStart - kHeaderSize);
      frameStart = write;
      ++delivered;
    }
    if (read == end || m_Stuck) break;
    size_t room = 0;
    char* field = nullptr;
    if (m_FrameLength < 0) {
      const size_t step = std::min(kHeaderSize - (write - frameStart), end - read);
      std::memmove(data + write, data + read, step);
      read += step;
      write += step;
      if (write - frameStart < kHeaderSize) break;
      const int64_t length = decodeLength(data + frameStart);
      if (length < 0 || static_cast<uint64_t>(length) > m_FrameLimit) {
        m_Stuck = true;
      } else {
        beginFrame(length);
      }
    } else if (m_Splitter != nullptr && (field = m_Splitter->fieldSpace(room)) != nullptr) {
      const size_t step = std::min(room, end - read);
      std::memcpy(field, data + read, step);
      read += step;
      m_Splitter->fieldReceived(step);
      m_FrameReceived += step;
    } else {
      size_t step = static_cast<size_t>(
          std::min<uint64_t>(static_cast<uint64_t>(m_FrameLength) - m_FrameReceived, end - read));
      if (m_Splitter != nullptr) step = m_Splitter->walk(data + read, step);
      if (write != read) std::memmove(data + write, data + read, step);
      read += step;
      write += step;
      m_FrameReceived += step;
    }
  }
  if (m_Stuck) {
    if (write != read) std::memmove(data + write, data + read, end - read);
    write += end - read;
  }
  if (frameStart > 0) std::memmove(data, data + frameStart, write - frameStart);
  m_ReceiveBuffer.resize(write - frameStart);
  if (delivered > 0) shrinkAfterLargeFrame();
  // Reported on every call while stuck. A length above the limit is its reader's to report: only
  // the reader's owner knows what the limit means to it.
  if (m_Stuck && stuckLength() < 0) Diagnostics::write(Diagnostics::kNegativeLength);
  return delivered;
}

int64_t FrameReader::stuckLength() const {
  return m_Stuck ? decodeLength(m_ReceiveBuffer.data()) : 0;
}

// Storage that one unusual frame needed is not kept for the rest of the session; storage that the
// usual frames need is, so that steady traffic does not allocate.
void FrameReader::shrinkAfterLargeFrame() {
  const size_t capacity = m_ReceiveBuffer.capacity();
  if (m_ReceiveBuffer.size() == 0 && capacity > kKeptReceiveCapacity &&
      capacity / 4 > m_UsualFrameSize) {
    m_ReceiveBuffer.release();
  }
}

void FrameReader::reset() {
  m_ReceiveBuffer.clear();
  if (m_ReceiveBuffer.capacity() > kKeptReceiveCapacity) m_ReceiveBuffer.release();
  m_FrameLength = -1;
  m_FrameReceived = 0;
  m_Stuck = false;
  m_ReadIntoField = false;
  if (m_Splitter != nullptr) m_Splitter->endFrame();
}

}  // namespace detail
}  // namespace SDK
}  // namespace Vantrel
