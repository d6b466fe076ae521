// The IP layer back at its start.
#include "ip/ip_reset.h"

#include <cstring>

#include "core/pktbuf.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ping.h"
#include "ip/ping_wait.h"
#include "ip/reasm.h"
#include "ip/route.h"
#include "ip/udp.h"

namespace tessary {

void ip_reset() {
  while (pktbuf* bp = pktbuf_dequeue(&ip_loop_queue)) pktbuf_free_chain(bp);
  while (reasm_list) reasm_free(reasm_list);
  for (ping_entry*& head : ping_table)
    while (head) ping_remove(head);
  ping_wait_clear();
  route_reset();
  udp_reset();
  ip_counters = {};
  icmp_counters = {};
  icmp_bucket = {};
  std::memset(icmp_in_count, 0, sizeof icmp_in_count);
  std::memset(icmp_out_count, 0, sizeof icmp_out_count);
  ip_local_address = 0;
  ip_default_ttl = 255;
  ip_next_id = 0;
  ping_clock = 0;
  reasm_max_bytes = reasm_max_default;
  reasm_evicted = 0;
  reasm_refused = 0;
}

}  // namespace tessary
