// Parsing and building the TCP header.
#include "wire/tcp_header.h"

#include "wire/checksum.h"
#include "wire/tcp_options.h"

namespace tessary {

int tcp_header_get(tcp_header& header, pktbuf** chain) {
  // The fixed part is read field by field below; a chain too short for it
  // would leave the missing fields zero and still pass as a header.
  if (pktbuf_len(*chain) < tcp_wire::min_length) return -1;
  header.source_port = pull_be16(chain);
  header.dest_port = pull_be16(chain);
  header.seq = tcp_seq{pull_be32(chain)};
  header.ack = tcp_seq{pull_be32(chain)};
  uint16_t hlen = static_cast<uint16_t>((pull_byte(chain) >> 4) * 4);
  header.flags = static_cast<uint8_t>(pull_byte(chain));
  header.wnd = pull_be16(chain);
  (void)pull_be16(chain);  // checksum, verified over the whole segment
  header.up = pull_be16(chain);
  header.mss = 0;
  header.options = 0;
  header.sack_count = 0;
  header.ts_val = header.ts_ecr = 0;
  if (hlen < tcp_wire::min_length) return -1;
  if (hlen == tcp_wire::min_length) return hlen;
  uint16_t left = static_cast<uint16_t>(hlen - tcp_wire::min_length);
  if (pktbuf_len(*chain) < left) return -1;
  while (left > 0) {
    uint8_t kind = static_cast<uint8_t>(pull_byte(chain));
    left--;
    if (kind == tcp_wire::opt_end) break;
    if (kind == tcp_wire::opt_nop) continue;
    if (left == 0) break;
    uint8_t len = static_cast<uint8_t>(pull_byte(chain));
    left--;
    if (len < 2) break;  // malformed: the rest of the options is skipped
    uint16_t body = static_cast<uint16_t>(len - 2);
    if (body > left) break;
    // An option's body is at most 38 bytes (the header is at most 60).
    uint8_t bytes[tcp_wire::max_length];
    uint16_t got = pktbuf_pull(chain, bytes, body);
    if (got != body) return -1;
    tcp_option_take(header, kind, bytes, static_cast<uint8_t>(body));
    left = static_cast<uint16_t>(left - body);
  }
  if (left > 0) pktbuf_pull(chain, nullptr, left);
  return hlen;
}

pktbuf* tcp_header_put(const tcp_header& header, pktbuf* data, const pseudo_header& pseudo) {
  uint16_t hlen = tcp_header_length(header);
  pktbuf* seg = pktbuf_push_header(data, hlen);
  if (!seg) {
    pktbuf_free_chain(data);
    return nullptr;
  }
  uint8_t* p = seg->data;
  store_be16(p + tcp_wire::source_port, header.source_port);
  store_be16(p + tcp_wire::dest_port, header.dest_port);
  store_be32(p + tcp_wire::seq, header.seq.raw);
  store_be32(p + tcp_wire::ack, header.ack.raw);
  p[tcp_wire::hlen] = static_cast<uint8_t>(hlen << 2);
  p[tcp_wire::flags] = header.flags;
  store_be16(p + tcp_wire::wnd, header.wnd);
  store_be16(p + tcp_wire::checksum, 0);
  store_be16(p + tcp_wire::up, header.up);
  tcp_options_put(header, p + tcp_wire::options);
  store_be16(p + tcp_wire::checksum, ip_checksum(&pseudo, seg, pseudo.length));
  return seg;
}

}  // namespace tessary
