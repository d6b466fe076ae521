// IP datagrams: input, local delivery and the send interface that TCP and
// ICMP use (the header record and the checksum are in wire/).
//
// Datagrams travel as pktbuf chains. Whoever holds a chain owns it: every
// operation here that takes a chain passes it on or frees it, also when it
// fails, and the caller never touches it again (icmp_error, which only
// copies, is the one exception and says so).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"
#include "wire/checksum.h"
#include "wire/ip_header.h"

namespace tessary {

// Input counters shown by "ip status"; they only grow (and wrap at 2^32).
struct ip_counters_t {
  uint32_t total;
  uint32_t runt;
  uint32_t len_err;
  uint32_t vers_err;
  uint32_t chksum_err;
  uint32_t badproto;
};

// A protocol handler: the chain holds the data only (header and options
// removed) and belongs to the handler; length = total length - header length.
using ip_handler = void (*)(pktbuf* chain, uint8_t protocol, ipaddr source, ipaddr dest,
                            uint8_t tos, uint16_t length, int broadcast);

// Every datagram enters here, arriving ones and those this host builds.
// 0 when delivered, queued or handed to the interface; -1 when dropped.
int ip_accept(pktbuf* chain, int broadcast);
// The same for a datagram this host built (ip_transmit): on its way out it
// keeps the time to live it was given; only datagrams forwarded for other
// hosts lose one.
int ip_accept_own(pktbuf* chain);
// Local delivery of a datagram whose header is parsed and removed.
void ip_deliver(ip_header& header, pktbuf* chain, int broadcast);
// Takes one datagram off the loopback queue and delivers it; the idle pass
// calls it once per pass.
void ip_loop_poll();

// Sends chain as one datagram without options. length: data length, 0 = the
// chain's byte count; ttl 0 = ip_layer.default_ttl; id 0 = ip_layer.next_id++;
// dont_fragment non-zero sets DF. Takes the chain. 0 or -1.
int ip_transmit(ipaddr source, ipaddr dest, uint8_t protocol, uint8_t tos, uint8_t ttl,
                pktbuf* chain, uint16_t length, uint16_t id, int dont_fragment);

}  // namespace tessary
