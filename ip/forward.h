// Forwarding: a datagram for another host goes on towards it.
#pragma once
#include "ip/ip.h"

namespace tessary {

// Sends a datagram that is not for this host on towards dest, fragmenting
// it to the interface MTU; one forwarded for another host (own false)
// loses one of its time to live first. Takes the data chain. 0 or -1.
int ip_forward(ip_header& header, pktbuf* chain, bool strict, bool own = false);

}  // namespace tessary
