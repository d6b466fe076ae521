// The IPv4 header in host form and its reading from and writing to the
// wire (wire/ip_wire.h has the layout).
#pragma once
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

// Pulls the header off the front of *chain into header; returns the header
// length in bytes, or -1 when it is below 20 (or the chain is too short to
// hold the header it announces). Checks nothing else.
int ip_header_get(ip_header& header, pktbuf** chain);
// Puts the wire header built from header (checksum included) in front of
// chain; null when there is no room, the chain then freed.
pktbuf* ip_header_put(const ip_header& header, pktbuf* chain);

}  // namespace tessary
