// IP datagrams: the header record, the checksum, input, local delivery and
// the send interface that TCP and ICMP use.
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

namespace tessary {

// The IPv4 header in host form.
struct ip_header {
  uint8_t version;
  uint8_t tos;
  uint16_t length;        // total length: header, options and data
  uint16_t id;
  uint16_t flags_offset;  // as on the wire: 0x4000 DF, 0x2000 MF, low 13 bits offset / 8
  uint8_t ttl;
  uint8_t protocol;
  ipaddr source;
  ipaddr dest;
  uint8_t options[44];
  uint16_t optlen;        // header length - 20; at most 40
};

constexpr uint16_t ip_flag_df = 0x4000;
constexpr uint16_t ip_flag_mf = 0x2000;
constexpr uint16_t ip_offset_mask = 0x1FFF;
constexpr uint8_t ip_proto_icmp = 1;
constexpr uint8_t ip_proto_tcp = 6;

// What TCP hands to the checksum for its pseudo header.
struct pseudo_header {
  ipaddr source;
  ipaddr dest;
  uint8_t protocol;
  uint16_t length;  // TCP header plus data
};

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

// Internet checksum over the first count bytes of the chain (fewer if the
// chain is shorter), the pseudo header added in when not null. 0 over a
// message holding a correct checksum; over a message whose checksum field is
// 0, the value to store there. Independent of segment boundaries and of the
// alignment of each segment's data.
uint16_t ip_checksum(const pseudo_header* pseudo, const pktbuf* chain, uint16_t count);
// Ones-complement sum of nwords big-endian 16-bit words at data.
uint16_t ip_word_sum(const uint8_t* data, std::size_t nwords);
// Folds a 32-bit sum to 16 bits by end-around carry.
uint16_t ip_fold(uint32_t sum);

// Pulls the header off the front of *chain into header; returns the header
// length in bytes, or -1 when it is below 20 (or the chain is too short to
// hold the header it announces). Checks nothing else.
int ip_header_get(ip_header& header, pktbuf** chain);
// Puts the wire header built from header (checksum included) in front of
// chain; null when there is no room, the chain then freed.
pktbuf* ip_header_put(const ip_header& header, pktbuf* chain);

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
