// The interface record IP routes to and the list of interfaces. The link
// layer fills a record in at attach with its operations; IP sends through
// them and the main loop polls each interface's receive.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"

namespace tessary {

struct slip_line;  // the line's framing and serial state, kept by link/

// One interface; allocated zero-filled by attach, never freed once
// attached.
struct slip_port {
  slip_port* next;
  uint16_t mtu;  // largest datagram sent unfragmented
  // IP's entry point for a routed datagram; owns the datagram; 0 or -1.
  int (*send)(pktbuf* datagram, slip_port* iface, ipaddr gateway, uint8_t prec, uint8_t delay,
              uint8_t throughput, uint8_t reliability);
  // Frames and queues one datagram; owns it; 0 or -1.
  int (*output)(slip_port* iface, pktbuf* datagram);
  // The receive poll of every idle pass.
  void (*recv)(slip_port* iface);
  // Headers may be compressed on this line: TCP negotiates only options
  // that stay the same from segment to segment.
  uint8_t header_compression;
  // The line's own SLIP and serial state; set by slip_attach, freed with
  // the record.
  slip_line* line;
};

}  // namespace tessary
