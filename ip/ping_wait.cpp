// One-shot pings waiting for their reply, on one doubly linked list.
#include "ip/ping_wait.h"

#include <cstdio>

#include "core/alloc.h"
#include "ip/ip_state.h"

namespace tessary {

namespace {

void unlink_and_free(ping_wait* w) {
  timer_stop(&w->timer);
  if (w->prev)
    w->prev->next = w->next;
  else
    ip_layer.ping.waits = w->next;
  if (w->next) w->next->prev = w->prev;
  free(w);
}

void ping_wait_expired(void* arg) {
  auto* w = static_cast<ping_wait*>(arg);
  std::printf("No reply from %s\n", addr_format(w->target));
  std::fflush(stdout);
  unlink_and_free(w);
}

}  // namespace

void ping_wait_start(ipaddr target, uint16_t seq) {
  auto* w = static_cast<ping_wait*>(calloc(1, sizeof(ping_wait)));
  if (!w) return;
  w->target = target;
  w->seq = seq;
  w->timer.start = ping_wait_ticks;
  w->timer.func = ping_wait_expired;
  w->timer.arg = w;
  w->next = ip_layer.ping.waits;
  if (ip_layer.ping.waits) ip_layer.ping.waits->prev = w;
  ip_layer.ping.waits = w;
  timer_start(&w->timer);
}

bool ping_wait_answered(ipaddr source, uint16_t seq) {
  // The oldest request of the pair is the one answered first.
  ping_wait* oldest = nullptr;
  for (ping_wait* w = ip_layer.ping.waits; w; w = w->next)
    if (w->target == source && w->seq == seq) oldest = w;
  if (!oldest) return false;
  unlink_and_free(oldest);
  return true;
}

void ping_wait_clear() {
  while (ip_layer.ping.waits) unlink_and_free(ip_layer.ping.waits);
}

}  // namespace tessary
