// Parsing and building the ICMP header.
#include "wire/icmp_header.h"

#include "wire/checksum.h"
#include "wire/ip_wire.h"

namespace tessary {

void icmp_header_get(icmp_header& header, pktbuf** chain) {
  uint8_t b[icmp_wire::header] = {};
  pktbuf_pull(chain, b, sizeof b);
  header.type = b[icmp_wire::type];
  header.code = b[icmp_wire::code];
  header.echo_id = get_be16(b + icmp_wire::echo_id);
  header.echo_seq = get_be16(b + icmp_wire::echo_seq);
}

pktbuf* icmp_header_put(const icmp_header& header, pktbuf* chain) {
  pktbuf* bp = pktbuf_push_header(chain, icmp_wire::header);
  if (!bp) return nullptr;
  uint8_t* p = bp->data;
  p[icmp_wire::type] = header.type;
  p[icmp_wire::code] = header.code;
  store_be16(p + icmp_wire::checksum, 0);
  store_be16(p + icmp_wire::echo_id, header.echo_id);
  store_be16(p + icmp_wire::echo_seq, header.echo_seq);
  store_be16(p + icmp_wire::checksum, ip_checksum(nullptr, bp, pktbuf_len(bp)));
  return bp;
}

}  // namespace tessary
