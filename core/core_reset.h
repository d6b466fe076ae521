// The core back at its start.
#pragma once

namespace tessary {

// Forgets the host cache: the core's state back at its start but for the
// heap, the timers and the interfaces, which live for the whole run. They
// are their owners' to give back: whoever started a timer stops it,
// whoever took memory frees it, link_reset frees the interfaces.
void core_reset();

}  // namespace tessary
