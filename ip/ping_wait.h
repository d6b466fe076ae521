// One-shot pings waiting for their reply. Each request the ping command
// sends without an interval waits ping_wait_ticks for an echo reply from
// its target with its sequence number; when none has come by then, the
// console is told "No reply from %s".
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/timer.h"

namespace tessary {

// 10 seconds of 55 ms ticks.
constexpr uint32_t ping_wait_ticks = 10 * 1000 / ms_per_tick;

struct ping_wait {
  ping_wait* next;
  ping_wait* prev;
  ipaddr target;
  uint16_t seq;     // the request's sequence number (ip_layer.ping.clock when sent)
  net_timer timer;  // ping_wait_ticks; ping_wait_expired with the record
};

// Starts waiting for the reply to a one-shot request. Without memory for
// the record the request is simply not watched.
void ping_wait_start(ipaddr target, uint16_t seq);
// An untracked echo reply (or an ICMP error about the request) came: the
// first request it answers waits no more. False when none was waiting.
bool ping_wait_answered(ipaddr source, uint16_t seq);
// Forgets every waiting request without a word.
void ping_wait_clear();

}  // namespace tessary
