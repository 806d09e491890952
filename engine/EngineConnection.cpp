#include "EngineConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Vantrel {
namespace Engine {

using namespace SDK;

// ---- Listener -----------------------------------------------------------------------------------

Listener::Listener() { zel_net_reset_socket(&m_Socket); }

Listener::~Listener() { close(); }

bool Listener::open(const std::string& host, const std::string& port) {
  close();
  if (zel_net_open_listening_socket(&m_Socket, host.c_str(), port.c_str()) != 0) return false;
  m_Port = zel_net_get_local_port(&m_Socket);
  return true;
}

void Listener::close() {
  zel_net_close_socket(&m_Socket);
  m_Port = -1;
}

// ---- EngineConnection ---------------------------------------------------------------------------

EngineConnection::EngineConnection() {
  zel_net_reset_socket(&m_Socket);
  zel_net_init_socket_set(&m_Set);
  m_Framer.register_callback([this](unsigned char* data, unsigned long size, VantrelErr&) {
    ClientFrame received;
    received.payload.assign(reinterpret_cast<const char*>(data), size);
    received.raw = frameHeader(static_cast<int64_t>(size)) + received.payload;
    received.decoded = received.message.ParseFromArray(data, static_cast<int>(size));
    if (!received.decoded) m_Undecodable = true;
    if (m_Sink != nullptr) m_Sink->push_back(std::move(received));
  });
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
  return true;
}

void EngineConnection::close() {
  m_Framer.disconnect();  // drops the bytes of an unfinished frame of this client
  if (m_Socket.descriptor == -1) return;
  zel_net_remove_socket_from_set(&m_Socket, &m_Set);
  zel_net_close_socket(&m_Socket);
}

bool EngineConnection::sendBytes(const std::string& bytes) {
  return zel_net_send(&m_Socket, bytes.data(), static_cast<int>(bytes.size())) == 0;
}

EngineConnection::ReadResult EngineConnection::receive(float timeout,
                                                       std::vector<ClientFrame>& frames) {
  if (!isOpen()) return ReadResult::Closed;
  const int readable = zel_net_check_socket_set(&m_Set, timeout);
  if (readable < 0) return ReadResult::Closed;
  if (readable == 0) return ReadResult::Nothing;
  unsigned char chunk[65536];
  const int received = zel_net_recv(&m_Socket, chunk, sizeof chunk);
  if (received <= 0) return ReadResult::Closed;
  int count = 0;
  m_Sink = &frames;
  const int status = m_Framer.arrangeData(chunk, received, count);
  m_Sink = nullptr;
  if (status != VANTREL_ERR_OK || m_Undecodable) return ReadResult::BadFraming;
  return count > 0 ? ReadResult::Frames : ReadResult::Nothing;
}

}  // namespace Engine
}  // namespace Vantrel
