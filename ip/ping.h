// The ping command, its clock and the table of hosts pinged at an interval.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/timer.h"
#include "ip/icmp.h"

namespace tessary {

extern uint16_t ping_clock;  // +1 every clock tick; echo requests carry it as sequence number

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
extern ping_entry* ping_table[ping_buckets];

int ping_send(ipaddr target, uint16_t tracked);
void ping_reply(ipaddr source, ipaddr dest, const icmp_header& header);
ping_entry* ping_add(ipaddr target);
void ping_remove(ping_entry* entry);
void ping_tick(void* entry);

int16_t cmd_ping(int argc, char** argv);

}  // namespace tessary
