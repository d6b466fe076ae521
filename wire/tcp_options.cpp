// Reading and laying out TCP options.
#include "wire/tcp_options.h"

#include "core/pktbuf.h"

namespace tessary {

namespace {

// Bytes of the SACK option's part for n blocks (two no-operations first).
constexpr uint16_t sack_bytes(int n) { return n ? static_cast<uint16_t>(4 + 8 * n) : 0; }

uint16_t fixed_options_length(const tcp_header& h) {
  uint16_t n = h.mss ? tcp_wire::opt_mss_length : 0;
  if (h.options & tcp_opt_timestamp)
    n = static_cast<uint16_t>(n + 12);  // with SACK permitted in the two spare bytes
  else if (h.options & tcp_opt_sack_permitted)
    n = static_cast<uint16_t>(n + 4);
  return n;
}

}  // namespace

void tcp_option_take(tcp_header& header, uint8_t kind, const uint8_t* body, uint8_t body_len) {
  switch (kind) {
    case tcp_wire::opt_mss:
      if (body_len == tcp_wire::opt_mss_length - 2) header.mss = get_be16(body);
      break;
    case tcp_wire::opt_sack_permitted:
      if (body_len == 0) header.options |= tcp_opt_sack_permitted;
      break;
    case tcp_wire::opt_timestamp:
      if (body_len == tcp_wire::opt_timestamp_length - 2) {
        header.options |= tcp_opt_timestamp;
        header.ts_val = get_be32(body);
        header.ts_ecr = get_be32(body + 4);
      }
      break;
    case tcp_wire::opt_sack: {
      if (body_len == 0 || body_len % 8 != 0 || body_len / 8 > tcp_sack_blocks_max) break;
      int n = body_len / 8;
      for (int i = 0; i < n; i++) {
        header.sacks[i].left = tcp_seq{get_be32(body + 8 * i)};
        header.sacks[i].right = tcp_seq{get_be32(body + 8 * i + 4)};
      }
      header.sack_count = static_cast<uint8_t>(n);
      break;
    }
    default:
      break;
  }
}

int tcp_sack_room(const tcp_header& header) {
  int room = (40 - fixed_options_length(header) - 4) / 8;
  if (room < 0) room = 0;
  return room < tcp_sack_blocks_max ? room : tcp_sack_blocks_max;
}

uint16_t tcp_options_length(const tcp_header& header) {
  int n = header.sack_count;
  int room = tcp_sack_room(header);
  if (n > room) n = room;
  return static_cast<uint16_t>(fixed_options_length(header) + sack_bytes(n));
}

void tcp_options_put(const tcp_header& h, uint8_t* p) {
  if (h.mss) {
    *p++ = tcp_wire::opt_mss;
    *p++ = tcp_wire::opt_mss_length;
    p = store_be16(p, h.mss);
  }
  if (h.options & tcp_opt_timestamp) {
    if (h.options & tcp_opt_sack_permitted) {
      *p++ = tcp_wire::opt_sack_permitted;
      *p++ = tcp_wire::opt_sack_permitted_length;
    } else {
      *p++ = tcp_wire::opt_nop;
      *p++ = tcp_wire::opt_nop;
    }
    *p++ = tcp_wire::opt_timestamp;
    *p++ = tcp_wire::opt_timestamp_length;
    p = store_be32(p, h.ts_val);
    p = store_be32(p, h.ts_ecr);
  } else if (h.options & tcp_opt_sack_permitted) {
    *p++ = tcp_wire::opt_nop;
    *p++ = tcp_wire::opt_nop;
    *p++ = tcp_wire::opt_sack_permitted;
    *p++ = tcp_wire::opt_sack_permitted_length;
  }
  int n = h.sack_count;
  int room = tcp_sack_room(h);
  if (n > room) n = room;
  if (n > 0) {
    *p++ = tcp_wire::opt_nop;
    *p++ = tcp_wire::opt_nop;
    *p++ = tcp_wire::opt_sack;
    *p++ = static_cast<uint8_t>(2 + 8 * n);
    for (int i = 0; i < n; i++) {
      p = store_be32(p, h.sacks[i].left.raw);
      p = store_be32(p, h.sacks[i].right.raw);
    }
  }
}

}  // namespace tessary
