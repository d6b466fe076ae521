// The link layer back at its start.
#pragma once

namespace tessary {

// Frees every interface with its line (frames, partial input, port and
// baud rate) and closes the ports' devices.
// The routes through those interfaces are IP's to forget (ip_reset).
void link_reset();

}  // namespace tessary
