// The protocols above IP. IP delivers ICMP itself; every other protocol
// registers its handlers here at start-up (TCP registers protocol 6), and a
// datagram of a protocol nobody registered is answered with "protocol
// unreachable".
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"
#include "ip/ip.h"

namespace tessary {

// An ICMP destination unreachable, source quench or time exceeded about a
// datagram of the protocol that this host sent: source and dest are the
// quoted datagram's (this host first), chain starts at the quoted header
// of the protocol (at most 8 bytes of it) and stays the caller's.
using ip_error_handler = void (*)(ipaddr source, ipaddr dest, uint8_t type, uint8_t code,
                                  const pktbuf* chain);

// The table has room for this many protocols.
constexpr int ip_max_protocols = 4;

// Registers (or replaces) the handlers of a protocol; error may be null.
// False when the table is full.
bool ip_register_protocol(uint8_t protocol, ip_handler accept, ip_error_handler error);
// The registered handlers of a protocol, or null.
ip_handler ip_protocol_handler(uint8_t protocol);
ip_error_handler ip_protocol_error_handler(uint8_t protocol);

}  // namespace tessary
