// The header compressor and decompressor. Both work on a copy of the
// front of the chain (at most the largest header a slot keeps), decide on
// the copy with every length checked, and change the chain and the slot
// only once the frame is sure to go out or come in whole.
#include "link/cslip.h"

#include <cstring>

#include "wire/checksum.h"
#include "wire/ip_wire.h"
#include "wire/tcp_header.h"

namespace tessary {

namespace {

namespace cw = cslip_wire;

constexpr uint8_t tcp_protocol = 6;
// TCP flag bits (byte 13 of the TCP header).
constexpr uint8_t th_fin = 0x01, th_syn = 0x02, th_rst = 0x04, th_psh = 0x08, th_ack = 0x10, th_urg = 0x20;

// Copies up to n bytes from the front of the chain; how many there were.
uint16_t peek(const pktbuf* bp, uint8_t* out, uint16_t n) {
  uint16_t done = 0;
  for (; bp && done < n; bp = bp->next) {
    uint16_t k = bp->cnt < n - done ? bp->cnt : static_cast<uint16_t>(n - done);
    std::memcpy(out + done, bp->data, k);
    done = static_cast<uint16_t>(done + k);
  }
  return done;
}

// Replaces the first `drop` bytes of *chain with the n bytes at p; false,
// with the chain untouched, when no memory is left.
bool replace_front(pktbuf** chain, uint16_t drop, const uint8_t* p, uint16_t n) {
  pktbuf* hp = pktbuf_alloc(n);
  if (!hp) return false;
  pktbuf_pull(chain, nullptr, drop);
  std::memcpy(hp->data, p, n);
  hp->cnt = n;
  hp->next = *chain;
  *chain = hp;
  return true;
}

// Header lengths of the TCP/IP datagram whose first n bytes are at h: IP's
// in *ihl, both in *hlen; false unless both headers are whole in those n.
bool header_lengths(const uint8_t* h, uint16_t n, uint16_t* ihl, uint16_t* hlen) {
  if (n < ip_wire::min_header) return false;
  *ihl = static_cast<uint16_t>(4 * (h[ip_wire::ver_ihl] & 0x0F));
  if (*ihl < ip_wire::min_header || *ihl + tcp_wire::min_length > n) return false;
  uint16_t thl = static_cast<uint16_t>(4 * (h[*ihl + tcp_wire::hlen] >> 4));
  if (thl < tcp_wire::min_length || *ihl + thl > n) return false;
  *hlen = static_cast<uint16_t>(*ihl + thl);
  return true;
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// Stores a fresh IP header checksum into the header at h.
void set_ip_checksum(uint8_t* h, uint16_t ihl) {
  put16(h + ip_wire::checksum, 0);
  put16(h + ip_wire::checksum, static_cast<uint16_t>(~ip_word_sum(h, ihl / 2u)));
}

// A number of a compressed header: one byte for 1 to 255, else three.
uint8_t* encode(uint8_t* p, uint16_t v) {
  if (v >= 1 && v <= 255) {
    *p++ = static_cast<uint8_t>(v);
    return p;
  }
  *p++ = 0;
  put16(p, v);
  return p + 2;
}

// Reads one number at p[*at], within n bytes; false when it runs past them.
bool decode(const uint8_t* p, uint16_t n, uint16_t* at, uint16_t* v) {
  if (*at >= n) return false;
  if (p[*at] != 0) {
    *v = p[(*at)++];
    return true;
  }
  if (*at + 3 > n) return false;
  *v = get_be16(p + *at + 1);
  *at = static_cast<uint16_t>(*at + 3);
  return true;
}

// The slot of the connection whose header is at h (addresses and ports
// equal), or with *found false the slot to take for it: an empty one, else
// the one used longest ago.
uint8_t find_slot(const cslip_tx& tx, const uint8_t* h, uint16_t ihl, bool* found) {
  uint8_t pick = 0;
  for (uint8_t i = 0; i < cw::slots; ++i) {
    const cslip_slot& s = tx.slot[i];
    if (s.len != 0) {
      const uint16_t sihl = static_cast<uint16_t>(4 * (s.header[ip_wire::ver_ihl] & 0x0F));
      if (std::memcmp(&s.header[ip_wire::source], h + ip_wire::source, 8) == 0 &&
          std::memcmp(&s.header[sihl], h + ihl, 4) == 0) {
        *found = true;
        return i;
      }
    }
    // An empty slot counts as used at 0; stamps start at 1.
    const uint32_t age = s.len ? s.stamp : 0;
    const uint32_t best = tx.slot[pick].len ? tx.slot[pick].stamp : 0;
    if (age < best) pick = i;
  }
  *found = false;
  return pick;
}

// The compressed header of the datagram at h against its slot's last
// header o, written at out: its length, or 0 when it must go whole.
uint16_t compressed_header(const cslip_tx& tx, uint8_t slot, const uint8_t* h, uint16_t ihl, uint16_t hlen,
                           uint16_t len, uint8_t* out) {
  const cslip_slot& s = tx.slot[slot];
  const uint8_t* o = s.header.data();
  // What must stay: version, header length, type of service; fragment
  // field; TTL and protocol; the IP and TCP options and their lengths;
  // the TCP flags but PSH, and URG when it is set (the compressed header
  // carries both; URG cleared goes whole, as the special cases keep it).
  if (s.len != hlen || std::memcmp(o, h, 2) != 0 || std::memcmp(o + ip_wire::flags_offset, h + ip_wire::flags_offset, 4) != 0 ||
      std::memcmp(o + ip_wire::min_header, h + ip_wire::min_header, ihl - ip_wire::min_header) != 0 ||
      o[ihl + tcp_wire::hlen] != h[ihl + tcp_wire::hlen] ||
      ((o[ihl + tcp_wire::flags] ^ h[ihl + tcp_wire::flags]) & ~(th_psh | (h[ihl + tcp_wire::flags] & th_urg))) != 0 ||
      std::memcmp(o + ihl + tcp_wire::options, h + ihl + tcp_wire::options, hlen - ihl - tcp_wire::options) != 0)
    return 0;
  const uint8_t* th = h + ihl;
  const uint8_t* oth = o + ihl;
  uint8_t deltas[5 * 3];
  uint8_t* d = deltas;
  uint8_t changes = 0;
  if (th[tcp_wire::flags] & th_urg) {
    d = encode(d, get_be16(th + tcp_wire::up));
    changes |= cw::new_urg;
  } else if (get_be16(th + tcp_wire::up) != get_be16(oth + tcp_wire::up)) {
    return 0;
  }
  if (uint16_t w = static_cast<uint16_t>(get_be16(th + tcp_wire::wnd) - get_be16(oth + tcp_wire::wnd))) {
    d = encode(d, w);
    changes |= cw::new_wnd;
  }
  const uint32_t dack = get_be32(th + tcp_wire::ack) - get_be32(oth + tcp_wire::ack);
  if (dack > 0xFFFF) return 0;
  if (dack) {
    d = encode(d, static_cast<uint16_t>(dack));
    changes |= cw::new_ack;
  }
  const uint32_t dseq = get_be32(th + tcp_wire::seq) - get_be32(oth + tcp_wire::seq);
  if (dseq > 0xFFFF) return 0;
  if (dseq) {
    d = encode(d, static_cast<uint16_t>(dseq));
    changes |= cw::new_seq;
  }
  const uint16_t old_len = get_be16(o + ip_wire::length);
  const uint32_t old_data = old_len - uint32_t{s.len};
  switch (changes) {
    case 0:
      // Nothing moved: data after a bare acknowledgment (usual on an
      // interactive connection) is compressed; anything else is most
      // likely a copy sent again, which goes whole in case the peer lost
      // the first.
      if (len == old_len || old_data != 0) return 0;
      break;
    case cw::special_echo:
    case cw::special_data:
      // Real changes that read as a special case go whole.
      return 0;
    case cw::new_seq | cw::new_ack:
      if (dseq == dack && dseq == old_data) {
        changes = cw::special_echo;
        d = deltas;
      }
      break;
    case cw::new_seq:
      if (dseq == old_data) {
        changes = cw::special_data;
        d = deltas;
      }
      break;
    default:
      break;
  }
  const uint16_t did = static_cast<uint16_t>(get_be16(h + ip_wire::id) - get_be16(o + ip_wire::id));
  if (did != 1) {
    d = encode(d, did);
    changes |= cw::new_id;
  }
  if (th[tcp_wire::flags] & th_psh) changes |= cw::push;
  uint8_t* p = out;
  *p++ = static_cast<uint8_t>(cw::type_compressed | changes);
  if (slot != tx.last_slot) {
    *out |= cw::conn;
    *p++ = slot;
  }
  *p++ = th[tcp_wire::checksum];
  *p++ = th[tcp_wire::checksum + 1];
  std::memcpy(p, deltas, static_cast<std::size_t>(d - deltas));
  p += d - deltas;
  return static_cast<uint16_t>(p - out);
}

}  // namespace

cslip_sent cslip_compress(cslip_tx& tx, pktbuf** datagram) {
  uint8_t h[cw::max_header] = {};
  const uint16_t len = pktbuf_len(*datagram);
  const uint16_t n = peek(*datagram, h, sizeof h);
  uint16_t ihl = 0, hlen = 0;
  // Only whole TCP segments that acknowledge, with neither SYN, FIN nor
  // RST, and whose headers fit a slot.
  if (n < ip_wire::min_header || (h[ip_wire::ver_ihl] >> 4) != 4 || h[ip_wire::protocol] != tcp_protocol ||
      (get_be16(h + ip_wire::flags_offset) & 0x3FFF) != 0 || get_be16(h + ip_wire::length) != len ||
      !header_lengths(h, n, &ihl, &hlen))
    return cslip_sent::ip;
  const uint8_t flags = h[ihl + tcp_wire::flags];
  if ((flags & (th_syn | th_fin | th_rst)) || !(flags & th_ack)) return cslip_sent::ip;

  bool found = false;
  const uint8_t slot = find_slot(tx, h, ihl, &found);
  uint8_t c[cw::max_compressed] = {};
  const uint16_t clen = found ? compressed_header(tx, slot, h, ihl, hlen, len, c) : 0;
  cslip_slot& s = tx.slot[slot];
  if (clen) {
    if (!replace_front(datagram, hlen, c, clen)) {
      pktbuf_free_chain(*datagram);
      *datagram = nullptr;
      return cslip_sent::no_memory;
    }
  } else {
    uint8_t u[cw::max_header];
    std::memcpy(u, h, hlen);
    u[ip_wire::ver_ihl] = static_cast<uint8_t>(cw::type_uncompressed | (h[ip_wire::ver_ihl] & 0x0F));
    u[ip_wire::protocol] = slot;
    if (!replace_front(datagram, hlen, u, hlen)) {
      pktbuf_free_chain(*datagram);
      *datagram = nullptr;
      return cslip_sent::no_memory;
    }
  }
  std::memcpy(s.header.data(), h, hlen);
  s.len = hlen;
  s.stamp = ++tx.uses;
  tx.last_slot = slot;
  return clen ? cslip_sent::compressed : cslip_sent::uncompressed;
}

namespace {

cslip_got drop(cslip_rx& rx, pktbuf** frame, cslip_got why) {
  pktbuf_free_chain(*frame);
  *frame = nullptr;
  if (why == cslip_got::bad) rx.toss = 1;
  return why;
}

// The headers of the uncompressed frame restored in h (at least
// max_header bytes), their length in *hlen and the slot in *slot; false
// unless the frame is a sound one.
bool restore_uncompressed(const pktbuf* frame, uint8_t* h, uint16_t* hlen, uint8_t* slot) {
  const uint16_t len = pktbuf_len(frame);
  const uint16_t n = peek(frame, h, cw::max_header);
  uint16_t ihl = 0;
  if (!header_lengths(h, n, &ihl, hlen)) return false;
  *slot = h[ip_wire::protocol];
  if (*slot >= cw::slots) return false;
  h[ip_wire::ver_ihl] = static_cast<uint8_t>(0x40 | (h[ip_wire::ver_ihl] & 0x0F));
  h[ip_wire::protocol] = tcp_protocol;
  // The header as it was sent must be whole: its checksum holds again
  // and its length is the frame's, or the slot would start out wrong.
  return ip_word_sum(h, ihl / 2u) == 0xFFFF && get_be16(h + ip_wire::length) == len;
}

cslip_got take_uncompressed(cslip_rx& rx, pktbuf** frame) {
  uint8_t h[cw::max_header] = {};
  uint16_t hlen = 0;
  uint8_t slot = 0;
  if (!restore_uncompressed(*frame, h, &hlen, &slot)) return drop(rx, frame, cslip_got::bad);
  if (!replace_front(frame, hlen, h, hlen)) return drop(rx, frame, cslip_got::bad);
  cslip_slot& s = rx.slot[slot];
  std::memcpy(s.header.data(), h, hlen);
  s.len = hlen;
  rx.last_slot = slot;
  rx.toss = 0;
  return cslip_got::datagram;
}

cslip_got take_compressed(cslip_rx& rx, pktbuf** frame) {
  uint8_t c[cw::max_compressed] = {};
  const uint16_t len = pktbuf_len(*frame);
  const uint16_t n = peek(*frame, c, sizeof c);
  uint16_t at = 1;
  const uint8_t changes = c[0];
  uint8_t slot = rx.last_slot;
  if (changes & cw::conn) {
    if (n < 2 || c[1] >= cw::slots) return drop(rx, frame, cslip_got::bad);
    slot = c[1];
    at = 2;
    rx.toss = 0;
  } else if (rx.toss) {
    return drop(rx, frame, cslip_got::tossed);
  }
  if (slot >= cw::slots || rx.slot[slot].len == 0 || at + 2 > n) return drop(rx, frame, cslip_got::bad);
  cslip_slot& s = rx.slot[slot];
  uint8_t h[cw::max_header] = {};
  std::memcpy(h, s.header.data(), s.len);
  const uint16_t hlen = s.len;
  const uint16_t ihl = static_cast<uint16_t>(4 * (h[ip_wire::ver_ihl] & 0x0F));
  uint8_t* th = h + ihl;
  th[tcp_wire::checksum] = c[at];
  th[tcp_wire::checksum + 1] = c[at + 1];
  at = static_cast<uint16_t>(at + 2);
  if (changes & cw::push)
    th[tcp_wire::flags] |= th_psh;
  else
    th[tcp_wire::flags] &= static_cast<uint8_t>(~th_psh);
  const uint32_t last_data = get_be16(h + ip_wire::length) - uint32_t{hlen};
  uint32_t seq = get_be32(th + tcp_wire::seq);
  uint32_t ack = get_be32(th + tcp_wire::ack);
  uint16_t v = 0;
  switch (changes & cw::specials) {
    case cw::special_echo:
      seq += last_data;
      ack += last_data;
      break;
    case cw::special_data:
      seq += last_data;
      break;
    default:
      if (changes & cw::new_urg) {
        if (!decode(c, n, &at, &v)) return drop(rx, frame, cslip_got::bad);
        th[tcp_wire::flags] |= th_urg;
        put16(th + tcp_wire::up, v);
      } else {
        th[tcp_wire::flags] &= static_cast<uint8_t>(~th_urg);
      }
      if (changes & cw::new_wnd) {
        if (!decode(c, n, &at, &v)) return drop(rx, frame, cslip_got::bad);
        put16(th + tcp_wire::wnd, static_cast<uint16_t>(get_be16(th + tcp_wire::wnd) + v));
      }
      if (changes & cw::new_ack) {
        if (!decode(c, n, &at, &v)) return drop(rx, frame, cslip_got::bad);
        ack += v;
      }
      if (changes & cw::new_seq) {
        if (!decode(c, n, &at, &v)) return drop(rx, frame, cslip_got::bad);
        seq += v;
      }
      break;
  }
  put32(th + tcp_wire::seq, seq);
  put32(th + tcp_wire::ack, ack);
  uint16_t did = 1;
  if ((changes & cw::new_id) && !decode(c, n, &at, &did)) return drop(rx, frame, cslip_got::bad);
  put16(h + ip_wire::id, static_cast<uint16_t>(get_be16(h + ip_wire::id) + did));
  // The data is what follows the compressed header; with the saved
  // headers it must still fit a datagram's 16-bit length.
  const uint32_t total = uint32_t{hlen} + (len - uint32_t{at});
  if (total > 0xFFFF) return drop(rx, frame, cslip_got::bad);
  put16(h + ip_wire::length, static_cast<uint16_t>(total));
  set_ip_checksum(h, ihl);
  if (!replace_front(frame, at, h, hlen)) return drop(rx, frame, cslip_got::bad);
  std::memcpy(s.header.data(), h, hlen);
  rx.last_slot = slot;
  return cslip_got::datagram;
}

}  // namespace

bool cslip_segment_sound(const pktbuf* datagram) {
  uint8_t h[cw::max_header] = {};
  const uint16_t n = peek(datagram, h, cw::max_header);
  uint16_t ihl = 0, hlen = 0;
  if (!header_lengths(h, n, &ihl, &hlen)) return false;
  const uint16_t total = get_be16(h + ip_wire::length);
  if (total < hlen || pktbuf_len(datagram) < total) return false;
  // The IP header's words, with a right checksum, sum to 0xFFFF (zero in
  // ones' complement), so summing from the front of the chain gives the
  // TCP segment's sum with its pseudo header.
  const pseudo_header ph{.source = get_be32(h + ip_wire::source),
                         .dest = get_be32(h + ip_wire::dest),
                         .protocol = tcp_protocol,
                         .length = static_cast<uint16_t>(total - ihl)};
  return ip_word_sum(h, ihl / 2u) == 0xFFFF && ip_checksum(&ph, datagram, total) == 0;
}

bool cslip_is_uncompressed(const pktbuf* frame) {
  uint8_t first = 0;
  if (peek(frame, &first, 1) != 1 || (first & 0xF0) != cw::type_uncompressed) return false;
  uint8_t h[cw::max_header] = {};
  uint16_t hlen = 0;
  uint8_t slot = 0;
  return restore_uncompressed(frame, h, &hlen, &slot);
}

cslip_got cslip_decompress(cslip_rx& rx, pktbuf** frame) {
  uint8_t first = 0;
  if (peek(*frame, &first, 1) != 1) return drop(rx, frame, cslip_got::bad);
  if (first & cw::type_compressed) return take_compressed(rx, frame);
  return take_uncompressed(rx, frame);
}

}  // namespace tessary
