// Initial sequence numbers. The counter grows by 250000 on every clock tick
// (the clock pass adds it) and by 250000 each time a number is taken; to the
// counter each number adds a keyed hash of the connection's two sockets, with
// a secret drawn from the system at start-up (or when the first number is
// taken, if that comes first), so that a host off the path cannot predict it.
#pragma once
#include <cstdint>

namespace tessary {

struct sockpair;

constexpr uint32_t tcp_iss_per_tick = 250000;

// Draws a new secret from the system; the program does so at start-up.
void tcp_iss_init();
// The next initial sequence number for the connection.
uint32_t tcp_iss_next(const sockpair& pair);
// The keyed hash added to the counter for the pair.
uint32_t tcp_iss_offset(const sockpair& pair);

}  // namespace tessary
