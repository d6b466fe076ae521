// The stub resolver: names that hosts.net does not hold are asked of the
// configured name servers over UDP, and over TCP when a reply comes back
// truncated. It sits with TCP because it needs both carriers; the commands
// of every layer reach it through the name service it installs in core
// (core/name_lookup.h).
//
// One lookup tries its names in turn (the name as given and, with a search
// domain, the name in that domain: the domain first for a name without a
// dot), each in the cache first, then of each server in turn, every try
// with a fresh random identifier and a fresh random source port, for
// resolver_rounds rounds of resolver_try_ticks each. A reply counts only
// when it comes from the server asked, from port 53, to the try's port,
// and answers the question asked; anything else is ignored and counted.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/name_lookup.h"
#include "core/timer.h"
#include "ip/udp.h"
#include "tcp/resolver_cache.h"
#include "wire/dns_message.h"

namespace tessary {

struct tcb;

constexpr int resolver_servers_max = 3;
constexpr int resolver_lookups_max = 8;
// 2 seconds a try over UDP; each server is tried this many rounds.
constexpr uint32_t resolver_try_ticks = 2 * 1000 / ms_per_tick;
constexpr uint8_t resolver_rounds = 2;
// 10 seconds for the whole exchange over TCP.
constexpr uint32_t resolver_stream_ticks = 10 * 1000 / ms_per_tick;
// The longest reply taken over TCP.
constexpr uint16_t resolver_stream_max = 4096;

struct resolver_settings {
  ipaddr servers[resolver_servers_max];
  uint8_t server_count;
  char domain[dns_name_text];  // search domain; empty: none
};

struct resolver_counters_t {
  uint32_t queries;    // queries sent over UDP
  uint32_t streams;    // queries sent over TCP after a truncated reply
  uint32_t answers;    // replies taken
  uint32_t ignored;    // replies that did not answer the query asked
  uint32_t timeouts;   // tries that got no reply in time
  uint32_t failures;   // lookups that ended without an answer from any server
};


// One lookup in progress.
struct resolver_lookup {
  resolver_lookup* next;
  uint32_t serial;
  name_done done;
  void* arg;
  char asked[dns_name_text];      // as the command gave it
  char candidate[dns_name_text];  // the name of the list being tried
  char name[dns_name_text];       // the name in the question now (an alias's target)
  uint8_t next_candidate;         // index of the next name of the list
  uint8_t server;                 // index into tcp_layer.resolver.settings.servers
  uint8_t round;
  uint8_t failed_servers;         // servers that failed in this round
  uint8_t aliases;                // CNAME records followed so far
  uint32_t ttl;                   // the smallest TTL on the way so far
  uint16_t id;                    // of the query in flight
  udp_port port;                  // bound while a try over UDP waits
  net_timer timer;
  tcb* stream;                    // the exchange over TCP, or none
  pktbuf* stream_data;            // what it has received
};

// The resolver's part of the TCP layer's state: its settings (none at
// start), counters, the lookups in progress and the cache.
struct resolver_state {
  resolver_settings settings{};
  resolver_counters_t counters{};
  resolver_lookup* lookups = nullptr;
  resolver_cache_entry cache[resolver_cache_size]{};
};


// The name service the resolver hands down to core (installed by
// resolver_install at start-up).
void resolver_install();
// Frees every lookup (no done is called) and the cache's entries; the
// layer's reset puts the rest of the record back.
void resolver_reset();

}  // namespace tessary
