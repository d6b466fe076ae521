// The link layer back at its start.
#pragma once

namespace tessary {

// Drops every SLIP row's frames and partial input, frees every interface,
// forgets the attached ports and the baud rate and closes their devices.
// The routes through those interfaces are IP's to forget (ip_reset).
void link_reset();

}  // namespace tessary
