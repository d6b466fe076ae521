// TCP input: the protocol handler IP delivers to, and the ICMP errors about
// TCP segments.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"

namespace tessary {

// The handler for protocol 6; owns the chain; length is the TCP length
// (header and data).
void tcp_accept(pktbuf* chain, uint8_t protocol, ipaddr source, ipaddr dest, uint8_t tos,
                uint16_t length, int broadcast);

// An ICMP destination unreachable (3), source quench (4) or time exceeded
// (11) about a TCP segment this host sent: source and dest are the quoted
// datagram's (this host first); chain starts at the quoted TCP header (at
// most 8 bytes of it). The caller keeps the chain and frees it afterwards.
void tcp_icmp_error(ipaddr source, ipaddr dest, uint8_t type, uint8_t code, const pktbuf* chain);

}  // namespace tessary
