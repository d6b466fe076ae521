// The route table and its lookup.
#include "ip/route.h"

#include "core/alloc.h"
#include "core/core_state.h"
#include "core/iface.h"
#include "ip/ip_state.h"

namespace tessary {

namespace {

// A 32-bit value can't be shifted by 32, so the full mask has its own case; 24 gives 0xFFFFFF00.
ipaddr mask_of(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits); }

unsigned bucket_of(ipaddr target) { return ((target >> 16) ^ (target & 0xFFFF)) % route_buckets; }

}  // namespace

int route_add(ipaddr target, unsigned prefix_length, ipaddr gateway, slip_port* iface) {
  if (!iface) return -1;
  // The new route may be more specific than the cached one, so the cached answer can't stand.
  ip_layer.route.cache_address = 0;
  ip_layer.route.cache_entry = nullptr;
  route_entry* r;
  if (prefix_length == 0) {
    r = &ip_layer.route.default_route;
  } else {
    if (prefix_length > 32) prefix_length = 32;
    // Host bits go, since route_find compares against masked addresses.
    target &= mask_of(prefix_length);
    route_entry*& head = ip_layer.route.table[prefix_length - 1][bucket_of(target)];
    // A target already in this row is updated in place, which keeps targets unique within a row.
    for (r = head; r && r->target != target; r = r->next) {
    }
    if (!r) {
      r = static_cast<route_entry*>(calloc(1, sizeof(route_entry)));
      if (!r) return -1;
      r->next = head;
      if (head) head->prev = r;
      head = r;
    }
  }
  r->target = target;
  r->gateway = gateway;
  r->iface = iface;
  return 0;
}

route_entry* route_find(ipaddr address) {
  // Address 0 marks the cache as empty, so it is never answered from there.
  if (address != 0 && address == ip_layer.route.cache_address) return ip_layer.route.cache_entry;
  for (unsigned bits = 32; bits >= 1; --bits) {
    ipaddr target = address & mask_of(bits);
    for (route_entry* r = ip_layer.route.table[bits - 1][bucket_of(target)]; r; r = r->next)
      if (r->target == target) {
        ip_layer.route.cache_address = address;
        ip_layer.route.cache_entry = r;
        return r;
      }
  }
  if (ip_layer.route.default_route.iface) {
    ip_layer.route.cache_address = address;
    ip_layer.route.cache_entry = &ip_layer.route.default_route;
    return &ip_layer.route.default_route;
  }
  return nullptr;
}

uint16_t route_mtu(ipaddr address) {
  route_entry* r = route_find(address);
  return r && r->iface ? r->iface->mtu : 0;
}

// With no interface in the list, route_add returns -1 and changes nothing.
void route_attach_default() { route_add(0, 0, 0, core_layer.iface_list); }

void route_reset() {
  for (auto& row : ip_layer.route.table)
    for (auto& head : row)
      while (head) {
        route_entry* next = head->next;
        free(head);
        head = next;
      }
  // Also clears the cache, whose entry may be one just freed.
  ip_layer.route = route_state{};
}

}  // namespace tessary
