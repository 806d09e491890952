#include "VantrelSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "Diagnostics.h"
#include "FrameReader.h"

namespace Vantrel {
namespace SDK {

namespace {

static_assert(VantrelSocket::kChunkSize == detail::FrameReader::kChunkSize,
              "the socket reads in the reader's chunks");

// The longest piece of a wait between two calls of the interrupt check.
constexpr float kInterruptSlice = 0.1f;
constexpr float kReadTimeoutStep = 1.0f / 64;

using Clock = std::chrono::steady_clock;

// The time-out of one read of a wait that has `left` seconds: rounded down to a step of 1/64 s
// while more than that is left, so that the reads of a wait, and those of the waits after it,
// mostly ask for the time-out set before and the socket layer need not set it anew (a system call
// per read). A read that times out before the deadline is followed by another.
float readTimeout(float left) {
  if (!(left > kReadTimeoutStep)) return left;
  const float rounded = std::floor(left / kReadTimeoutStep - 0.5f) * kReadTimeoutStep;
  return rounded >= kReadTimeoutStep ? rounded : left;
}

}  // namespace

VantrelSocket::VantrelSocket()
    : m_Reader(std::make_unique<detail::FrameReader>(
          [](void* socket, unsigned char* payload, size_t size) {
            auto* self = static_cast<VantrelSocket*>(socket);
            self->m_Callback(payload, static_cast<unsigned long>(size), self->m_Status);
          },
          this)) {
  m_Reader->setFrameLimit(m_Limits.maxFrameSize);
  zel_net_init_socket_set(&m_SocketSet);
  zel_net_reset_socket(&m_NetSocket);
}

VantrelSocket::~VantrelSocket() { disconnect(); }

void VantrelSocket::register_callback(const Callback& callback) { m_Callback = callback; }

void VantrelSocket::setLimits(const VantrelSocketLimits& limits) {
  m_Limits = limits;
  m_Reader->setFrameLimit(limits.maxFrameSize);
}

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

void VantrelSocket::setPayloadSplitter(detail::PayloadSplitter* splitter) {
  m_Reader->setSplitter(splitter);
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
    int status = VANTREL_ERR_OK;
    const int received =
        receiveOnce(sliced ? kInterruptSlice : readTimeout(left), delivered, status);
    if (received == ZEL_NET_TIMED_OUT) {
      left = timeout - std::chrono::duration<float>(Clock::now() - start).count();
      if (!(left > 0.0f) || (m_Interrupted && m_Interrupted()))
        return VANTREL_ERR_CONNECTION_TIMEOUT;
      continue;
    }
    if (received == ZEL_NET_WAIT_FAILED) return VANTREL_ERR_CONNECTION_FAILED;
    if (received <= 0) {
      if (received == 0) zel_net_set_last_error("Connection closed by peer");
      Diagnostics::write(Diagnostics::kReceiveFailed, zel_net_get_last_error());
      return VANTREL_ERR_CONNECTION_FAILED;
    }
    // A frame above the limit closed the connection.
    if (delivered > 0 || !isWaitedOn()) return status;
    left = std::max(0.0f, timeout - std::chrono::duration<float>(Clock::now() - start).count());
    if (m_Interrupted && m_Interrupted()) return VANTREL_ERR_CONNECTION_TIMEOUT;
  }
}

// One read, into the space the reader gives (a large payload's own string, or the receive buffer),
// and the frames it completes, counted into `messageCount` with their `status`. The socket layer's
// result.
int VantrelSocket::receiveOnce(float timeout, int& messageCount, int& status) {
  size_t room = 0;
  unsigned char* space = m_Reader->readSpace(INT32_MAX, room);
  const int received = zel_net_recv_within(&m_NetSocket, space, static_cast<int>(room), timeout);
  if (received <= 0) {
    m_Reader->received(0);
    return received;
  }
  m_Status = VANTREL_ERR_OK;
  messageCount += m_Reader->received(static_cast<size_t>(received));
  status = m_Reader->stuck() ? reportStuck() : m_Status;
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
    m_Status = VANTREL_ERR_OK;
    messageCount += m_Reader->feed(pNewData, static_cast<size_t>(newDataSize));
    if (m_Reader->stuck()) return reportStuck();
    return m_Status;
  } catch (const std::exception& failure) {
    Diagnostics::write(Diagnostics::kReceiveOutOfMemory, failure.what());
    disconnect();
    return VANTREL_ERR_UNEXPECTED;
  }
}

// The reader reported a negative length itself. A frame above the limit is never read, so the
// connection cannot go on and closes; without one (bytes fed by the caller) the reader stays stuck
// on the header, as on a negative length, and every later call reports it again.
int VantrelSocket::reportStuck() {
  const int64_t length = m_Reader->stuckLength();
  if (length >= 0) {
    Diagnostics::write(Diagnostics::kFrameTooLarge, std::to_string(length));
    if (m_NetSocket.descriptor != -1) disconnect();
  }
  return VANTREL_ERR_UNEXPECTED;
}

int VantrelSocket::disconnect() {
  m_Reader->reset();
  if (m_NetSocket.descriptor == -1) return VANTREL_ERR_OK;
  zel_net_remove_socket_from_set(&m_NetSocket, &m_SocketSet);
  zel_net_close_socket(&m_NetSocket);
  return VANTREL_ERR_OK;
}

}  // namespace SDK
}  // namespace Vantrel
