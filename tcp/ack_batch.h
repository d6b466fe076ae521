// Acknowledgments of in-order data held to the end of a batch of arrivals.
// The main loop opens a batch around each read of the line: a segment that
// brings only in-order data is acknowledged with the next full segment
// after it (every second one) or, at the latest, when the batch ends, in
// the same pass. No timer waits: a lone segment is acknowledged as soon as
// the frames read with it have been taken. Out of a batch (the loopback,
// the tests that feed single segments) each segment is acknowledged at once.
#pragma once

#include "tcp/tcb.h"

namespace tessary {

void tcp_ack_batch_begin();
// Sends every acknowledgment the batch held, and closes it; true when
// anything was sent.
bool tcp_ack_batch_end();
// Called for a segment that brought only in-order data, with must_send set
// for its acknowledgment: true when that acknowledgment waits for the
// batch's end (the TCB is marked), false when it is to go now.
bool tcp_ack_batch_holds(tcb* t);

}  // namespace tessary
