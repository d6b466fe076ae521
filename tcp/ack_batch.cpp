// Acknowledgments held to the end of a batch of arrivals.
#include "tcp/ack_batch.h"

#include "tcp/output.h"
#include "tcp/tcp_layer_state.h"

namespace tessary {

namespace {

bool batch_open = false;
uint16_t held_acks = 0;  // TCBs marked ack_held in this batch

}  // namespace

void tcp_ack_batch_begin() { batch_open = true; }

bool tcp_ack_batch_holds(tcb* t) {
  if (!batch_open || !(t->flags & must_send) || t->held_segments) return false;
  if (t->state != tcps_established && t->state != tcps_fin_wait_1 && t->state != tcps_fin_wait_2) return false;
  // Every second full segment is acknowledged at once (the timestamp
  // option takes its room from each).
  uint32_t seg = t->mss;
  if ((t->opt_flags & tcpo_timestamps) && seg > 12 + 1) seg -= 12;
  if (t->rcv_nxt - t->last_ack_sent >= 2 * seg) return false;
  if (!(t->flags & ack_held)) {
    t->flags |= ack_held;
    held_acks++;
  }
  return true;
}

bool tcp_ack_batch_end() {
  batch_open = false;
  if (held_acks == 0) return false;
  held_acks = 0;
  bool sent = false;
  for (tcb* head : tcp_layer.tcb_table)
    for (tcb* t = head; t;) {
      tcb* next = t->next;
      if (t->flags & ack_held) {
        t->flags &= static_cast<uint8_t>(~ack_held);
        // Data sent since carried the acknowledgment already.
        if (t->last_ack_sent != t->rcv_nxt) {
          t->flags |= must_send;
          tcp_emit(t);
          sent = true;
        }
      }
      t = next;
    }
  return sent;
}

}  // namespace tessary
