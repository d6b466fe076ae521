// The retransmission deadlines on the millisecond clock.
#include "tcp/rto.h"

#include "platform/clock.h"
#include "tcp/output.h"
#include "tcp/tcb.h"
#include "tcp/tcp_layer_state.h"

namespace tessary {

uint32_t tcp_rto_ms(const tcb* t) {
  // Wide arithmetic: srtt may be set by hand to any 32-bit value, and a
  // wrapped sum would give a tiny timeout.
  const uint64_t spread = 4 * uint64_t{t->mean_dev};
  uint64_t rto = uint64_t{t->srtt} + (spread > 1 ? spread : 1);
  if (rto < tcp_rto_min_ms) rto = tcp_rto_min_ms;
  // Doubled per timeout; sixteen doublings pass the ceiling from any floor.
  rto <<= t->backoff < 16 ? t->backoff : 16;
  return rto > tcp_rto_max_ms ? tcp_rto_max_ms : static_cast<uint32_t>(rto);
}

void rto_start(tcb* t) {
  t->rto.length_ms = tcp_rto_ms(t);
  t->rto.due_ms = ms_count() + t->rto.length_ms;
  t->rto.running = 1;
}

void rto_start_idle(tcb* t) {
  if (!t->rto.running) rto_start(t);
}

void rto_stop(tcb* t) { t->rto.running = 0; }

void rto_poll() {
  // A timeout may close a TCB and its user delete it, or others, from the
  // state upcall (they leave the table at once): the walk starts again
  // after each one fired. A fired
  // deadline that is set again lies at least the floor ahead, so each TCB
  // fires at most once a pass; the bound only guards against a table that
  // changes under the walk.
  for (int fired = 0; fired < 4096; fired++) {
    const uint32_t now = ms_count();
    tcb* due = nullptr;
    for (tcb* bucket : tcp_layer.tcb_table)
      for (tcb* t = bucket; t && !due; t = t->next)
        if (t->rto.running && static_cast<int32_t>(now - t->rto.due_ms) >= 0) due = t;
    if (!due) return;
    due->rto.running = 0;
    tcp_layer.counters.timeouts++;
    tcb_pass pass;  // a TCB deleted meanwhile is freed only after it
    tcp_retry_timeout(due);
  }
}

int rto_ms_to_next() {
  const uint32_t now = ms_count();
  int next = -1;
  for (tcb* bucket : tcp_layer.tcb_table)
    for (const tcb* t = bucket; t; t = t->next) {
      if (!t->rto.running) continue;
      const int32_t left = static_cast<int32_t>(t->rto.due_ms - now);
      const int ms = left < 0 ? 0 : left;
      if (next < 0 || ms < next) next = ms;
    }
  return next;
}

}  // namespace tessary
