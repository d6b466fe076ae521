// The core back at its start.
#include "core/core_reset.h"

#include "core/alloc.h"
#include "core/core_state.h"

namespace tessary {

void core_reset() {
  free(core_layer.hosts.name);
  core_layer = core_state{
      .heap = core_layer.heap, .timers = core_layer.timers, .iface_list = core_layer.iface_list, .hosts = {}};
}

}  // namespace tessary
