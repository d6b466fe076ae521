// What the opening handshake settles beyond RFC 793: the options both
// sides agree on, and a caller's repeated SYN answered at once.
#pragma once
#include "tcp/tcb.h"
#include "wire/tcp_header.h"

namespace tessary {

// Takes the options of the peer's SYN: SACK when it permits it,
// timestamps when it carries them (our SYN offers both, and a SYN+ACK
// answers only with what the caller offered). Loss recovery starts afresh.
void tcp_take_syn_options(tcb* t, const tcp_header& syn);

// In SYN_RECEIVED, the caller's SYN again (same initial number, no ACK):
// our SYN+ACK was lost, so it goes again now instead of at the timeout.
// True when the segment was that SYN.
bool tcp_syn_repeated(tcb* t, const tcp_header& h);

// In TIME_WAIT, a new call on the same pair that cannot be a delayed copy
// from the old connection, and a listener there to take it: a plain SYN
// whose timestamp is newer than the last the old connection saw (when both
// used timestamps), or else whose initial number lies above the old
// connection's last. Such a call ends the wait at once.
bool tcp_time_wait_reopens(const tcb* t, const tcp_header& h);

}  // namespace tessary
