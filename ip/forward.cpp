// Forwarding: time to live, the route, and fragmentation to the interface MTU.
#include "ip/forward.h"

#include "core/iface.h"
#include "ip/icmp.h"
#include "ip/route.h"
#include "wire/ip_wire.h"

namespace tessary {

namespace {
int drop(pktbuf* chain) {
  pktbuf_free_chain(chain);
  return -1;
}
}  // namespace

int ip_forward(ip_header& header, pktbuf* chain, bool strict, bool own) {
  // A datagram that arrives with no time left is as dead as one whose time
  // runs out here; it must not wrap round to 255. This host's own datagrams
  // leave with the time to live they were given.
  if (header.ttl != 0 && !own) header.ttl = static_cast<uint8_t>(header.ttl - 1);
  if (header.ttl == 0) {
    icmp_error(header, chain, icmp_time_exceed, 0, nullptr);
    return drop(chain);
  }
  route_entry* route = route_find(header.dest);
  if (!route || !route->iface) {
    icmp_error(header, chain, icmp_dest_unreach, unreach_host, nullptr);
    return drop(chain);
  }
  slip_port* iface = route->iface;
  ipaddr hop = route->gateway ? route->gateway : header.dest;
  if (strict && hop != header.dest) {
    icmp_error(header, chain, icmp_dest_unreach, unreach_source_route, nullptr);
    return drop(chain);
  }
  uint8_t prec = static_cast<uint8_t>((header.tos >> 5) & 7);
  uint8_t delay = header.tos & 0x10, throughput = header.tos & 0x08, reliability = header.tos & 0x04;

  if (iface->mtu >= header.length) {
    pktbuf* whole = ip_header_put(header, chain);
    if (!whole) return -1;
    return iface->send(whole, iface, hop, prec, delay, throughput, reliability);
  }
  uint16_t hlen = static_cast<uint16_t>(ip_wire::min_header + header.optlen);
  // Fragments carry a multiple of 8 data bytes; an MTU that leaves fewer
  // than 8 beside the header can carry no fragment at all.
  if ((header.flags_offset & ip_flag_df) || iface->mtu < hlen + 8) {
    icmp_error(header, chain, icmp_dest_unreach, unreach_fragment, nullptr);
    return drop(chain);
  }
  uint16_t remaining = static_cast<uint16_t>(header.length - hlen);
  uint32_t offset = uint32_t{static_cast<uint16_t>(header.flags_offset & ip_offset_mask)} * 8;
  uint16_t last_mf = header.flags_offset & ip_flag_mf;
  while (remaining != 0) {
    uint16_t size;
    uint16_t flags;
    if (uint32_t{remaining} + hlen <= iface->mtu) {
      size = remaining;
      flags = last_mf;
    } else {
      size = static_cast<uint16_t>((iface->mtu - hlen) & 0xFFF8);
      flags = ip_flag_mf;
    }
    header.flags_offset = static_cast<uint16_t>(flags | ((offset / 8) & ip_offset_mask));
    header.length = static_cast<uint16_t>(size + hlen);
    pktbuf* frag = pktbuf_alloc(size);
    if (!frag) return drop(chain);
    frag->cnt = pktbuf_pull(&chain, frag->data, size);
    frag = ip_header_put(header, frag);
    if (!frag) return drop(chain);
    if (iface->send(frag, iface, hop, prec, delay, throughput, reliability) != 0) return drop(chain);
    offset += size;
    remaining = static_cast<uint16_t>(remaining - size);
  }
  pktbuf_free_chain(chain);  // empty unless the chain was shorter than its length
  return 0;
}

}  // namespace tessary
