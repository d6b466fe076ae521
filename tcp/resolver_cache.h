// The resolver's cache: names and their addresses, each kept for its TTL.
// It holds at most resolver_cache_size entries; a new one takes a free or
// expired entry, else the one that expires first.
#pragma once
#include <cstdint>

#include "core/addr.h"

namespace tessary {

constexpr int resolver_cache_size = 16;

struct resolver_cache_entry {
  char* name;         // owned, as asked; none: a free entry
  char* canonical;    // owned: the name the address belongs to, or none
  ipaddr address;
  uint32_t expires;   // ms_count() at which it goes
};


// The live entry for the name, or none (an expired one is freed).
const resolver_cache_entry* resolver_cache_find(const char* name);
// Keeps the answer for ttl seconds; a TTL of 0 keeps nothing.
void resolver_cache_put(const char* name, const char* canonical, ipaddr address, uint32_t ttl);
// Seconds the entry has left.
uint32_t resolver_cache_left(const resolver_cache_entry& e);
// Frees every entry.
void resolver_cache_clear();

}  // namespace tessary
