// The link layer back at its start.
#include "link/link_reset.h"

#include <cstdint>
#include <iterator>

#include "core/alloc.h"
#include "link/serial.h"
#include "link/slip.h"
#include "platform/serial_port.h"

namespace tessary {

// Returns the link layer to its start-up state, from the SLIP rows down to the devices.
void link_reset() {
  for (uint16_t dev = 0; dev < std::size(slip_states); ++dev) slip_state_clear(dev);
  while (iface_list) {
    // Read before the free, which ends the record's life.
    slip_port* next = iface_list->next;
    free(iface_list);
    iface_list = next;
  }
  nports = 0;
  baud_rate = 0;
  com_close_all();
}

}  // namespace tessary
