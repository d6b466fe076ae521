// The TCP layer back at its start.
#include "tcp/tcp_reset_layer.h"

#include "tcp/ack_batch.h"
#include "tcp/guard.h"
#include "tcp/output.h"
#include "tcp/resolver.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"

namespace tessary {

void tcp_reset_layer() {
  // The resolver's exchanges over TCP go before the TCBs do.
  resolver_reset();
  for (tcb*& head : tcb_table)
    while (head) tcp_delete(head);
  tcp_ack_batch_end();  // no TCB left to hold an acknowledgment: closes the batch
  tcp_output_hook = nullptr;
  tcp_counters = {};
  tcp_guard_counters = {};
  tcp_guard = tcp_guard_defaults;
  tcp_def_mss = tcp_start_mss;
  tcp_def_window = tcp_start_window;
  tcp_def_irtt = tcp_start_irtt;
  tcp_last_error = 0;
}

}  // namespace tessary
