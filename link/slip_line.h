// The link layer's state of one attached line: its SLIP framing and its
// serial port. The interface record reaches it through its line; a second
// line would be a second record.
#pragma once

#include "link/serial.h"
#include "link/slip.h"

namespace tessary {

struct slip_line {
  slip_state framing;
  serial_line serial;
};

}  // namespace tessary
