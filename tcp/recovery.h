// Loss recovery without waiting for the timer: fast retransmit and fast
// recovery with NewReno's partial acknowledgments, limited transmit for
// small windows, and, when the peer sends SACK blocks, resending only the
// holes it reports.
#pragma once
#include <cstdint>

#include "tcp/tcb.h"

namespace tessary {

// Duplicate acknowledgments before a segment is resent without the timer.
constexpr uint8_t tcp_dup_threshold = 3;

// An acknowledgment of nothing new with no data, no SYN or FIN, while data
// is outstanding, and the same window (or SACK blocks).
void tcp_dup_ack(tcb* t);
// An acknowledgment that moved snd_una by acked (snd_una already moved).
void tcp_new_ack(tcb* t, uint16_t acked);
// The retransmission timer fired: recovery ends, the SACK blocks are kept
// and duplicates of what was sent before it cannot start another one.
void tcp_recovery_timeout(tcb* t);
// The first acknowledgment of new data after a timeout, with timestamps:
// when it echoes a stamp from before the timer fired, the segment it
// acknowledges was no loss but late, and what the timeout did to the
// windows is undone; sending goes on from where it had reached. True
// then.
bool tcp_spurious_timeout(tcb* t, const tcp_header& header);
// A loss found by time (tcp/rack.h): outside a recovery one begins, the
// windows cut as for three duplicates, before the lost segments go again.
void tcp_loss_found(tcb* t);
// The bytes taken to be in flight: sent from snd_una up to snd_pos less
// what the peer has SACKed and, in a recovery, less the holes below its
// highest SACKed byte not resent yet (RFC 6675's pipe).
uint32_t tcp_pipe(const tcb* t);
// Proportional rate reduction (RFC 6937) in a SACK recovery: after each
// acknowledgment, delivered the bytes it showed the peer has taken
// (snd_una's move and newly SACKed bytes), the congestion window becomes
// what is in flight plus what may go now, and the holes are resent within
// it. Does nothing outside such a recovery.
void tcp_prr_ack(tcb* t, uint32_t delivered);
// The congestion window output may use: cwind, plus one segment for each
// of the first two duplicate acknowledgments outside recovery when no SACK
// blocks are in hand.
uint32_t tcp_send_window(const tcb* t);
// Resends the segment at seq, at most len bytes, whatever the windows.
// Returns the sequence space sent.
uint32_t tcp_resend_at(tcb* t, tcp_seq seq, uint32_t len);

}  // namespace tessary
