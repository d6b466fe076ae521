// The send interface of TCP and ICMP: the header on, then ip_accept like
// any arriving datagram, so that options, routing and fragmentation apply.
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "wire/ip_wire.h"

namespace tessary {

int ip_transmit(ipaddr source, ipaddr dest, uint8_t protocol, uint8_t tos, uint8_t ttl,
                pktbuf* chain, uint16_t length, uint16_t id, int dont_fragment) {
  if (length == 0 && chain) length = pktbuf_len(chain);
  if (length > 0xFFFF - ip_wire::min_header) {
    pktbuf_free_chain(chain);
    return -1;
  }
  if (id == 0) id = ip_layer.next_id++;
  if (ttl == 0) ttl = ip_layer.default_ttl;
  ip_header header{};
  header.version = 4;
  header.tos = tos;
  header.length = static_cast<uint16_t>(length + ip_wire::min_header);
  header.id = id;
  header.flags_offset = dont_fragment ? ip_flag_df : 0;
  header.ttl = ttl;
  header.protocol = protocol;
  header.source = source;
  header.dest = dest;
  header.optlen = 0;
  pktbuf* datagram = ip_header_put(header, chain);
  if (!datagram) return -1;
  return ip_accept_own(datagram);
}

}  // namespace tessary
