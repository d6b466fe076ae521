// TCP input: segment checks, the connection lookup with cloning listeners,
// the state machine, trimming to the window, held out-of-order segments,
// resets and ICMP errors.
#include "tcp/input.h"

#include "core/alloc.h"
#include "core/check.h"
#include "ip/ip.h"
#include "ip/protocols.h"
#include "ip/route.h"
#include "tcp/ack_batch.h"
#include "tcp/handshake.h"
#include "tcp/guard.h"
#include "tcp/output.h"
#include "tcp/rtt.h"
#include "tcp/tcb_check.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"
#include "wire/seq.h"

namespace tessary {

namespace {

uint8_t precedence(uint8_t tos) { return static_cast<uint8_t>(tos >> 5); }

uint32_t seq_length(const tcp_segment& seg) {
  return uint32_t{seg.length} + ((seg.header.flags & tcp_syn) ? 1 : 0) +
         ((seg.header.flags & tcp_fin) ? 1 : 0);
}

void drop(tcp_segment& seg) {
  pktbuf_free_chain(seg.data);
  seg.data = nullptr;
}

void reset(tcp_segment& seg) {
  drop(seg);
  tcp_reset_reply(seg.source, seg.dest, seg.tos, seg.length, seg.header);
}

void enter_time_wait(tcb* t) {
  tcp_set_state(t, tcps_time_wait);
  if (t->state == tcps_closed) return;
  timer_stop(&t->rtt_watch);
  rto_stop(t);
  t->retry_timer.start = tcp_time_wait_ticks;
  timer_start(&t->retry_timer);
}

// Takes the peer's SYN.
void tcp_take_syn(tcb* t, const tcp_segment& seg) {
  t->flags |= must_send;
  if (precedence(seg.tos) > precedence(t->tos)) t->tos = seg.tos;
  t->rcv_nxt = seg.header.seq + 1;
  t->irs = t->snd_wl1 = seg.header.seq;
  t->snd_wnd = seg.header.wnd;
  if (seg.header.mss) t->mss = seg.header.mss < tcp_mss_min ? tcp_mss_min : seg.header.mss;
  tcp_take_syn_options(t, seg.header);
  // A segment's length, header and data, is 16 bits: without a route to cap
  // it, the peer's MSS (or our own default) must still leave room for the
  // headers of the datagram.
  if (t->mss > tcp_mss_max) t->mss = tcp_mss_max;
  uint16_t mtu = route_mtu(t->conn.remote.address);
  if (mtu > 40) {
    uint16_t room = static_cast<uint16_t>(mtu - 40);
    if (room < t->mss) t->mss = room;
  }
  // The initial window (RFC 6928): ten segments, at most 14600 bytes but
  // never under two segments.
  uint32_t iw = 10u * t->mss;
  uint32_t cap = 2u * t->mss > 14600u ? 2u * t->mss : 14600u;
  if (iw > cap) iw = cap;
  t->cwind = static_cast<uint16_t>(iw < 65535u ? iw : 65535u);
}

// The outcome of one in-order segment.
enum class step { output, quiet, gone };

// In-order processing of one segment. The segment's data is consumed.
step process_in_order(tcb* t, tcp_segment& seg) {
  const tcp_header& h = seg.header;
  // RST: a passive, uncloned TCB listens again; any other closes.
  if (h.flags & tcp_rst) {
    drop(seg);
    if (t->state == tcps_syn_received && !(t->flags & (clone_on_syn | active_open))) {
      timer_stop(&t->retry_timer);
      rto_stop(t);
      timer_stop(&t->rtt_watch);
      tcb_free_held(t);
      if (!(t->flags & syn_acked) && t->snd_count) t->snd_count--;  // our SYN is void
      t->flags &= static_cast<uint8_t>(~retrying);
      tcp_set_state(t, tcps_listen);
      return t->state == tcps_closed ? step::gone : step::quiet;
    }
    tcb_force_close(t, close_reset);
    return step::gone;
  }
  if (precedence(seg.tos) != precedence(t->tos) || (h.flags & tcp_syn)) {
    reset(seg);
    return step::quiet;
  }
  if (!(h.flags & tcp_ack)) {
    drop(seg);
    return step::quiet;
  }
  // The acknowledgment, by state.
  switch (t->state) {
    case tcps_syn_received:  // our SYN acknowledged: the call is up
      if (!seq_in_range(h.ack, t->snd_una + 1, t->snd_nxt)) {
        reset(seg);
        return step::quiet;
      }
      tcp_ack_update(t, h, seg.length);
      tcp_set_state(t, tcps_established);
      if (t->state == tcps_closed) {
        drop(seg);
        return step::gone;
      }
      break;
    case tcps_established:
    case tcps_fin_wait_2:
    case tcps_close_wait:
      tcp_ack_update(t, h, seg.length);
      break;
    case tcps_fin_wait_1:  // our FIN acknowledged: wait for theirs
      tcp_ack_update(t, h, seg.length);
      if (t->snd_count == 0) tcp_set_state(t, tcps_fin_wait_2);
      break;
    case tcps_closing:  // our FIN acknowledged after theirs: wait out 2MSL
      tcp_ack_update(t, h, seg.length);
      if (t->snd_count == 0) enter_time_wait(t);
      break;
    case tcps_last_ack:  // our FIN acknowledged: done
      tcp_ack_update(t, h, seg.length);
      if (t->snd_count == 0) {
        drop(seg);
        tcb_force_close(t, close_normal);
        return step::gone;
      }
      break;
    case tcps_closed:
    case tcps_listen:
    case tcps_syn_sent:
    case tcps_time_wait:  // TIME_WAIT: nothing
      break;
  }
  if (t->state == tcps_closed) {
    drop(seg);
    return step::gone;
  }
  // The data.
  if (seg.length != 0) {
    switch (t->state) {
      case tcps_syn_received:
      case tcps_established:
      case tcps_fin_wait_1:
      case tcps_fin_wait_2: {
        uint16_t n = seg.length;
        if (n > t->rcv_wnd) n = t->rcv_wnd;  // trimmed already; never wrap
        pktbuf_trim(&seg.data, n);
        pktbuf_append(&t->rcv_queue, seg.data);
        seg.data = nullptr;
        t->rcv_count = static_cast<uint16_t>(t->rcv_count + n);
        t->rcv_nxt += n;
        t->rcv_wnd = static_cast<uint16_t>(t->rcv_wnd - n);
        t->flags |= must_send;
        break;
      }
      case tcps_closed:
      case tcps_listen:
      case tcps_syn_sent:
      case tcps_close_wait:
      case tcps_closing:
      case tcps_last_ack:
      case tcps_time_wait:
        break;
    }
  }
  drop(seg);
  if (t->on_recv && t->rcv_count != 0) {
    t->on_recv(t, t->rcv_count);
    if (t->state == tcps_closed) return step::gone;
  }
  // The FIN, by state.
  if (h.flags & tcp_fin) {
    t->flags |= must_send;
    switch (t->state) {
      case tcps_syn_received:
      case tcps_established:  // the peer is done sending
        t->rcv_nxt++;
        tcp_set_state(t, tcps_close_wait);
        break;
      case tcps_fin_wait_1:  // both closing at once
        t->rcv_nxt++;
        if (t->snd_count == 0)
          enter_time_wait(t);
        else
          tcp_set_state(t, tcps_closing);
        break;
      case tcps_fin_wait_2:  // the peer's FIN after ours was acknowledged
        t->rcv_nxt++;
        enter_time_wait(t);
        break;
      case tcps_time_wait:  // a repeated FIN: wait again
        timer_start(&t->retry_timer);
        break;
      case tcps_closed:
      case tcps_listen:
      case tcps_syn_sent:
      case tcps_close_wait:
      case tcps_closing:
      case tcps_last_ack:
        break;
    }
    if (t->state == tcps_closed) return step::gone;
  }
  return step::output;
}

// Finds the TCB for an arriving segment, cloning a listener for a SYN.
// None when the segment has been answered or dropped.
tcb* find_or_clone(tcp_segment& seg) {
  sockpair pair{{seg.dest, seg.header.dest_port}, {seg.source, seg.header.source_port}};
  if (tcb* t = tcb_find(pair)) return t;
  const uint8_t flags = seg.header.flags;
  if (!(flags & tcp_syn)) {
    reset(seg);
    return nullptr;
  }
  tcb* listener = tcb_find(sockpair{pair.local, {0, 0}});
  if (!listener || listener->state != tcps_listen) {  // a closed one waiting for deletion
    reset(seg);
    return nullptr;
  }
  // A listener answers only a plain SYN; settle the rest here, before a
  // clone is made or the listener is bound to the caller.
  if (flags & (tcp_rst | tcp_ack)) {
    if (flags & tcp_rst)
      drop(seg);
    else
      reset(seg);
    return nullptr;
  }
  tcb* t = listener;
  if (listener->flags & clone_on_syn) {
    // A listener with its fill of half-open calls lets the SYN go
    // unanswered; a new call is made at low priority.
    if (!tcp_guard_half_open(listener)) {
      drop(seg);
      return nullptr;
    }
    t = static_cast<tcb*>(malloc_low(sizeof(tcb)));
    if (!t) {
      reset(seg);
      return nullptr;
    }
    *t = *listener;
    t->prev = t->next = nullptr;
    t->retry_timer.next = t->retry_timer.prev = nullptr;
    t->retry_timer.state = timer_stopped;
    t->retry_timer.arg = t;
    t->rto = rto_timer{};
    t->rtt_watch.next = t->rtt_watch.prev = nullptr;
    t->rtt_watch.state = timer_stopped;
    t->rcv_queue = t->snd_queue = nullptr;
    t->rcv_count = t->snd_count = 0;
    t->held_segments = nullptr;
    t->backoff = 0;  // a kicked listener does not hand its count on
    t->flags &= static_cast<uint8_t>(~retrying);
    tcp_guard_init(t);
  } else {
    tcb_unlink(listener);
  }
  t->conn.remote = pair.remote;
  tcb_link(t);
  return t;
}

}  // namespace

bool tcp_in_window(const tcb* t, tcp_seq x) {
  return seq_in_range(x, t->rcv_nxt, t->rcv_nxt + t->rcv_wnd - 1);
}

int tcp_trim_segment(tcb* t, tcp_segment& seg) {
  tcp_header& h = seg.header;
  uint32_t len = seq_length(seg);
  bool ok;
  if (t->rcv_wnd == 0)
    ok = h.seq == t->rcv_nxt && len == 0;
  else
    ok = tcp_in_window(t, h.seq) ||
         (len != 0 && (tcp_in_window(t, h.seq + len - 1) || seq_in_range(t->rcv_nxt, h.seq, h.seq + len - 1)));
  if (!ok) {
    // Its bytes fell outside the window as much as a trimmed part does.
    t->dup_rcvd += seg.length;
    drop(seg);
    return -1;
  }
  // Drop what was received before.
  int32_t dup = seq_diff(t->rcv_nxt, h.seq);
  if (dup > 0) {
    t->dup_rcvd += static_cast<uint32_t>(dup);
    if (h.flags & tcp_syn) {
      h.flags &= static_cast<uint8_t>(~tcp_syn);
      h.seq++;
      dup--;
    }
    if (dup > 0) {
      uint16_t n = dup > seg.length ? seg.length : static_cast<uint16_t>(dup);
      pktbuf_pull(&seg.data, nullptr, n);
      h.seq += n;
      seg.length = static_cast<uint16_t>(seg.length - n);
      if (dup > n) h.flags &= static_cast<uint8_t>(~tcp_fin);  // the FIN came before
    }
  }
  // Cut what lies beyond the window.
  int32_t excess = seq_diff(h.seq + seg.length, t->rcv_nxt + t->rcv_wnd);
  if (excess > 0) {
    t->dup_rcvd += static_cast<uint32_t>(excess);
    uint16_t keep = excess >= seg.length ? 0 : static_cast<uint16_t>(seg.length - excess);
    pktbuf* cut = keep ? pktbuf_copy(seg.data, keep) : nullptr;
    pktbuf_free_chain(seg.data);
    seg.data = cut;
    if (keep && !cut) {  // no memory for the copy
      seg.length = 0;
      return -1;
    }
    seg.length = keep;
    h.flags &= static_cast<uint8_t>(~tcp_fin);
  }
  return 0;
}

void tcp_reset_reply(ipaddr source, ipaddr dest, uint8_t tos, uint16_t length,
                     const tcp_header& header) {
  if (header.flags & tcp_rst) return;
  tcp_layer.counters.reset_out++;
  tcp_header r{};
  r.source_port = header.dest_port;
  r.dest_port = header.source_port;
  if (header.flags & tcp_ack) {
    r.seq = header.ack;
    r.ack = tcp_seq{0};
    r.flags = tcp_rst;
  } else {
    r.flags = tcp_rst | tcp_ack;
    r.seq = tcp_seq{0};
    r.ack = header.seq + length + ((header.flags & tcp_syn) ? 1 : 0) + ((header.flags & tcp_fin) ? 1 : 0);
  }
  pseudo_header ph{dest, source, ip_proto_tcp, tcp_wire::min_length};
  pktbuf* seg = tcp_header_put(r, nullptr, ph);
  if (!seg) return;
  tcp_transmit(dest, source, tos, seg, tcp_wire::min_length);
}

namespace {

// *reached is the TCB the segment was for, when there was one.
void accept_segment(pktbuf* chain, uint8_t protocol, ipaddr source, ipaddr dest, uint8_t tos,
                    uint16_t length, int broadcast, tcb** reached) {
  if (!chain) return;
  if (broadcast) {
    tcp_layer.counters.bdcsts++;
    pktbuf_free_chain(chain);
    return;
  }
  pseudo_header ph{source, dest, protocol, length};
  if (pktbuf_len(chain) < length || ip_checksum(&ph, chain, length) != 0) {
    tcp_layer.counters.chksum_err++;
    pktbuf_free_chain(chain);
    return;
  }
  tcp_segment seg{};
  seg.source = source;
  seg.dest = dest;
  seg.tos = tos;
  int hlen = tcp_header_get(seg.header, &chain);
  if (hlen < 0 || hlen > length) {
    tcp_layer.counters.runt++;
    pktbuf_free_chain(chain);
    return;
  }
  seg.length = static_cast<uint16_t>(length - hlen);
  uint16_t have = pktbuf_len(chain);
  if (have > seg.length)
    pktbuf_trim(&chain, seg.length);
  else
    seg.length = have;
  seg.data = chain;

  tcb* t = find_or_clone(seg);
  if (!t) return;
  if (tcp_time_wait_reopens(t, seg.header)) {
    // The old connection is over: its wait ends and the listener takes
    // the call now, not when the wait runs out. A user who keeps the old
    // TCB after it closes keeps the pair, and the call is refused.
    tcb_force_close(t, close_normal);
    if (!t->deleted) {
      reset(seg);
      return;
    }
    t = find_or_clone(seg);
    if (!t) return;
  }
  *reached = t;
  const tcp_header& h = seg.header;
  const bool synchronized = t->state >= tcps_syn_received;

  switch (t->state) {
    case tcps_closed:
      reset(seg);
      return;
    case tcps_listen:  // a call: answer with our SYN
      if (h.flags & tcp_rst) {
        drop(seg);
        return;
      }
      if (h.flags & tcp_ack) {
        reset(seg);
        return;
      }
      if (!(h.flags & tcp_syn)) {
        drop(seg);
        return;
      }
      tcp_layer.counters.conin++;
      tcp_take_syn(t, seg);
      tcp_prep_syn(t);
      tcp_set_state(t, tcps_syn_received);
      if (t->state == tcps_closed) {
        drop(seg);
        return;
      }
      // Our SYN goes out now: a SYN that also carries data or a FIN has no
      // ACK, so its in-order processing below ends without output, and
      // the call would otherwise never be answered nor timed.
      tcp_emit(t);
      if (seg.length == 0 && !(h.flags & tcp_fin)) {
        drop(seg);
        return;
      }
      break;
    case tcps_syn_sent:  // waiting for the peer's SYN
      if ((h.flags & tcp_ack) && !seq_in_range(h.ack, t->iss + 1, t->snd_nxt)) {
        reset(seg);
        return;
      }
      if (h.flags & tcp_rst) {
        drop(seg);
        if (h.flags & tcp_ack) tcb_force_close(t, close_reset);
        return;
      }
      if ((h.flags & tcp_ack) && precedence(tos) != precedence(t->tos)) {
        reset(seg);
        return;
      }
      if (!(h.flags & tcp_syn)) {
        drop(seg);
        return;
      }
      tcp_take_syn(t, seg);
      if (h.flags & tcp_ack) {
        tcp_ack_update(t, h, seg.length);
        tcp_set_state(t, tcps_established);
      } else {
        tcp_set_state(t, tcps_syn_received);
      }
      if (t->state == tcps_closed) {
        drop(seg);
        return;
      }
      if (seg.length == 0 && !(h.flags & tcp_fin)) {
        drop(seg);
        tcp_emit(t);
        return;
      }
      break;
    case tcps_syn_received:  // the caller's SYN again: our answer was lost
      if (tcp_syn_repeated(t, seg.header)) {
        drop(seg);
        return;
      }
      break;
    case tcps_established:
    case tcps_fin_wait_1:
    case tcps_fin_wait_2:
    case tcps_close_wait:
    case tcps_closing:
    case tcps_last_ack:
    case tcps_time_wait:
      break;
  }

  // Resets, SYNs and acknowledgments a blind attacker could have sent.
  if (synchronized && !tcp_guard_segment(t, seg)) return;
  // Acceptability against the receive window.
  const tcp_seq arrived_seq = h.seq;
  if (tcp_trim_segment(t, seg) < 0) {
    if (h.flags & tcp_rst) return;
    t->flags |= must_send;
    tcp_emit(t);
    return;
  }
  tcp_ts_take(t, h, arrived_seq);
  // Out of order: hold it and acknowledge what we have.
  if (h.seq != t->rcv_nxt && (seg.length != 0 || (h.flags & (tcp_syn | tcp_fin)))) {
    tcp_hold_segment(t, seg);
    t->flags |= must_send;
    tcp_emit(t);
    return;
  }
  // Only in-order data: its acknowledgment may wait for the batch's end.
  bool data_only = seg.length != 0 && !t->held_segments && !(h.flags & (tcp_syn | tcp_fin | tcp_rst | tcp_urg));
  step s = process_in_order(t, seg);
  // Held segments that the new data has reached.
  while (s == step::output && t->held_segments && seq_after_eq(t->rcv_nxt, t->held_segments->header.seq)) {
    held_segment* hs = t->held_segments;
    t->held_segments = hs->next;
    seg.tos = hs->tos;
    seg.header = hs->header;
    seg.data = hs->data;
    seg.length = hs->length;
    free(hs);
    if (tcp_trim_segment(t, seg) < 0) continue;
    s = process_in_order(t, seg);
  }
  if (s != step::output) return;
  // Data to send goes now and carries the acknowledgment held.
  if (data_only && tcp_ack_batch_holds(t)) t->flags &= static_cast<uint8_t>(~must_send);
  tcp_emit(t);
}

}  // namespace

void tcp_accept(pktbuf* chain, uint8_t protocol, ipaddr source, ipaddr dest, uint8_t tos,
                uint16_t length, int broadcast) {
  tcb_pass pass;
  tcb* reached = nullptr;
  accept_segment(chain, protocol, source, dest, tos, length, broadcast, &reached);
  // Whatever the segment was, the TCB it reached is sound once it has
  // been taken (unless it is gone).
  if (reached && !reached->deleted) TESSARY_CHECK(tcb_check(reached));
}

void tcp_icmp_error(ipaddr source, ipaddr dest, uint8_t type, uint8_t code, const pktbuf* chain) {
  // Only the ports and the sequence number of the quoted header matter; read
  // them without consuming the caller's chain.
  uint8_t quoted[8];
  uint16_t n = 0;
  for (const pktbuf* bp = chain; bp && n < sizeof quoted; bp = bp->next)
    for (uint16_t i = 0; i < bp->cnt && n < sizeof quoted; i++) quoted[n++] = bp->data[i];
  if (n < sizeof quoted) return;
  tcb_pass pass;
  sockpair pair{{source, get_be16(quoted + tcp_wire::source_port)}, {dest, get_be16(quoted + tcp_wire::dest_port)}};
  tcb* t = tcb_find(pair);
  if (!t) return;
  if (!seq_in_range(tcp_seq{get_be32(quoted + tcp_wire::seq)}, t->snd_una, t->snd_nxt)) return;
  switch (type) {
    case 3:
    case 11:
      t->icmp_type = type;
      t->icmp_code = code;
      if (t->state == tcps_syn_sent || t->state == tcps_syn_received) tcb_force_close(t, close_icmp);
      break;
    case 4: {
      uint16_t half = static_cast<uint16_t>(t->cwind / 2);
      t->cwind = half > t->mss ? half : t->mss;
      break;
    }
    default:
      break;
  }
}

void tcp_register() { ip_register_protocol(ip_proto_tcp, tcp_accept, tcp_icmp_error); }

}  // namespace tessary
