// The SLIP network interface.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"

namespace tessary {

// The interface record IP routes to; allocated zero-filled by attach, never freed.
struct slip_port {
  slip_port* next;
  uint16_t mtu;
  int (*send)(pktbuf* datagram, slip_port* iface, ipaddr gateway, uint8_t prec, uint8_t delay,
              uint8_t throughput, uint8_t reliability);
  int (*output)(slip_port* iface, pktbuf* datagram);
  void (*recv)(slip_port* iface);
  uint16_t dev;
};

extern slip_port* iface_list;

// True while a framed datagram waits for the line.
bool slip_tx_pending();

}  // namespace tessary
