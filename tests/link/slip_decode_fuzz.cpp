// Random line bytes through the SLIP decoder, every datagram it completes
// into IP input, with the arena checked after every input.
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/pktbuf.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "ip/route.h"
#include "link/slip.h"
#include "tests/ip/fuzz_arena.h"

namespace {

using namespace tessary;

int sink(pktbuf* datagram, slip_port*, ipaddr, uint8_t, uint8_t, uint8_t, uint8_t) {
  pktbuf_free_chain(datagram);
  return 0;
}

slip_port iface{};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::arena_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::size_t free_at_start = heap_free_total();
  ip_reset();
  link_reset();
  ip_layer.local_address = 0x0A000002;
  iface = slip_port{};
  iface.mtu = 296;
  iface.send = sink;
  route_add(0, 0, 0, &iface);
  slip_state framing{};
  for (std::size_t i = 0; i < size; ++i)
    if (pktbuf* d = slip_rx_byte(framing, data[i])) {
      ip_accept(d, 0);
      for (int n = 0; n < 8 && ip_layer.loop_queue; ++n) ip_loop_poll();
    }
  slip_state_clear(framing);
  fuzz::release_and_check(free_at_start);
  return 0;
}
