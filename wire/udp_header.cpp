// The UDP header between its host form and the wire.
#include "wire/udp_header.h"

#include "core/pktbuf.h"
#include "wire/udp_wire.h"

namespace tessary {

bool udp_header_get(udp_header& header, pktbuf** chain) {
  uint8_t raw[udp_wire::header];
  if (pktbuf_pull(chain, raw, sizeof raw) != sizeof raw) return false;
  header.source_port = get_be16(raw + udp_wire::source_port);
  header.dest_port = get_be16(raw + udp_wire::dest_port);
  header.length = get_be16(raw + udp_wire::length);
  header.checksum = get_be16(raw + udp_wire::checksum);
  return true;
}

pktbuf* udp_header_put(const udp_header& header, pktbuf* chain) {
  pktbuf* bp = pktbuf_push_header(chain, udp_wire::header);
  if (!bp) {
    pktbuf_free_chain(chain);
    return nullptr;
  }
  uint8_t* p = bp->data;
  store_be16(p + udp_wire::source_port, header.source_port);
  store_be16(p + udp_wire::dest_port, header.dest_port);
  store_be16(p + udp_wire::length, header.length);
  store_be16(p + udp_wire::checksum, header.checksum);
  return bp;
}

}  // namespace tessary
