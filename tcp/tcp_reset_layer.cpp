// The TCP layer back at its start.
#include "tcp/tcp_reset_layer.h"

#include "tcp/ack_batch.h"
#include "tcp/resolver.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"

namespace tessary {

void tcp_reset_layer() {
  // What the record points at is freed first: the resolver's exchanges over
  // TCP go before the TCBs do.
  resolver_reset();
  for (tcb*& head : tcp_layer.tcb_table)
    while (head) tcp_delete(head);
  tcp_ack_batch_end();  // no TCB left to hold an acknowledgment: closes the batch
  // The ISS counter keeps running with the clock, as it always has.
  uint32_t iss_counter = tcp_layer.iss_counter;
  tcp_layer = tcp_layer_state{};
  tcp_layer.iss_counter = iss_counter;
}

}  // namespace tessary
