// Holding out-of-order segments.
#include "tcp/held.h"

#include "core/alloc.h"
#include "tcp/sack.h"
#include "wire/seq.h"

namespace tessary {

namespace {

constexpr uint32_t round_unit(std::size_t n) {
  return static_cast<uint32_t>((n + mem_unit - 1) / mem_unit * mem_unit + mem_unit);
}

// Sequence space of a held segment: its data and a FIN.
uint32_t span(const held_segment* h) { return uint32_t{h->length} + ((h->header.flags & tcp_fin) ? 1u : 0u); }

void free_held(held_segment* h) {
  pktbuf_free_chain(h->data);
  free(h);
}

void drop(tcp_segment& seg) {
  pktbuf_free_chain(seg.data);
  seg.data = nullptr;
  seg.length = 0;
}

}  // namespace

uint32_t held_charge(uint16_t length) {
  return round_unit(sizeof(held_segment)) + (length ? round_unit(sizeof(pktbuf) + length) : 0);
}

uint32_t held_limit(uint16_t window) { return held_charge(window) + window; }

uint32_t tcb_held_charge(const tcb* t) {
  uint32_t n = 0;
  for (const held_segment* h = t->held_segments; h; h = h->next) n += held_charge(h->length);
  return n;
}

void tcp_hold_segment(tcb* t, tcp_segment& seg) {
  tcp_header& sh = seg.header;
  // Trim against what is held already; the list is in ascending order and
  // its segments do not overlap.
  held_segment** link = &t->held_segments;
  while (held_segment* h = *link) {
    tcp_seq s = sh.seq, e = sh.seq + seg.length + ((sh.flags & tcp_fin) ? 1u : 0u);
    tcp_seq hs = h->header.seq, he = hs + span(h);
    if (!seq_before(hs, e)) break;  // this one and the rest lie beyond
    if (!seq_after(he, s)) {        // wholly before
      link = &h->next;
      continue;
    }
    if (!seq_before(s, hs) && !seq_after(e, he)) {  // all of it held already
      drop(seg);
      return;
    }
    if (seq_before(s, hs) && !seq_before(e, he)) {  // it covers the held one
      *link = h->next;
      free_held(h);
      continue;
    }
    if (seq_before(s, hs)) {  // its end overlaps the held one: keep the front
      uint16_t keep = static_cast<uint16_t>(hs - s);
      pktbuf_trim(&seg.data, keep);  // none left when keep is 0
      seg.length = keep;
      sh.flags &= static_cast<uint8_t>(~tcp_fin);
      break;
    }
    // Its front overlaps the held one: drop the front.
    uint16_t cut = static_cast<uint16_t>(he - s);
    if (cut > seg.length) cut = seg.length;
    pktbuf_pull(&seg.data, nullptr, cut);
    sh.seq += cut;
    seg.length = static_cast<uint16_t>(seg.length - cut);
    link = &h->next;
  }
  if (seg.length == 0 && !(sh.flags & tcp_fin)) {
    drop(seg);
    return;
  }
  // The window counts data only: the segment lies within it and what is
  // held does not overlap, so whatever the window admits is held and data
  // once reported in a SACK block stays. The records and buffers are kept
  // within held_limit: a peer's tiny segments, each costing a record, give
  // way beyond it. Held segments beyond this one give way first (the
  // lowest are the next to be delivered); if it still does not fit it is
  // not kept.
  uint32_t need = held_charge(seg.length);
  for (;;) {
    uint32_t have = tcb_held_charge(t);
    if (have + need <= held_limit(t->rcv_wnd)) break;
    held_segment** last = &t->held_segments;
    while (*last && (*last)->next) last = &(*last)->next;
    if (!*last || !seq_after((*last)->header.seq, sh.seq)) {
      drop(seg);
      return;
    }
    free_held(*last);
    *last = nullptr;
  }
  // Kept in a buffer of its own size: the link's buffer is the MTU's.
  pktbuf* data = nullptr;
  if (seg.length) {
    data = pktbuf_copy(seg.data, seg.length);
    if (!data) {
      drop(seg);
      return;
    }
  }
  pktbuf_free_chain(seg.data);
  seg.data = nullptr;
  auto* hs = static_cast<held_segment*>(malloc(sizeof(held_segment)));
  if (!hs) {
    pktbuf_free_chain(data);
    return;
  }
  hs->next = nullptr;
  hs->tos = seg.tos;
  hs->header = sh;
  hs->data = data;
  hs->length = seg.length;
  held_segment** at = &t->held_segments;
  while (*at && seq_before((*at)->header.seq, sh.seq)) at = &(*at)->next;
  hs->next = *at;
  *at = hs;
  sack_note_arrival(t, sh.seq);
}

}  // namespace tessary
