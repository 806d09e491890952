// Packet mode, on the buffer inside each socket's record. Nothing here allocates.
#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstring>

#include "zel_net.h"

namespace {

int failWith(const char* text) {
  zel_net_set_last_error(text);
  return -1;
}

bool is_closed(const zel_net_socket_t* socket) { return socket->descriptor == -1; }

}  // namespace

int zel_net_refill_packet_data(zel_net_socket_t* socket) {
  if (is_closed(socket)) return failWith("Cannot receive on closed socket");
  if (socket->is_listening) return failWith("Cannot receive on server socket");
  // Read only what a wait reported readable, so that a refill never blocks.
  if (!socket->is_ready) return 0;

  socket->is_ready = 0;
  ssize_t received;
  do {
    received = ::recv(socket->descriptor, socket->buffer + socket->buffered,
                      static_cast<std::size_t>(ZEL_NET_BUFFER_SIZE - socket->buffered), 0);
  } while (received == -1 && errno == EINTR);
  if (received < 0) return failWith("Cannot receive data");
  socket->buffered += static_cast<int>(received);
  return 1;
}

namespace {

// Removes the first `count` buffered bytes; the rest moves to the front.
void consume_buffered(zel_net_socket_t* socket, int count) {
  std::memmove(socket->buffer, socket->buffer + count,
               static_cast<std::size_t>(socket->buffered - count));
  socket->buffered -= count;
}

bool holds_whole_packet(const zel_net_socket_t* socket) {
  return socket->packet_size >= 0 && socket->buffered >= socket->packet_size;
}

}  // namespace

int zel_net_receive_packet(zel_net_socket_t* socket) {
  if (socket->packet_size < 0 && socket->buffered >= 2) {
    const int size = socket->buffer[0] * 256 + socket->buffer[1];
    consume_buffered(socket, 2);
    if (size > ZEL_NET_BUFFER_SIZE) {
      zel_net_close_socket(socket);
      return failWith("Received packet was too large");
    }
    socket->packet_size = size;
  }
  return holds_whole_packet(socket) ? 1 : 0;
}

void zel_net_drop_packet(zel_net_socket_t* socket) {
  if (!holds_whole_packet(socket)) return;
  consume_buffered(socket, socket->packet_size);
  socket->packet_size = -1;
}
