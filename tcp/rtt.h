// Round-trip measurement: the stopwatch of one segment sent once (Karn's
// rule), or, when both sides use the timestamp option, the echo of every
// acknowledgment that moves snd_una, resent segments included.
#pragma once
#include <cstdint>

#include "tcp/tcb.h"
#include "wire/tcp_header.h"

namespace tessary {

// The round trip a full segment of mss bytes and its acknowledgment take
// on a line where the handshake took rtt ms, if all of that was the line's
// time for the bytes (at least rtt). On a slow serial line a SYN crosses
// many times faster than a full segment (at 9600 baud one of 966 bytes
// takes a second), so the handshake's sample alone would send the first
// data again before its acknowledgment could come; on a fast line both
// are well under the shortest timeout.
uint32_t tcp_rtt_full_segment(uint32_t rtt, uint16_t mss);

// Takes the round-trip sample an acknowledgment that moves snd_una offers.
void tcp_rtt_on_ack(tcb* t, const tcp_header& header);

// False when the connection's route runs over a line that may compress
// headers: it then neither offers nor takes timestamps.
bool tcp_ts_allowed(const tcb* t);
// Puts the timestamp option on an outgoing segment when the connection
// uses it (offer: our SYN offers it to a peer not yet heard).
void tcp_ts_stamp(const tcb* t, tcp_header& header, bool offer);

// Takes the peer's timestamp from an acceptable segment that began at seq
// (before trimming): kept to echo when the segment starts at or before the
// edge last acknowledged and the stamp is not older than the one kept.
void tcp_ts_take(tcb* t, const tcp_header& header, tcp_seq seq);

}  // namespace tessary
