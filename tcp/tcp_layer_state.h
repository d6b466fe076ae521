// The TCP layer's mutable state, the guards and the resolver with it, as
// one record: what tcp_reset_layer sets back with one assignment once the
// TCBs and the resolver's lookups and cache are freed.
#pragma once
#include <cstdint>

#include "tcp/guard.h"
#include "tcp/output.h"
#include "tcp/resolver.h"
#include "tcp/tcb.h"

namespace tessary {

struct tcp_layer_state {
  tcb* tcb_table[tcb_buckets]{};     // every TCB, by tcb_bucket
  uint16_t pass_depth = 0;           // tcb_pass records alive
  tcb* deleted = nullptr;            // deleted in this pass, chained by next; freed as it ends
  tcp_defaults defaults;             // MSS, window and initial round trip of new TCBs
  tcp_counter_set counters{};
  uint16_t last_error = 0;           // left by the last user call that failed
  tcp_guard_settings guard = tcp_guard_defaults;
  tcp_guard_counter_set guard_counters{};
  uint32_t iss_counter = 0;          // see tcp/iss.h; the reset carries it over
  tcp_transmit_hook output_hook = nullptr;
  resolver_state resolver;
};

extern tcp_layer_state tcp_layer;

}  // namespace tessary
