// Packet mode over a socket of the socket layer (zel_net.h): a framing of its own, apart from the
// library's wire frames, on the buffer that each socket's record carries. The library does not use
// it; it is kept for programs that do.
#ifndef VANTREL_ZEL_NET_PACKET_H
#define VANTREL_ZEL_NET_PACKET_H

#include "VantrelExport.h"

struct zel_net_socket_t;

/// Packet mode: a 2-byte big-endian unsigned size header followed by at most 2048 payload bytes.
/// A refill reads only when `is_ready` is set (after a wait reported the socket readable) and
/// returns 0 without reading otherwise; a header above 2048 closes the socket.
VANTREL_API int zel_net_refill_packet_data(zel_net_socket_t* socket);
VANTREL_API int zel_net_receive_packet(zel_net_socket_t* socket);
VANTREL_API void zel_net_drop_packet(zel_net_socket_t* socket);

#endif
