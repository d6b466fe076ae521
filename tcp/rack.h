// Loss found by time for peers that send SACK blocks: each segment's send
// time is kept, and a segment is taken as lost once one sent after it has
// reached the peer (acknowledged or SACKed) and a reordering allowance
// past its round trip has gone by. This also finds a resent segment that
// was lost again, which duplicates alone never show. Peers without SACK
// are left to the duplicates and the timer.
//
// A lost tail leaves nothing sent after it to show the loss: when more than
// one segment is outstanding and no acknowledgment has come for two round
// trips (and a few milliseconds), one probe goes, new data if the peer's
// window takes it or else the last segment again, so that its
// acknowledgment reports the holes and the recovery starts without the
// timer. One probe until the next acknowledgment. In a recovery, whose
// resends have nothing sent after them when the send queue is full, a
// silent connection has lost a resend: the probe sends the oldest hole
// again (the last segment, when the peer has the tail).
#pragma once
#include <cstdint>

#include "wire/tcp_header.h"

namespace tessary {

struct tcb;

// One transmission of a run of sequence space not yet known to have
// arrived, in the order sent.
struct rack_segment {
  tcp_seq seq;
  uint32_t ms;     // when it went (ms_count)
  uint16_t len;
  uint8_t resent;  // a copy went before
};

// A window of 65535 holds 68 segments of 966 bytes; with smaller ones
// the newest transmissions join the last when contiguous, else the
// oldest record goes (its loss is then left to the other means).
constexpr int rack_segments_max = 72;
struct rack_log {
  uint8_t count;
  uint8_t due;           // a segment's allowance ends at due_ms
  uint8_t delivered;     // xmit_ms, end_seq and rtt hold a sample
  uint32_t due_ms;
  uint32_t xmit_ms;      // send time of the latest-sent segment delivered
  tcp_seq end_seq;       // its end
  uint32_t rtt;          // its round trip, ms
  uint32_t min_rtt;      // the least round trip seen
  uint8_t probe_due;     // a tail probe goes at probe_ms
  uint8_t probe_out;     // one went and no acknowledgment has come since
  uint32_t probe_ms;
  rack_segment segs[rack_segments_max];
};

// Records a segment of len bytes of sequence space at seq that has just
// gone; again: it covers bytes sent before.
void rack_note_sent(tcb* t, tcp_seq seq, uint32_t len, bool again);
// After an acknowledgment has been taken (snd_una and the SACK blocks
// moved): the records that arrived give the latest delivery, and those
// sent before it whose allowance has gone by are resent.
void rack_on_ack(tcb* t, const tcp_header& header);
// Forgets every record and the tail probe (a timeout resends the lot
// from snd_una).
void rack_clear(tcb* t);
// Every connection whose allowance has run out looks for losses again,
// and those whose tail probe is due send it; the main loop calls it each
// pass.
void rack_poll();
// Milliseconds until the next allowance runs out or probe is due; -1 when
// none is.
int rack_ms_to_next();

}  // namespace tessary
