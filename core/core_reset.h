// The core back at its start.
#pragma once

namespace tessary {

// Forgets the host cache. The arena and the timers are their owners' to
// give back: whoever started a timer stops it, whoever took memory frees it.
void core_reset();

}  // namespace tessary
