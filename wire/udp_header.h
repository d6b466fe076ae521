// The UDP header in host form and its reading from and writing to the wire
// (wire/udp_wire.h has the layout).
#pragma once
#include <cstdint>

#include "core/pktbuf.h"

namespace tessary {

// The UDP header in host form.
struct udp_header {
  uint16_t source_port;
  uint16_t dest_port;
  uint16_t length;    // header and data
  uint16_t checksum;  // as on the wire
};

// Reads the header off the front of *chain; false when fewer than 8 bytes.
bool udp_header_get(udp_header& header, pktbuf** chain);
// Puts the header (checksum field as given) in front of chain; null when
// there is no room, the chain then freed.
pktbuf* udp_header_put(const udp_header& header, pktbuf* chain);

}  // namespace tessary
