// Random datagrams into IP input, and through it ICMP, reassembly,
// forwarding, fragmentation and SLIP framing, with the arena checked after
// every input.
//
// The input is a list of records: one control byte, a 16-bit length, then
// that many datagram bytes. Control bits: 0 fix the header checksum, 1 fix
// the ICMP checksum, 2 arrived as a broadcast, 3-4 the interface MTU, 5-7
// hundreds of clock ticks to pass afterwards (fragments time out).
#include <cstddef>
#include <cstdint>

#include "core/alloc.h"
#include "core/pktbuf.h"
#include "core/timer.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "ip/route.h"
#include "link/slip.h"
#include "link/slip_line.h"
#include "tests/ip/fuzz_arena.h"

namespace {

using namespace tessary;

slip_port iface{};
std::size_t free_at_start = 0;

void fix_checksums(uint8_t* p, std::size_t n, uint8_t control) {
  if (n < 20) return;
  std::size_t hlen = 4u * (p[0] & 0x0F);
  if (hlen < 20 || hlen > n) return;
  if (control & 1) {
    p[10] = p[11] = 0;
    pktbuf* c = pktbuf_from_data(p, static_cast<uint16_t>(hlen));
    if (!c) return;
    store_be16(p + 10, ip_checksum(nullptr, c, static_cast<uint16_t>(hlen)));
    pktbuf_free_chain(c);
  }
  if ((control & 2) && p[9] == ip_proto_icmp) {
    std::size_t total = get_be16(p + 2);
    if (total > n) total = n;
    if (total < hlen + 4) return;
    p[hlen + 2] = p[hlen + 3] = 0;
    pktbuf* c = pktbuf_from_data(p + hlen, static_cast<uint16_t>(total - hlen));
    if (!c) return;
    store_be16(p + hlen + 2, ip_checksum(nullptr, c, static_cast<uint16_t>(total - hlen)));
    pktbuf_free_chain(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::arena_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const uint16_t mtus[4] = {68, 296, 576, 1006};
  free_at_start = heap_free_total();
  ip_reset();
  link_reset();
  ip_layer.local_address = 0x0A000002;
  // The real SLIP interface on a port that is not open: frames are built
  // and queued, and their writes go nowhere.
  iface = slip_port{};
  iface.send = slip_send;
  iface.output = slip_output;
  if (slip_attach(&iface, 1006, nullptr) != 0) return 0;
  route_add(0, 0, 0, &iface);

  std::size_t at = 0;
  for (int records = 0; records < 64 && at + 3 <= size; ++records) {
    uint8_t control = data[at];
    std::size_t n = get_be16(data + at + 1);
    at += 3;
    if (n > size - at) n = size - at;
    pktbuf* c = pktbuf_from_data(data + at, static_cast<uint16_t>(n));
    at += n;
    if (!c) continue;
    fix_checksums(c->data, n, control);
    iface.mtu = mtus[(control >> 3) & 3];
    ip_accept(c, (control >> 2) & 1);
    for (int i = 0; i < 8 && ip_layer.loop_queue; ++i) ip_loop_poll();
    for (int i = 0; i < 64 && iface.line->framing.send_queue; ++i) slip_tx_next(&iface);
    for (int t = 0; t < 100 * (control >> 5); ++t) timer_tick();
  }

  slip_detach(&iface);
  fuzz::release_and_check(free_at_start);
  return 0;
}
