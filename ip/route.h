// The route table: 32 rows by prefix length, 5 hash buckets per row, a
// default route held apart, and a one-entry cache of the last lookup.
#pragma once
#include <cstdint>

#include "core/addr.h"

namespace tessary {

struct slip_port;

struct route_entry {
  route_entry* prev;  // links within the hash bucket
  route_entry* next;
  ipaddr target;      // masked to the route's prefix length
  ipaddr gateway;     // 0.0.0.0: deliver straight to the destination
  slip_port* iface;   // interface to send through
};

constexpr int route_rows = 32;
constexpr int route_buckets = 5;

// The routing share of the IP layer's state (ip/ip_state.h).
struct route_state {
  route_entry* table[route_rows][route_buckets]{};
  route_entry default_route{};  // exists while its iface is not null
  // The one-entry cache of the last lookup.
  ipaddr cache_address = 0;
  route_entry* cache_entry = nullptr;
};

// 0 or -1 (no interface, no memory). Prefix length 0 sets the default route.
int route_add(ipaddr target, unsigned prefix_length, ipaddr gateway, slip_port* iface);
route_entry* route_find(ipaddr address);
// The MTU of the route's interface, 0 when there is no route.
uint16_t route_mtu(ipaddr address);
// The default route through the interface at the head of core_layer.iface_list.
void route_attach_default();
// Empties the table, the default route and the cache (start-up state), for tests.
void route_reset();

}  // namespace tessary
