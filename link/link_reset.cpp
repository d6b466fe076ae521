// The link layer back at its start.
#include "link/link_reset.h"

#include "core/alloc.h"
#include "core/core_state.h"
#include "core/iface.h"
#include "link/slip.h"
#include "platform/serial_port.h"

namespace tessary {

void link_reset() {
  while (core_layer.iface_list) {
    slip_port* next = core_layer.iface_list->next;
    slip_detach(core_layer.iface_list);
    free(core_layer.iface_list);
    core_layer.iface_list = next;
  }
  com_close_all();
}

}  // namespace tessary
