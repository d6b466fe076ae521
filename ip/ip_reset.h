// The IP layer back at its start.
#pragma once

namespace tessary {

// Frees what IP holds (datagrams on the loopback queue, datagrams being
// reassembled, ping records and waits, every route) and puts its counters
// and settings back as the program starts with them: no local address,
// a TTL of 255, identification 0, the reassembly bound at its default.
void ip_reset();

}  // namespace tessary
