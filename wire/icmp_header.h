// The ICMP header: message types and codes, the header in host form and
// its reading from and writing to the wire (wire/ip_wire.h has the layout).
#pragma once
#include <cstdint>

#include "core/pktbuf.h"

namespace tessary {

constexpr uint8_t icmp_echo_reply = 0;
constexpr uint8_t icmp_dest_unreach = 3;
constexpr uint8_t icmp_source_quench = 4;
constexpr uint8_t icmp_redirect = 5;
constexpr uint8_t icmp_echo = 8;
constexpr uint8_t icmp_time_exceed = 11;
constexpr uint8_t icmp_param_prob = 12;
constexpr int icmp_types = 17;  // types 0 to 16 are counted and named

// Destination unreachable codes.
constexpr uint8_t unreach_net = 0;
constexpr uint8_t unreach_host = 1;
constexpr uint8_t unreach_protocol = 2;
constexpr uint8_t unreach_port = 3;
constexpr uint8_t unreach_fragment = 4;
constexpr uint8_t unreach_source_route = 5;

// The ICMP header in host form.
struct icmp_header {
  uint8_t type;
  uint8_t code;
  uint16_t echo_id;   // other types: the first two argument octets
  uint16_t echo_seq;  // other types: the last two argument octets
};

// Pulls type, code, the checksum (discarded), echo_id and echo_seq off the
// chain; missing bytes read as 0.
void icmp_header_get(icmp_header& header, pktbuf** chain);
// 8 bytes in front of chain (null chain: a bare header), checksum over the
// whole message. Null on failure, and then the chain still belongs to the caller.
pktbuf* icmp_header_put(const icmp_header& header, pktbuf* chain);

}  // namespace tessary
