#include "EngineConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "FrameReader.h"
#include "WireFrame.h"

namespace Vantrel {
namespace Engine {

static_assert(kLargestClientMessage >= SDK::WireFrame::kMaxSendPayloadSize,
              "an engine accepts every message that the library sends");

using namespace SDK;

// ---- Listener -----------------------------------------------------------------------------------

Listener::Listener() { zel_net_reset_socket(&m_Socket); }

Listener::~Listener() { close(); }

bool Listener::open(const std::string& host, const std::string& port, int backlog) {
  close();
  if (zel_net_open_listening_socket_with_backlog(&m_Socket, host.c_str(), port.c_str(), backlog) !=
      0) {
    return false;
  }
  m_Port = zel_net_get_local_port(&m_Socket);
  return true;
}

void Listener::close() {
  zel_net_close_socket(&m_Socket);
  m_Port = -1;
}

// ---- EngineConnection ---------------------------------------------------------------------------

EngineConnection::EngineConnection()
    : m_Reader(std::make_unique<SDK::detail::FrameReader>(
          [](void* connection, unsigned char* data, size_t size) {
            static_cast<EngineConnection*>(connection)->takeFrame(data, size);
          },
          this)) {
  zel_net_reset_socket(&m_Socket);
  zel_net_init_socket_set(&m_Set);
}

void EngineConnection::takeFrame(const unsigned char* data, size_t size) {
  ClientFrame received;
  received.payload.assign(reinterpret_cast<const char*>(data), size);
  received.raw = frameHeader(static_cast<int64_t>(size)) + received.payload;
  received.decoded = received.message.ParseFromArray(data, static_cast<int>(size));
  if (!received.decoded) m_Undecodable = true;
  if (m_Sink != nullptr) m_Sink->push_back(std::move(received));
}

void EngineConnection::limitFramesTo(uint64_t bytes) {
  m_Reader->setFrameLimit(bytes == 0 ? UINT64_MAX : bytes);
}

EngineConnection::~EngineConnection() { close(); }

bool EngineConnection::accept(Listener& listener, float timeout) {
  close();
  zel_net_set_t waiting;
  zel_net_init_socket_set(&waiting);
  zel_net_add_socket_to_set(&listener.socket(), &waiting);
  if (zel_net_check_socket_set(&waiting, timeout) <= 0) return false;
  zel_net_reset_socket(&m_Socket);
  if (zel_net_accept_socket(&listener.socket(), &m_Socket) != 0) return false;
  const int noDelay = 1;
  setsockopt(m_Socket.descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  zel_net_add_socket_to_set(&m_Socket, &m_Set);
  m_Undecodable = false;
  resetReader();
  return true;
}

void EngineConnection::close() {
  resetReader();  // drops the bytes of an unfinished frame of this client
  if (m_Socket.descriptor == -1) return;
  zel_net_remove_socket_from_set(&m_Socket, &m_Set);
  zel_net_close_socket(&m_Socket);
}

void EngineConnection::closeAfterSending() {
  if (isOpen()) {
    shutdown(m_Socket.descriptor, SHUT_WR);
    // Enough for what a client sends before it waits for an answer; a client that sends more
    // has its connection reset, which it has earned.
    constexpr int kReadsAtMost = 4;
    unsigned char chunk[4096];
    for (int i = 0; i < kReadsAtMost; ++i) {
      if (recv(m_Socket.descriptor, chunk, sizeof chunk, MSG_DONTWAIT) <= 0) break;
    }
  }
  close();
}

bool EngineConnection::sendBytes(const std::string& bytes) {
  return sendBytes(bytes.data(), bytes.size());
}

// Sends without blocking and waits for room in short slices, so that a send of any size ends by
// the send bound from its call, however the client takes the bytes (a trickle cannot stretch it),
// and within a slice once the stop flag is set.
bool EngineConnection::sendBytes(const char* data, size_t size) {
  using Clock = std::chrono::steady_clock;
  constexpr int kSliceMilliseconds = 50;
  if (!isOpen()) return failSend("Cannot send on closed socket");
  const bool bounded = m_SendTimeout > 0.0f;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<float>(bounded ? m_SendTimeout : 0.0f));
  while (size > 0) {
    if (m_Stop != nullptr && m_Stop->load()) return failSend("Stopped while sending");
    const ssize_t sent = ::send(m_Socket.descriptor, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return failSend("Cannot send data");
    if (bounded && Clock::now() >= deadline) return failSend("Cannot send data");
    pollfd writable{m_Socket.descriptor, POLLOUT, 0};
    ::poll(&writable, 1, kSliceMilliseconds);
  }
  return true;
}

bool EngineConnection::failSend(const char* why) {
  m_SendError = why;
  return false;
}

EngineConnection::ReadResult EngineConnection::receive(float timeout,
                                                       std::vector<ClientFrame>& frames) {
  if (!isOpen()) return ReadResult::Closed;
  if (m_RefusedLength >= 0) return ReadResult::Oversize;  // the stream cannot go on past it
  const int readable = zel_net_check_socket_set(&m_Set, timeout);
  if (readable < 0) return ReadResult::Closed;
  if (readable == 0) return ReadResult::Nothing;
  unsigned char chunk[65536];
  const int received = zel_net_recv(&m_Socket, chunk, sizeof chunk);
  if (received <= 0) return ReadResult::Closed;
  return feed(chunk, static_cast<size_t>(received), frames);
}

EngineConnection::ReadResult EngineConnection::feed(const unsigned char* bytes, size_t count,
                                                    std::vector<ClientFrame>& frames) {
  if (m_RefusedLength >= 0) return ReadResult::Oversize;
  m_Sink = &frames;
  const int completed = m_Reader->feed(bytes, count);
  m_Sink = nullptr;
  // The reader stops at a negative length, or at a header above the limit, which is refused as
  // soon as it has arrived; the frames before it are kept.
  const bool negativeLength = m_Reader->stuck() && m_Reader->stuckLength() < 0;
  if (m_Reader->stuck() && !negativeLength) m_RefusedLength = m_Reader->stuckLength();
  if (negativeLength || m_Undecodable) return ReadResult::BadFraming;
  if (m_RefusedLength >= 0) return ReadResult::Oversize;
  return completed > 0 ? ReadResult::Frames : ReadResult::Nothing;
}

void EngineConnection::resetReader() {
  m_Reader->reset();
  m_RefusedLength = -1;
}

}  // namespace Engine
}  // namespace Vantrel
