// IP datagrams: the header record, checksum, input and local delivery.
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
  uint16_t optlen;        // header length - 20
};

extern pktbuf* ip_loop_queue;

int ip_header_get(ip_header& header, pktbuf** chain);
void ip_deliver(ip_header& header, pktbuf* chain, int broadcast);

}  // namespace tessary
