// Datagram input: the checks and their counters, the loopback queue and
// local delivery to the protocols.
#include "ip/forward.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "ip/options.h"
#include "ip/protocols.h"
#include "ip/reasm.h"
#include "wire/ip_wire.h"

namespace tessary {

namespace {

// The first byte of a chain whose length is at least 1.
uint8_t first_byte(const pktbuf* bp) {
  while (bp && bp->cnt == 0) bp = bp->next;
  return bp ? bp->data[0] : 0;
}

int drop(pktbuf* chain, uint32_t* counter) {
  if (counter) ++*counter;
  pktbuf_free_chain(chain);
  return -1;
}

int accept(pktbuf* chain, int broadcast, bool own);

}  // namespace

int ip_accept(pktbuf* chain, int broadcast) { return accept(chain, broadcast, false); }
int ip_accept_own(pktbuf* chain) { return accept(chain, 0, true); }

namespace {

int accept(pktbuf* chain, int broadcast, bool own) {
  ++ip_layer.counters.total;
  uint16_t have = pktbuf_len(chain);
  if (have < ip_wire::min_header) return drop(chain, &ip_layer.counters.runt);
  uint16_t hlen = static_cast<uint16_t>(4 * (first_byte(chain) & 0x0F));
  // A header longer than what arrived is as bad as one below 20 bytes.
  if (hlen < ip_wire::min_header || hlen > have) return drop(chain, &ip_layer.counters.len_err);
  if (ip_checksum(nullptr, chain, hlen) != 0) return drop(chain, &ip_layer.counters.chksum_err);
  ip_header header{};
  ip_header_get(header, &chain);
  if (header.version != 4) return drop(chain, &ip_layer.counters.vers_err);
  // The total length must cover the header and must not promise more data
  // than arrived: the protocols and fragments rely on it.
  if (header.length < hlen || header.length > have) return drop(chain, &ip_layer.counters.len_err);
  pktbuf_trim(&chain, static_cast<uint16_t>(header.length - hlen));

  bool strict = false;
  if (ip_run_options(header, &chain, &strict) != 0) return -1;

  if (header.dest == ip_layer.local_address || broadcast) {
    if (header.source == ip_layer.local_address) {
      pktbuf* whole = ip_header_put(header, chain);
      if (!whole) return -1;
      pktbuf* copy = pktbuf_copy(whole, pktbuf_len(whole));
      pktbuf_free_chain(whole);
      if (!copy) return -1;
      pktbuf_enqueue(&ip_layer.loop_queue, copy);
      return 0;
    }
    ip_deliver(header, chain, broadcast);
    return 0;
  }
  return ip_forward(header, chain, strict, own);
}

}  // namespace

void ip_loop_poll() {
  pktbuf* bp = pktbuf_dequeue(&ip_layer.loop_queue);
  if (!bp) return;
  // Built and checked by this host on the way in: no second checksum or
  // version test.
  ip_header header{};
  if (ip_header_get(header, &bp) < 0) {
    pktbuf_free_chain(bp);
    return;
  }
  ip_deliver(header, bp, 0);
}

void ip_deliver(ip_header& header, pktbuf* chain, int broadcast) {
  ip_handler handler = nullptr;
  if (header.protocol == ip_proto_icmp)
    handler = icmp_accept;
  else
    handler = ip_protocol_handler(header.protocol);
  if (!handler) {
    ++ip_layer.counters.badproto;
    if (!broadcast) icmp_error(header, chain, icmp_dest_unreach, unreach_protocol, nullptr);
    pktbuf_free_chain(chain);
    return;
  }
  chain = reasm_fragment(header, chain);
  if (!chain) return;
  const ip_header* outer = ip_layer.delivered_header;
  ip_layer.delivered_header = &header;
  handler(chain, header.protocol, header.source, header.dest, header.tos,
          static_cast<uint16_t>(header.length - (ip_wire::min_header + header.optlen)), broadcast);
  ip_layer.delivered_header = outer;
}

}  // namespace tessary
