// The IP layer's mutable state, ICMP, UDP, ping, reassembly and routing
// with it, as one record: what ip_reset sets back with one assignment once
// the memory the record points at is freed.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ping.h"
#include "ip/reasm.h"
#include "ip/route.h"
#include "ip/udp.h"

namespace tessary {

struct ip_state {
  ip_counters_t counters{};
  ipaddr local_address = 0;      // set by "ip address"; 0.0.0.0 at start
  uint8_t default_ttl = 255;     // set by "ip ttl"
  uint16_t next_id = 0;          // identification of the next datagram sent
  pktbuf* loop_queue = nullptr;  // datagrams this host sent to itself
  // The header of the datagram whose handler is running (its total length
  // that of the whole datagram once reassembled); none outside a handler's
  // call. A handler that answers with an ICMP error quotes it.
  const ip_header* delivered_header = nullptr;
  icmp_state icmp;
  udp_state udp;
  ping_state ping;
  reasm_state reasm;
  route_state route;
};

extern ip_state ip_layer;

}  // namespace tessary
