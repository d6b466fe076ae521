// The resolver's cache, a small table of owned names.
#include "tcp/resolver_cache.h"

#include "core/alloc.h"
#include "platform/clock.h"
#include "tcp/tcp_layer_state.h"
#include "wire/dns_message.h"

namespace tessary {

namespace {

// Milliseconds from now to the entry's end; 0 or less: expired.
int32_t ms_left(const resolver_cache_entry& e) { return static_cast<int32_t>(e.expires - ms_count()); }

void release(resolver_cache_entry& e) {
  // Giving the slot a fresh record nulls both pointers, so it reads as free and no later release
  // sees the old names.
  free(e.name);
  free(e.canonical);
  e = resolver_cache_entry{};
}

}  // namespace

const resolver_cache_entry* resolver_cache_find(const char* name) {
  for (auto& e : tcp_layer.resolver.cache) {
    if (!e.name) continue;
    if (ms_left(e) <= 0) {
      release(e);
      continue;
    }
    // The pointer leads into the table and holds only until that slot is released or refilled.
    if (dns_name_equal(e.name, name)) return &e;
  }
  return nullptr;
}

void resolver_cache_put(const char* name, const char* canonical, ipaddr address, uint32_t ttl) {
  if (ttl == 0 || !name) return;
  if (ttl > dns_max_ttl) ttl = dns_max_ttl;
  resolver_cache_entry* slot = nullptr;
  for (auto& e : tcp_layer.resolver.cache)
    if (e.name && dns_name_equal(e.name, name)) slot = &e;
  if (!slot)
    for (auto& e : tcp_layer.resolver.cache)
      if (!e.name || ms_left(e) <= 0) {
        slot = &e;
        break;
      }
  // No slot was free or expired, so the live entry with the least time left gives way.
  if (!slot) {
    slot = &tcp_layer.resolver.cache[0];
    for (auto& e : tcp_layer.resolver.cache)
      if (ms_left(e) < ms_left(*slot)) slot = &e;
  }
  release(*slot);
  slot->name = str_dup(name);
  // When the name cannot be copied the slot simply stays free.
  if (!slot->name) return;
  if (canonical && !dns_name_equal(canonical, name)) slot->canonical = str_dup(canonical);
  slot->address = address;
  // ms_left reads the difference as signed, so ttl * 1000 must stay below 2^31: a dns_max_ttl
  // above 2147483 could make new entries look expired.
  slot->expires = ms_count() + ttl * 1000u;
}

uint32_t resolver_cache_left(const resolver_cache_entry& e) {
  int32_t ms = ms_left(e);
  // Rounded up, so a live entry never shows 0: 1 ms left gives 1, 1500 ms gives 2.
  return ms > 0 ? static_cast<uint32_t>(ms + 999) / 1000u : 0;
}

void resolver_cache_clear() {
  for (auto& e : tcp_layer.resolver.cache) release(e);
}

}  // namespace tessary
