// The IP layer back at its start.
#include "ip/ip_reset.h"

#include "core/pktbuf.h"
#include "ip/ip_state.h"
#include "ip/ping.h"
#include "ip/ping_wait.h"
#include "ip/reasm.h"
#include "ip/route.h"

namespace tessary {

void ip_reset() {
  // What the record points at is freed first, its timers stopped; the bound
  // UDP ports are their users' records and are only forgotten.
  while (pktbuf* bp = pktbuf_dequeue(&ip_layer.loop_queue)) pktbuf_free_chain(bp);
  while (ip_layer.reasm.list) reasm_free(ip_layer.reasm.list);
  for (ping_entry*& head : ip_layer.ping.table)
    while (head) ping_remove(head);
  ping_wait_clear();
  route_reset();
  ip_layer = ip_state{};
}

}  // namespace tessary
