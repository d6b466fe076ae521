// The core's mutable state as one record: the allocator, the running
// timers, the attached interfaces and the host table's cache.
#pragma once

#include "core/addr.h"
#include "core/alloc.h"
#include "core/iface.h"
#include "core/timer.h"

namespace tessary {

struct core_state {
  // Kept for the whole run: the heap lives as long as the arena, timers are
  // started and stopped by their owners, and link_reset frees the
  // interfaces.
  heap_state heap;
  timer_state timers;
  slip_port* iface_list = nullptr;  // the attached interfaces, the newest first
  // Set back by core_reset.
  host_cache hosts;
};

extern core_state core_layer;

}  // namespace tessary
