// The TCB's consistency checks: what every TCB keeps true between two
// events (a segment taken, a tick, a user call), whatever the peer sends.
#pragma once

#include "tcp/tcb.h"

namespace tessary {

// Null when the TCB is sound, otherwise what is wrong with it.
const char* tcb_check(const tcb* t);
// The same without walking its queues and held segments: for the send
// and acknowledgment paths, which run once for every segment queued.
const char* tcb_check_fields(const tcb* t);
// Every TCB of the table and the links of its buckets.
const char* tcb_table_check();

}  // namespace tessary
