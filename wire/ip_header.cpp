// Parsing and building of the IPv4 header.
#include "wire/ip_header.h"

#include <cstring>

#include "wire/checksum.h"
#include "wire/ip_wire.h"

namespace tessary {

int ip_header_get(ip_header& header, pktbuf** chain) {
  uint8_t b[ip_wire::min_header] = {};
  uint16_t got = pktbuf_pull(chain, b, sizeof b);
  header.version = static_cast<uint8_t>(b[ip_wire::ver_ihl] >> 4);
  header.tos = b[ip_wire::tos];
  header.length = get_be16(b + ip_wire::length);
  header.id = get_be16(b + ip_wire::id);
  header.flags_offset = get_be16(b + ip_wire::flags_offset);
  header.ttl = b[ip_wire::ttl];
  header.protocol = b[ip_wire::protocol];
  header.source = get_be32(b + ip_wire::source);
  header.dest = get_be32(b + ip_wire::dest);
  int hlen = 4 * (b[ip_wire::ver_ihl] & 0x0F);
  if (hlen < ip_wire::min_header) {
    header.optlen = 0;
    return -1;
  }
  // At most 40 option bytes: the nibble allows no more.
  header.optlen = static_cast<uint16_t>(hlen - ip_wire::min_header);
  std::memset(header.options, 0, sizeof header.options);
  got = static_cast<uint16_t>(got + pktbuf_pull(chain, header.options, header.optlen));
  // A header cut short (a quoted one in an ICMP message, say) is no header.
  if (got < hlen) return -1;
  return hlen;
}

pktbuf* ip_header_put(const ip_header& header, pktbuf* chain) {
  uint16_t optlen = header.optlen > ip_wire::max_options ? ip_wire::max_options : header.optlen;
  optlen = static_cast<uint16_t>(optlen & ~3u);
  uint16_t hlen = static_cast<uint16_t>(ip_wire::min_header + optlen);
  pktbuf* bp = pktbuf_push_header(chain, hlen);
  if (!bp) {
    pktbuf_free_chain(chain);
    return nullptr;
  }
  uint8_t* p = bp->data;
  p[ip_wire::ver_ihl] = static_cast<uint8_t>(0x40 + hlen / 4);
  p[ip_wire::tos] = header.tos;
  store_be16(p + ip_wire::length, header.length);
  store_be16(p + ip_wire::id, header.id);
  store_be16(p + ip_wire::flags_offset, header.flags_offset);
  p[ip_wire::ttl] = header.ttl;
  p[ip_wire::protocol] = header.protocol;
  store_be16(p + ip_wire::checksum, 0);
  store_be32(p + ip_wire::source, header.source);
  store_be32(p + ip_wire::dest, header.dest);
  if (optlen) std::memcpy(p + ip_wire::options, header.options, optlen);
  store_be16(p + ip_wire::checksum, ip_checksum(nullptr, bp, hlen));
  return bp;
}

}  // namespace tessary
