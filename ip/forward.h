// Forwarding: a datagram for another host goes on towards it.
#pragma once
#include "ip/ip.h"

namespace tessary {

// Sends a datagram that is not for this host on towards dest, fragmenting
// it to the interface MTU. Takes the data chain. 0 or -1.
int ip_forward(ip_header& header, pktbuf* chain, bool strict);

}  // namespace tessary
