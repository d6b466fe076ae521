// The ping command, its clock and the table of hosts pinged at an interval.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/timer.h"
#include "ip/icmp.h"

namespace tessary {

struct ping_entry {
  ping_entry* next;
  ping_entry* prev;
  ipaddr target;
  net_timer timer;     // interval in ticks; ping_tick with the entry
  uint32_t total_rtt;  // ticks, over counted replies
  uint32_t sent;
  uint32_t received;
};

constexpr int ping_buckets = 7;

struct ping_wait;

// Ping's share of the IP layer's state (ip/ip_state.h).
struct ping_state {
  uint16_t clock = 0;  // +1 every clock tick; echo requests carry it as sequence number
  ping_entry* table[ping_buckets]{};  // hosts pinged at an interval
  ping_wait* waits = nullptr;         // one-shot requests waiting for their reply (ip/ping_wait.h)
};

int ping_send(ipaddr target, uint16_t tracked);
void ping_reply(ipaddr source, ipaddr dest, const icmp_header& header);
// An ICMP error (unreachable, time exceeded) from reporter about one of this
// host's echo requests to target, whose quoted ICMP header is echo: a
// one-shot request says so ("10.9.9.9: Network unreachable (from
// 10.0.0.1)") and waits no more; a request of an interval ping is counted
// as unanswered, without a word.
void ping_error(ipaddr target, ipaddr reporter, uint8_t type, uint8_t code, const icmp_header& echo);
ping_entry* ping_add(ipaddr target);
void ping_remove(ping_entry* entry);
void ping_tick(void* entry);

int16_t cmd_ping(int argc, char** argv);

}  // namespace tessary
