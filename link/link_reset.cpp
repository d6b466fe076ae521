// The link layer back at its start.
#include "link/link_reset.h"

#include "core/alloc.h"
#include "core/iface.h"
#include "link/slip.h"
#include "platform/serial_port.h"

namespace tessary {

void link_reset() {
  while (iface_list) {
    slip_port* next = iface_list->next;
    slip_detach(iface_list);
    free(iface_list);
    iface_list = next;
  }
  com_close_all();
}

}  // namespace tessary
