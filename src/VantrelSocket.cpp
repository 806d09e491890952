#include "VantrelSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "Diagnostics.h"
#include "LargeFieldSplitter.h"
#include "WireFrame.h"

namespace Vantrel {
namespace SDK {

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
// The longest piece of a wait between two calls of the interrupt check.
constexpr float kInterruptSlice = 0.1f;

using Clock = std::chrono::steady_clock;

size_t roundUp(size_t value, size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

VantrelSocket::ReceiveBuffer::~ReceiveBuffer() { ::operator delete(m_Storage); }

void VantrelSocket::ReceiveBuffer::release() {
  ::operator delete(m_Storage);
  m_Storage = nullptr;
  m_Data = nullptr;
  m_Size = 0;
  m_Capacity = 0;
}

void VantrelSocket::ReceiveBuffer::resize(size_t size) {
  if (size > m_Capacity) grow(size);
  m_Size = size;
}

void VantrelSocket::ReceiveBuffer::append(const unsigned char* bytes, size_t count) {
  const size_t held = m_Size;
  resize(held + count);
  if (count > 0) std::memcpy(m_Data + held, bytes, count);
}

// Doubles the capacity at least, so that a frame that arrives in many reads costs a few moves in
// all. Each page of fresh storage costs a fault when it is first written, which on a virtual
// machine can take longer than receiving the page; a huge page takes one fault for 512 of them.
// The hint is only a hint: where transparent huge pages are off, small pages serve as before.
void VantrelSocket::ReceiveBuffer::grow(size_t needed) {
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

VantrelSocket::VantrelSocket() {
  zel_net_init_socket_set(&m_SocketSet);
  zel_net_reset_socket(&m_NetSocket);
}

VantrelSocket::~VantrelSocket() { disconnect(); }

void VantrelSocket::register_callback(const Callback& callback) { m_Callback = callback; }

// The public signature takes both by value; callers rely on it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
int VantrelSocket::connect(std::string host, std::string port) {
  // A second connection replaces the first; nothing of the old stream may lead the new one.
  disconnect();
  if (zel_net_open_socket_within(&m_NetSocket, host.c_str(), port.c_str(),
                                 m_Limits.connectTimeout) != 0) {
    return VANTREL_ERR_CONNECTION_FAILED;
  }
  const int noDelay = 1;
  if (setsockopt(m_NetSocket.descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0) {
    return VANTREL_ERR_CONNECTION_FAILED;
  }
  zel_net_add_socket_to_set(&m_NetSocket, &m_SocketSet);
  return VANTREL_ERR_OK;
}

int VantrelSocket::send(unsigned char* buffer, int length) {
  if (zel_net_send_within(&m_NetSocket, buffer, length, m_Limits.sendTimeout) == 0) {
    return VANTREL_ERR_OK;
  }
  if (m_NetSocket.descriptor != -1) disconnect();
  return VANTREL_ERR_CONNECTION_FAILED;
}

int VantrelSocket::waitForData(bool& ready, float timeout) {
  ready = false;
  const int readable = zel_net_check_socket_set(&m_SocketSet, timeout);
  if (readable < 0) return VANTREL_ERR_CONNECTION_FAILED;
  if (readable == 0) return VANTREL_ERR_CONNECTION_TIMEOUT;
  ready = true;
  return VANTREL_ERR_OK;
}

void VantrelSocket::setLargeFieldSplitter(detail::LargeFieldSplitter* splitter) {
  resetFrame();
  m_Splitter = splitter;
}

// How much one recv() may ask for when it reads into the receive buffer. While the frame being
// received still lacks more than a chunk, the read ends exactly at that frame's end, so a large
// frame costs a few system calls instead of one per 2048 bytes; while its large payloads are being
// taken apart, it asks for 64 KiB or the bytes that the walk knows will be kept, if more. A read
// never asks for more than the bytes already held or kSmallestDirectRead, whichever is more, so a
// huge announced length cannot make the buffer grow beyond twice what arrived and that fixed
// amount; the amount spares frames of some hundred kilobytes the many small first reads that
// doubling from 2048 bytes would take.
size_t VantrelSocket::nextReadSize() const {
  if (m_Stuck || m_FrameLength < 0) return kChunkSize;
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

// Only a connection in the socket set is waited on; a wait on an empty set returns at once.
bool VantrelSocket::isWaitedOn() const {
  if (m_NetSocket.descriptor == -1) return false;
  for (const zel_net_socket_t* slot : m_SocketSet.slots) {
    if (slot == &m_NetSocket) return true;
  }
  return false;
}

// One deadline for the whole wait, taken when it starts: an engine that trickles its bytes cannot
// stretch it by sending just often enough. Nothing thrown inside (an allocation that fails for a
// huge frame) leaves the library; the stream cannot go on after it, so the connection closes.
int VantrelSocket::waitForMessage(float timeout) {
  if (!isWaitedOn()) return VANTREL_ERR_CONNECTION_TIMEOUT;
  try {
    return readUntilFrame(timeout);
  } catch (const std::exception& failure) {
    Diagnostics::write(Diagnostics::kReceiveOutOfMemory, failure.what());
    disconnect();
    return VANTREL_ERR_UNEXPECTED;
  }
}

int VantrelSocket::readUntilFrame(float timeout) {
  const Clock::time_point start = Clock::now();
  int delivered = 0;
  for (float left = timeout;;) {
    // A time-out the socket layer refuses (negative, not a number) is passed on as it is.
    const bool sliced = m_Interrupted && left > kInterruptSlice;
    size_t held = 0;
    const int received = receiveOnce(sliced ? kInterruptSlice : left, held);
    if (received == ZEL_NET_TIMED_OUT) {
      left = timeout - std::chrono::duration<float>(Clock::now() - start).count();
      if (!sliced || left <= 0.0f || m_Interrupted()) return VANTREL_ERR_CONNECTION_TIMEOUT;
      continue;
    }
    if (received == ZEL_NET_WAIT_FAILED) return VANTREL_ERR_CONNECTION_FAILED;
    if (received <= 0) {
      if (received == 0) zel_net_set_last_error("Connection closed by peer");
      Diagnostics::write(Diagnostics::kReceiveFailed, zel_net_get_last_error());
      return VANTREL_ERR_CONNECTION_FAILED;
    }

    const int status = absorb(held, delivered);
    // A frame above the limit closed the connection.
    if (delivered > 0 || !isWaitedOn()) return status;
    left = std::max(0.0f, timeout - std::chrono::duration<float>(Clock::now() - start).count());
    if (m_Interrupted && m_Interrupted()) return VANTREL_ERR_CONNECTION_TIMEOUT;
  }
}

// One read, where its bytes belong: into the string of the large payload being received, or else
// into the receive buffer (`held` receives where its new bytes begin), from where absorb() sorts
// them. The socket layer's result.
int VantrelSocket::receiveOnce(float timeout, size_t& held) {
  size_t room = 0;
  char* field =
      m_Splitter != nullptr && m_FrameLength >= 0 ? m_Splitter->fieldSpace(room) : nullptr;
  held = m_ReceiveBuffer.size();
  if (field != nullptr) {
    const size_t wanted = std::min<size_t>(room, INT32_MAX);
    const int received =
        zel_net_recv_within(&m_NetSocket, field, static_cast<int>(wanted), timeout);
    if (received > 0) {
      m_Splitter->fieldReceived(static_cast<size_t>(received));
      m_FrameReceived += static_cast<uint64_t>(received);
    }
    return received;
  }
  const size_t wanted = std::min<size_t>(nextReadSize(), INT32_MAX);
  m_ReceiveBuffer.resize(held + wanted);
  const int received = zel_net_recv_within(&m_NetSocket, m_ReceiveBuffer.data() + held,
                                           static_cast<int>(wanted), timeout);
  m_ReceiveBuffer.resize(held + static_cast<size_t>(std::max(received, 0)));
  return received;
}

int VantrelSocket::arrangeData(unsigned char* pNewData, long newDataSize, int& messageCount) {
  if (newDataSize < 0) {
    Diagnostics::write(Diagnostics::kNegativeDataSize, std::to_string(newDataSize));
    return VANTREL_ERR_BAD_PARAMS;
  }
  if (pNewData == nullptr) {
    Diagnostics::write(Diagnostics::kNullData);
    return VANTREL_ERR_BAD_PARAMS;
  }
  try {
    const size_t held = m_ReceiveBuffer.size();
    m_ReceiveBuffer.append(pNewData, static_cast<size_t>(newDataSize));
    return absorb(held, messageCount);
  } catch (const std::exception& failure) {
    Diagnostics::write(Diagnostics::kReceiveOutOfMemory, failure.what());
    disconnect();
    return VANTREL_ERR_UNEXPECTED;
  }
}

void VantrelSocket::beginFrame(int64_t length) {
  m_FrameLength = length;
  m_FrameReceived = 0;
  if (m_Splitter != nullptr) m_Splitter->beginFrame(static_cast<uint64_t>(length));
}

void VantrelSocket::deliverFrame(unsigned char* payload, size_t size, VantrelErr& status) {
  m_UsualFrameSize = m_UsualFrameSize - m_UsualFrameSize / 8 + size / 8;
  if (m_Splitter != nullptr) m_Splitter->finishFrame(payload);
  m_Callback(payload, static_cast<unsigned long>(size), status);
  if (m_Splitter != nullptr) m_Splitter->endFrame();
  m_FrameLength = -1;
}

// Sorts the bytes at `from` and after, just received into the buffer, and hands every frame they
// complete to the callback, in place. Kept bytes move down over those that went elsewhere (a large
// payload's, copied into its string); in the common case nothing moves at all. What is left of an
// incomplete frame then moves to the front in one move. A negative length, or one above the frame
// limit, cannot be resynchronised: the bad header stays in front so that every later call reports
// it again.
int VantrelSocket::absorb(size_t from, int& messageCount) {
  VantrelErr status = VANTREL_ERR_OK;
  unsigned char* const data = m_ReceiveBuffer.data();
  const size_t end = m_ReceiveBuffer.size();
  size_t read = from;
  size_t write = from;
  size_t frameStart = 0;
  int delivered = 0;
  for (;;) {
    if (m_FrameLength >= 0 && m_FrameReceived == static_cast<uint64_t>(m_FrameLength)) {
      deliverFrame(data + frameStart + kHeaderSize, write - frameStart - kHeaderSize, status);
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
      if (length < 0 || static_cast<uint64_t>(length) > m_Limits.maxFrameSize) {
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
  messageCount += delivered;
  if (delivered > 0) shrinkAfterLargeFrame();
  if (m_Stuck) return reportStuck();
  return status;
}

// The bad header is at the front of the buffer. A frame above the limit is never read, so the
// connection cannot go on and closes; without one (bytes fed by the caller) the header stays, as a
// negative length does.
int VantrelSocket::reportStuck() {
  const int64_t length = decodeLength(m_ReceiveBuffer.data());
  if (length < 0) {
    Diagnostics::write(Diagnostics::kNegativeLength);
  } else {
    Diagnostics::write(Diagnostics::kFrameTooLarge, std::to_string(length));
    if (m_NetSocket.descriptor != -1) disconnect();
  }
  return VANTREL_ERR_UNEXPECTED;
}

// Storage that one unusual frame needed is not kept for the rest of the session; storage that the
// usual frames need is, so that steady traffic does not allocate.
void VantrelSocket::shrinkAfterLargeFrame() {
  const size_t capacity = m_ReceiveBuffer.capacity();
  if (m_ReceiveBuffer.size() == 0 && capacity > kKeptReceiveCapacity &&
      capacity / 4 > m_UsualFrameSize) {
    m_ReceiveBuffer.release();
  }
}

void VantrelSocket::resetFrame() {
  m_ReceiveBuffer.clear();
  if (m_ReceiveBuffer.capacity() > kKeptReceiveCapacity) m_ReceiveBuffer.release();
  m_FrameLength = -1;
  m_FrameReceived = 0;
  m_Stuck = false;
  if (m_Splitter != nullptr) m_Splitter->endFrame();
}

int VantrelSocket::disconnect() {
  resetFrame();
  if (m_NetSocket.descriptor == -1) return VANTREL_ERR_OK;
  zel_net_remove_socket_from_set(&m_NetSocket, &m_SocketSet);
  zel_net_close_socket(&m_NetSocket);
  return VANTREL_ERR_OK;
}

}  // namespace SDK
}  // namespace Vantrel
