// What the opening handshake settles beyond RFC 793: the options both
// sides agree on, and a caller's repeated SYN answered at once.
#pragma once
#include "tcp/tcb.h"
#include "tcp/tcp_header.h"

namespace tessary {

// Takes the options of the peer's SYN: SACK when it permits it,
// timestamps when it carries them (our SYN offers both, and a SYN+ACK
// answers only with what the caller offered). Loss recovery starts afresh.
void tcp_take_syn_options(tcb* t, const tcp_header& syn);

// In SYN_RECEIVED, the caller's SYN again (same initial number, no ACK):
// our SYN+ACK was lost, so it goes again now instead of at the timeout.
// True when the segment was that SYN.
bool tcp_syn_repeated(tcb* t, const tcp_header& h);

}  // namespace tessary
