// The options of a datagram entering IP.
#pragma once
#include "ip/ip.h"

namespace tessary {

// Runs the header's options (record route, loose and strict source route)
// on a datagram entering ip_accept; chain is its data. It may rewrite dest
// and the option bytes of the record. 0: go on (*strict tells whether a
// strict source route was seen); -1: dropped, the chain freed.
int ip_run_options(ip_header& header, pktbuf** chain, bool* strict);

}  // namespace tessary
