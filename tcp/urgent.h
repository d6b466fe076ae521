// Urgent data on the send side: a user marks the first bytes of what it
// queues as urgent (the FTP client's synch before ABOR), and every segment
// sent from below the mark carries URG and the urgent pointer until the
// peer has acknowledged the mark.
#pragma once
#include <cstdint>

#include "core/pktbuf.h"

namespace tessary {

struct tcb;
struct tcp_header;

// Queues the chain as tcp_send does; the urgent pointer then points just
// past its first `urgent` bytes (at the byte after the urgent data, as the
// BSD stacks and Linux read it). Returns what tcp_send returns; on failure
// no mark is set.
[[nodiscard]] int32_t tcp_send_urgent(tcb* t, pktbuf* chain, uint16_t urgent);

// Output: sets URG and the pointer on a segment that starts below the
// mark; forgets the mark once it is acknowledged.
void tcp_urgent_mark(tcb* t, tcp_header& h);

}  // namespace tessary
