// SLIP framing (END C0h, ESC DBh, ESC_END DCh, ESC_ESC DDh) and the
// interface operations.
#include "link/slip.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/alloc.h"
#include "core/core_state.h"
#include "link/serial.h"
#include "link/slip_line.h"

namespace tessary {

namespace {

void rx_drop(slip_state& s) {
  pktbuf_free_chain(s.rx_chain);
  s.rx_chain = s.rx_tail = nullptr;
  s.rx_pos = nullptr;
  s.rx_count = 0;
}

// The first END or ESC in [p, stop), or stop.
const uint8_t* next_special(const uint8_t* p, const uint8_t* stop) {
  const std::size_t n = static_cast<std::size_t>(stop - p);
  const void* e = std::memchr(p, slip_end, n);
  const uint8_t* limit = e ? static_cast<const uint8_t*>(e) : stop;
  const void* x = std::memchr(p, slip_esc, static_cast<std::size_t>(limit - p));
  return x ? static_cast<const uint8_t*>(x) : limit;
}

// The byte after an ESC: ESC_END is END, ESC_ESC is ESC, any other byte
// stands for itself.
uint8_t unescape(slip_state& s, uint8_t c) {
  s.escaped = 0;
  if (c == slip_esc_end) return slip_end;
  if (c == slip_esc_esc) return slip_esc;
  return c;
}

// The frame collected so far, or none; receiving starts afresh. A frame
// much smaller than its buffer (an acknowledgment in an MTU-sized one) is
// moved into a buffer of its own size, so that what TCP holds costs what
// it carries.
pktbuf* rx_end(slip_state& s) {
  pktbuf* d = s.rx_chain;
  s.rx_chain = s.rx_tail = nullptr;
  s.rx_pos = nullptr;
  s.rx_count = 0;
  s.discarding = 0;
  if (d && !d->next && d->cnt < d->size / 2) {
    if (pktbuf* small = pktbuf_copy(d, d->cnt)) {
      pktbuf_free(d);
      d = small;
    }
  }
  return d;
}

// Appends a run of frame bytes (unescaped, no END among them). A frame
// that would pass the largest datagram is dropped and counted, and the rest of
// it skipped up to its END. With no memory for a first segment the run is
// dropped and the next byte tries again; with none to extend the frame the
// frame is lost.
void rx_append(slip_state& s, const uint8_t* p, std::size_t n) {
  if (s.discarding || n == 0) return;
  if (s.rx_count + n > slip_max_frame) {
    ++s.oversize;
    ++s.lost;
    rx_drop(s);
    s.discarding = 1;
    return;
  }
  const uint16_t seg = s.rx_seg ? s.rx_seg : slip_seg_size;
  while (n > 0) {
    if (!s.rx_chain) {
      pktbuf* bp = pktbuf_alloc(seg);
      if (!bp) {
        ++s.lost;
        return;
      }
      s.rx_chain = s.rx_tail = bp;
      s.rx_pos = bp->data;
      s.rx_count = 0;
    } else if (s.rx_tail->cnt == seg) {
      pktbuf* bp = pktbuf_alloc(seg);
      if (!bp) {
        ++s.lost;
        rx_drop(s);
        return;
      }
      s.rx_tail->next = bp;
      s.rx_tail = bp;
      s.rx_pos = bp->data;
    }
    std::size_t k = std::min<std::size_t>(n, seg - s.rx_tail->cnt);
    std::memcpy(s.rx_pos, p, k);
    s.rx_pos += k;
    s.rx_tail->cnt = static_cast<uint16_t>(s.rx_tail->cnt + k);
    s.rx_count += static_cast<uint32_t>(k);
    p += k;
    n -= k;
  }
}

}  // namespace

int slip_attach(slip_port* iface, uint16_t mtu, slip_receive upcall) {
  auto* line = static_cast<slip_line*>(calloc(1, sizeof(slip_line)));
  if (!line) return -1;
  line->framing.slip_upcall = line_receive;
  line->framing.rx_seg = mtu;
  line->deliver = upcall;
  iface->line = line;
  line_set_mode(iface, line_mode::slip);
  return 0;
}

void slip_detach(slip_port* iface) {
  if (!iface->line) return;
  slip_state_clear(iface->line->framing);
  free(iface->line);
  iface->line = nullptr;
}

void slip_state_clear(slip_state& s) {
  while (pktbuf* f = pktbuf_dequeue(&s.send_queue)) pktbuf_free_chain(f);
  rx_drop(s);
  s = slip_state{};
}

void slip_rx_restart(slip_state& s) {
  if (s.rx_chain || s.discarding) ++s.lost;
  rx_drop(s);
  s.escaped = 0;
  s.discarding = 0;
}

int slip_send(pktbuf* datagram, slip_port* iface, ipaddr, uint8_t, uint8_t, uint8_t, uint8_t) {
  if (!iface) {
    pktbuf_free_chain(datagram);
    return -1;
  }
  return iface->output(iface, datagram);
}

int slip_output(slip_port* iface, pktbuf* datagram) { return slip_enqueue(iface, datagram); }

int slip_enqueue(slip_port* iface, pktbuf* datagram) {
  if (iface->line && !(datagram = line_outgoing(*iface->line, datagram))) return -1;
  pktbuf* frame = slip_wrap(datagram);
  if (!frame) return -1;
  slip_state& s = iface->line->framing;
  pktbuf_enqueue(&s.send_queue, frame);
  if (!s.on_line) slip_tx_next(iface);
  return 0;
}

pktbuf* slip_wrap(pktbuf* datagram) {
  // Room for every byte doubled and the two ENDs, in one segment when that
  // fits a segment's 16-bit size. Otherwise the frame's exact size is
  // counted, every byte of it (pktbuf_len stops at 65535), and cut into as
  // many segments as it takes.
  std::size_t need = 2 * std::size_t{pktbuf_len(datagram)} + 2;
  const std::size_t max = pktbuf_max_size();
  if (need > max) {
    need = 2;
    for (const pktbuf* bp = datagram; bp; bp = bp->next)
      for (uint16_t i = 0; i < bp->cnt; ++i)
        need += (bp->data[i] == slip_end || bp->data[i] == slip_esc) ? 2 : 1;
  }
  pktbuf* frame = nullptr;
  pktbuf* tail = nullptr;
  for (std::size_t left = need; left > 0;) {
    std::size_t size = left < max ? left : max;
    pktbuf* bp = pktbuf_alloc(size);
    if (!bp) {
      pktbuf_free_chain(frame);
      pktbuf_free_chain(datagram);
      return nullptr;
    }
    if (tail)
      tail->next = bp;
    else
      frame = bp;
    tail = bp;
    left -= size;
  }
  // The bytes between two that need escaping go over as one run.
  pktbuf* out = frame;
  auto put = [&out](const uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (out->cnt == out->size) out = out->next;
      std::size_t k = std::min<std::size_t>(n, out->size - out->cnt);
      std::memcpy(out->data + out->cnt, p, k);
      out->cnt = static_cast<uint16_t>(out->cnt + k);
      p += k;
      n -= k;
    }
  };
  static constexpr uint8_t end_byte[1] = {slip_end};
  static constexpr uint8_t esc_end[2] = {slip_esc, slip_esc_end};
  static constexpr uint8_t esc_esc[2] = {slip_esc, slip_esc_esc};
  put(end_byte, 1);
  for (const pktbuf* bp = datagram; bp; bp = bp->next) {
    const uint8_t* p = bp->data;
    const uint8_t* const stop = bp->data + bp->cnt;
    while (p < stop) {
      const uint8_t* q = next_special(p, stop);
      put(p, static_cast<std::size_t>(q - p));
      if (q == stop) break;
      put(*q == slip_end ? esc_end : esc_esc, 2);
      p = q + 1;
    }
  }
  put(end_byte, 1);
  pktbuf_free_chain(datagram);
  return frame;
}

void slip_tx_next(slip_port* iface) {
  slip_state& s = iface->line->framing;
  s.on_line = 0;
  while (pktbuf* frame = pktbuf_dequeue(&s.send_queue)) {
    for (const pktbuf* bp = frame; bp; bp = bp->next) serial_send(iface->line->serial, bp->data, bp->cnt);
    pktbuf_free_chain(frame);
    s.on_line = 1;
  }
}

pktbuf* slip_rx_byte(slip_state& s, uint8_t c) {
  if (c == slip_end) return rx_end(s);
  if (c == slip_esc) {
    s.escaped = 1;
    return nullptr;
  }
  if (s.escaped) c = unescape(s, c);
  rx_append(s, &c, 1);
  return nullptr;
}

void slip_rx_run(slip_state& s, const uint8_t* bytes, std::size_t n, slip_port* iface) {
  const uint8_t* p = bytes;
  const uint8_t* const stop = bytes + n;
  while (p < stop) {
    uint8_t c = *p;
    if (c == slip_end) {
      ++p;
      if (pktbuf* d = rx_end(s)) s.slip_upcall(iface, d);
      continue;
    }
    if (c == slip_esc) {
      ++p;
      s.escaped = 1;
      continue;
    }
    if (s.escaped) {
      ++p;
      c = unescape(s, c);
      rx_append(s, &c, 1);
      continue;
    }
    const uint8_t* q = next_special(p, stop);
    rx_append(s, p, static_cast<std::size_t>(q - p));
    p = q;
  }
}

void slip_recv(slip_port* iface) {
  slip_line& line = *iface->line;
  // Decoded where the bytes lie in the port's read buffer. The device is
  // read again only while its reads come back full, so a quiet line costs
  // no read that finds nothing.
  for (int reads = 0; reads < slip_reads_per_poll; ++reads) {
    bool drained = true;
    std::span<const uint8_t> run = serial_peek(line.serial, &drained);
    if (run.empty()) break;
    serial_take(line.serial, run.size());
    slip_rx_run(line.framing, run.data(), run.size(), iface);
    if (drained) break;
  }
  slip_tx_next(iface);
  serial_flush(line.serial);
}

bool slip_tx_pending() {
  for (const slip_port* iface = core_layer.iface_list; iface; iface = iface->next)
    if (iface->line->framing.send_queue || serial_unflushed(iface->line->serial)) return true;
  return false;
}

}  // namespace tessary
