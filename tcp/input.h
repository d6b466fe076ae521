// TCP input helpers shared with the tests.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "tcp/tcb.h"
#include "tcp/tcp_header.h"

namespace tessary {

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
bool tcp_in_window(const tcb* t, uint32_t x);
// Trims the segment to the receive window: 0, or -1 (data freed) when it is
// not acceptable.
int tcp_trim_segment(tcb* t, tcp_segment& seg);
// Keeps an out-of-order segment (its data passes to the list).
void tcp_hold_segment(tcb* t, tcp_segment& seg);
// Answers a segment with a reset (never a reset).
void tcp_reset_reply(ipaddr source, ipaddr dest, uint8_t tos, uint16_t length,
                     const tcp_header& header);

}  // namespace tessary
