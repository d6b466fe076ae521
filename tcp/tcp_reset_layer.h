// The TCP layer back at its start.
#pragma once

namespace tessary {

// Deletes every TCB without a word to its user or its peer, takes the
// output hook away and puts the counters and settings (MSS, window,
// initial round trip, the guards) back as the program starts with them.
// An application that keeps records for its connections resets them
// first, so that its own upcalls release the records.
void tcp_reset_layer();

}  // namespace tessary
