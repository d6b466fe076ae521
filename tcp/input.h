// TCP input: the protocol handler IP delivers to, the ICMP errors about
// TCP segments, and the helpers of the input path that the held segments,
// the guards and the tests share.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"
#include "tcp/tcb.h"
#include "wire/tcp_header.h"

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

// Registers tcp_accept and tcp_icmp_error with IP as protocol 6's handlers;
// start-up calls it before the first datagram arrives.
void tcp_register();

// The segment being processed, passed down the input path.
struct tcp_segment {
  tcp_header header;
  pktbuf* data;     // the data chain (owned while processing)
  uint16_t length;  // data length
  uint8_t tos;      // of its datagram
  ipaddr source;
  ipaddr dest;
};

// x within [rcv_nxt, rcv_nxt + rcv_wnd - 1].
bool tcp_in_window(const tcb* t, tcp_seq x);
// Trims the segment to the receive window: 0, or -1 (data freed) when it is
// not acceptable.
int tcp_trim_segment(tcb* t, tcp_segment& seg);
// Keeps an out-of-order segment (its data passes to the list).
void tcp_hold_segment(tcb* t, tcp_segment& seg);
// Answers a segment with a reset (never a reset).
void tcp_reset_reply(ipaddr source, ipaddr dest, uint8_t tos, uint16_t length,
                     const tcp_header& header);

}  // namespace tessary
