// SLIP framing (END C0h, ESC DBh, ESC_END DCh, ESC_ESC DDh) and the
// interface operations.
#include "link/slip.h"

#include "ip/ip.h"
#include "link/serial.h"

namespace tessary {

slip_port* iface_list = nullptr;
slip_state slip_states[1];

namespace {

void to_ip(slip_port*, pktbuf* datagram) { ip_accept(datagram, 0); }

void rx_drop(slip_state& s) {
  pktbuf_free_chain(s.rx_chain);
  s.rx_chain = s.rx_tail = nullptr;
  s.rx_pos = nullptr;
  s.rx_count = 0;
}

}  // namespace

void slip_attach(uint16_t dev) {
  slip_state_clear(dev);
  slip_states[dev].slip_upcall = to_ip;
}

void slip_state_clear(uint16_t dev) {
  slip_state& s = slip_states[dev];
  while (pktbuf* f = pktbuf_dequeue(&s.send_queue)) pktbuf_free_chain(f);
  pktbuf_free_chain(s.on_line);
  rx_drop(s);
  s = slip_state{};
}

int slip_send(pktbuf* datagram, slip_port* iface, ipaddr, uint8_t, uint8_t, uint8_t, uint8_t) {
  if (!iface) {
    pktbuf_free_chain(datagram);
    return -1;
  }
  return iface->output(iface, datagram);
}

int slip_output(slip_port* iface, pktbuf* datagram) { return slip_enqueue(iface->dev, datagram); }

int slip_enqueue(uint16_t dev, pktbuf* datagram) {
  pktbuf* frame = slip_wrap(datagram);
  if (!frame) return -1;
  slip_state& s = slip_states[dev];
  pktbuf_enqueue(&s.send_queue, frame);
  if (!s.on_line) slip_tx_next(dev);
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
  pktbuf* out = frame;
  auto put = [&out](uint8_t c) {
    if (out->cnt == out->size) out = out->next;
    out->data[out->cnt++] = c;
  };
  put(slip_end);
  for (const pktbuf* bp = datagram; bp; bp = bp->next)
    for (uint16_t i = 0; i < bp->cnt; ++i) {
      uint8_t c = bp->data[i];
      if (c == slip_end) {
        put(slip_esc);
        put(slip_esc_end);
      } else if (c == slip_esc) {
        put(slip_esc);
        put(slip_esc_esc);
      } else {
        put(c);
      }
    }
  put(slip_end);
  pktbuf_free_chain(datagram);
  return frame;
}

void slip_tx_next(uint16_t dev) {
  slip_state& s = slip_states[dev];
  if (s.on_line) {
    pktbuf_free_chain(s.on_line);
    s.on_line = nullptr;
  }
  if (pktbuf* frame = pktbuf_dequeue(&s.send_queue)) {
    s.on_line = frame;
    for (const pktbuf* bp = frame; bp; bp = bp->next) serial_send(dev, bp->data, bp->cnt);
  }
}

pktbuf* slip_rx_byte(uint16_t dev, uint8_t c) {
  slip_state& s = slip_states[dev];
  if (c == slip_end) {
    pktbuf* d = s.rx_chain;
    s.rx_chain = s.rx_tail = nullptr;
    s.rx_pos = nullptr;
    s.rx_count = 0;
    s.discarding = 0;
    return d;
  }
  if (c == slip_esc) {
    s.escaped = 1;
    return nullptr;
  }
  if (s.escaped) {
    s.escaped = 0;
    if (c == slip_esc_end)
      c = slip_end;
    else if (c == slip_esc_esc)
      c = slip_esc;
  }
  if (s.discarding) return nullptr;
  if (s.rx_count >= slip_max_frame) {
    // Longer than any IP datagram: its length would not fit the 16-bit
    // counts above. Dropped up to the next END.
    ++s.oversize;
    rx_drop(s);
    s.discarding = 1;
    return nullptr;
  }
  if (!s.rx_chain) {
    pktbuf* bp = pktbuf_alloc(slip_seg_size);
    if (!bp) return nullptr;
    s.rx_chain = s.rx_tail = bp;
    s.rx_pos = bp->data;
    s.rx_count = 0;
  } else if (s.rx_tail->cnt == slip_seg_size) {
    pktbuf* bp = pktbuf_alloc(slip_seg_size);
    if (!bp) {
      rx_drop(s);
      return nullptr;
    }
    s.rx_tail->next = bp;
    s.rx_tail = bp;
    s.rx_pos = bp->data;
  }
  *s.rx_pos++ = c;
  ++s.rx_tail->cnt;
  ++s.rx_count;
  return nullptr;
}

void slip_recv(slip_port* iface) {
  uint16_t dev = iface->dev;
  uint8_t c;
  while (serial_recv(dev, &c, 1) == 1)
    if (pktbuf* d = slip_rx_byte(dev, c)) slip_states[dev].slip_upcall(iface, d);
  slip_tx_next(dev);
}

bool slip_tx_pending() {
  for (const auto& s : slip_states)
    if (s.send_queue) return true;
  return false;
}

}  // namespace tessary
