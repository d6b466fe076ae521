// TCP output, acknowledgment processing, retransmission and round-trip
// estimation.
#include "tcp/output.h"

#include "ip/ip.h"
#include "tcp/iss.h"
#include "tcp/seq.h"

namespace tessary {

tcp_transmit_hook tcp_output_hook = nullptr;

int tcp_transmit(ipaddr source, ipaddr dest, uint8_t tos, pktbuf* segment, uint16_t length) {
  if (tcp_output_hook) return tcp_output_hook(source, dest, tos, segment, length);
  return ip_transmit(source, dest, ip_proto_tcp, tos, 0, segment, length, 0, 0);
}

namespace {

// The FIN is counted in snd_count from tcp_close on.
bool fin_counted(uint8_t state) {
  return state == tcps_fin_wait_1 || state == tcps_fin_wait_2 || state == tcps_closing ||
         state == tcps_last_ack || state == tcps_time_wait;
}

}  // namespace

uint16_t tcp_rto_ticks(const tcb* t) {
  // Wide arithmetic: srtt may be set by hand to any 32-bit value, and a
  // wrapped sum would give a tiny timeout.
  uint64_t factor = t->backoff < 3 ? t->backoff + 1u : 3u;
  uint64_t rto = ((2 * uint64_t{t->mean_dev} + t->srtt + ms_per_tick) * factor) / ms_per_tick;
  if (rto > 65535) rto = 65535;
  // A timer of one tick expires at the next clock tick, which may come at
  // once: with a round trip under a tick (an unpaced line) and a peer that
  // holds its acknowledgments a few milliseconds, segments would be sent
  // again before their acknowledgment could arrive and the congestion
  // window would keep falling back to one segment. Two ticks wait at
  // least one whole tick.
  if (rto < 2) rto = 2;
  return static_cast<uint16_t>(rto);
}

void tcp_rtt_sample(tcb* t, uint32_t rtt) {
  uint32_t err = rtt > t->srtt ? rtt - t->srtt : t->srtt - rtt;
  t->srtt = static_cast<uint32_t>((7 * uint64_t{t->srtt} + rtt) / 8);
  t->mean_dev = static_cast<uint32_t>((3 * uint64_t{t->mean_dev} + err) / 4);
}

void tcp_prep_syn(tcb* t) {
  t->iss = tcp_iss_next(t->conn);
  t->snd_una = t->snd_nxt = t->snd_pos = t->snd_wl2 = t->rtt_mark = t->iss;
  t->snd_count++;
  t->flags |= must_send;
}

void tcp_emit(tcb* t) {
  if (t->state == tcps_closed || t->state == tcps_listen) return;
  for (;;) {
    // 1. Only the SYN may be outstanding until it is acknowledged.
    uint16_t sent = static_cast<uint16_t>(t->snd_pos - t->snd_una);
    if (sent != 0 && !(t->flags & syn_acked)) return;
    int32_t waiting = int32_t{t->snd_count} - sent;
    if (waiting < 0) waiting = 0;
    // 2. The usable window.
    int32_t usable;
    if (t->snd_wnd == 0) {
      if (sent != 0) return;
      usable = 1;  // a one-byte probe, or the SYN
    } else {
      usable = (t->snd_wnd < t->cwind ? t->snd_wnd : t->cwind) - int32_t{sent};
      if (usable < 0) usable = 0;
      // While data is outstanding only full-sized segments go out: the
      // queue must hold one, and so must the congestion window. A
      // congestion window is seldom a multiple of the MSS (the SYN's byte,
      // the increments of congestion avoidance); the few bytes past the
      // last full segment would otherwise go as a segment of their own,
      // at the cost of a whole header on the line.
      if (sent != 0 && (waiting < t->mss || int32_t{t->cwind} - int32_t{sent} < t->mss)) usable = 0;
    }
    // 3. The segment's size in sequence space.
    int32_t size = waiting;
    if (usable < size) size = usable;
    if (t->mss < size) size = t->mss;
    bool forced = t->flags & must_send;
    if (size == 0 && !forced) return;
    t->flags &= static_cast<uint8_t>(~must_send);
    int32_t dsize = size;

    // 4. The header.
    tcp_header h{};
    h.source_port = t->conn.local.port;
    h.dest_port = t->conn.remote.port;
    h.flags = t->state == tcps_syn_sent ? 0 : tcp_ack;
    uint16_t hlen = tcp_wire::min_length;
    // Our SYN goes (again) while it is unacknowledged, also after a close
    // in SYN_RECEIVED has moved the state on: sequence number iss is the
    // SYN's and nothing else may take its place.
    if (!(t->flags & syn_acked) && t->snd_pos == t->iss && size != 0) {
      h.flags |= tcp_syn;
      dsize--;
      h.mss = tcp_def_mss ? tcp_def_mss : 1;
      hlen = tcp_wire::mss_length;
    }
    // 5.
    h.seq = t->snd_pos;
    h.ack = t->rcv_nxt;
    h.wnd = t->rcv_wnd;
    h.up = 0;

    // 6. Data by reference from the send queue; a missing last byte is the FIN.
    pktbuf* data = nullptr;
    if (dsize != 0) {
      uint16_t offset = (t->flags & syn_acked) ? sent : 0;
      int32_t queued = int32_t{pktbuf_len(t->snd_queue)} - offset;
      if (queued < 0) queued = 0;
      int32_t want = dsize < queued ? dsize : queued;
      uint16_t got = want ? pktbuf_dup(&data, t->snd_queue, offset, static_cast<uint16_t>(want)) : 0;
      if (got < want) {
        // Out of memory: try again later, at the latest on the timeout.
        pktbuf_free_chain(data);
        t->flags |= must_send;
        if (t->retry_timer.state != timer_running) {
          t->retry_timer.start = tcp_rto_ticks(t);
          timer_start(&t->retry_timer);
        }
        return;
      }
      if (dsize > want && fin_counted(t->state)) {
        h.flags |= tcp_fin;
        dsize--;
      }
      if (dsize > want) {
        // Sequence space the queue cannot fill (a SYN never acknowledged
        // after a simultaneous open): send only what there is.
        size -= dsize - want;
        dsize = want;
        if (size == 0 && !forced && !(h.flags & (tcp_syn | tcp_fin))) return;
      }
    }
    // 7. The segment that empties the queue is pushed.
    if (dsize != 0 && sent + size == t->snd_count) h.flags |= tcp_psh;
    // 8. Bytes sent again.
    if (seq_before(t->snd_pos, t->snd_nxt)) {
      uint32_t again = t->snd_nxt - t->snd_pos;
      t->resent += again < static_cast<uint32_t>(size) ? again : static_cast<uint32_t>(size);
    }
    // 9.
    t->snd_pos += static_cast<uint32_t>(size);
    if (seq_after(t->snd_pos, t->snd_nxt)) t->snd_nxt = t->snd_pos;
    // 10.
    uint16_t length = static_cast<uint16_t>(hlen + dsize);
    pseudo_header ph{t->conn.local.address, t->conn.remote.address, ip_proto_tcp, length};
    pktbuf* seg = tcp_header_put(h, data, ph);
    if (!seg) {
      // Out of memory: snd_pos has moved past bytes that never went out,
      // so make sure the timeout comes back for them.
      if (size != 0 && t->retry_timer.state != timer_running) {
        t->retry_timer.start = tcp_rto_ticks(t);
        timer_start(&t->retry_timer);
      }
      return;
    }
    // 11. Segments that use sequence space are timed.
    if (size != 0) {
      t->retry_timer.start = tcp_rto_ticks(t);
      timer_start(&t->retry_timer);
      if (t->rtt_watch.state != timer_running) {
        timer_start(&t->rtt_watch);
        t->rtt_mark = t->snd_pos;
      }
    }
    // 12.
    tcp_transmit(t->conn.local.address, t->conn.remote.address, t->tos, seg, length);
  }
}

void tcp_ack_update(tcb* t, const tcp_header& header) {
  // 1. An acknowledgment of something never sent.
  if (seq_after(header.ack, t->snd_nxt)) {
    t->flags |= must_send;
    return;
  }
  // 2. Window update from a newer segment.
  if (seq_after(header.seq, t->snd_wl1) ||
      (header.seq == t->snd_wl1 && seq_after_eq(header.ack, t->snd_wl2))) {
    if (t->snd_wnd == 0 && header.wnd != 0) t->snd_pos = t->snd_una;
    t->snd_wnd = header.wnd;
    t->snd_wl1 = header.seq;
    t->snd_wl2 = header.ack;
  }
  // 3.
  if (!seq_after(header.ack, t->snd_una)) return;
  // 4.
  uint16_t acked = static_cast<uint16_t>(header.ack - t->snd_una);
  // 5. Congestion window: slow start below ssthresh, then avoidance.
  if (t->cwind < t->snd_wnd) {
    uint32_t inc;
    if (t->cwind < t->ssthresh)
      inc = acked < t->mss ? acked : t->mss;
    else
      inc = t->cwind ? (uint32_t{t->mss} * t->mss) / t->cwind : t->mss;
    if (t->cwind + inc > 65535) inc = 65535u - t->cwind;
    if (t->cwind + inc > t->snd_wnd) inc = uint32_t{t->snd_wnd} - t->cwind;
    if (inc != 0) t->cwind = static_cast<uint16_t>(t->cwind + inc);
  }
  // 6. Round-trip measurement.
  if (t->rtt_watch.state == timer_running && seq_after_eq(header.ack, t->rtt_mark)) {
    uint32_t elapsed = t->rtt_watch.start - t->rtt_watch.count;
    timer_stop(&t->rtt_watch);
    uint32_t rtt = elapsed * ms_per_tick;
    if (!(t->flags & retrying)) {
      if (t->srtt < rtt && (t->state == tcps_syn_sent || t->state == tcps_syn_received)) {
        t->srtt = rtt;
      } else {
        tcp_rtt_sample(t, rtt);
      }
      t->backoff = 0;
    } else if (rtt > t->srtt) {
      // The segment was sent again, so the acknowledgment may be for
      // either copy; timed from the first, the sample can only be too
      // long. It is still taken when it lengthens the estimate: the
      // timeout may simply be shorter than the round trip (an estimate
      // learnt from short segments, then full ones on a slow line), and
      // with every such sample thrown away and the backoff held at three,
      // every segment would be sent twice for ever. The backoff stays.
      tcp_rtt_sample(t, rtt);
    }
  }
  // 7. Our SYN is acknowledged.
  if (!(t->flags & syn_acked)) {
    t->flags |= syn_acked;
    acked--;
    if (t->snd_count) t->snd_count--;
  }
  // 8. Release the acknowledged bytes (an acknowledged FIN empties the count).
  pktbuf_pull(&t->snd_queue, nullptr, acked);
  t->snd_count = acked < t->snd_count ? static_cast<uint16_t>(t->snd_count - acked) : 0;
  // 9.
  t->snd_una = header.ack;
  timer_stop(&t->retry_timer);
  if (t->snd_una != t->snd_nxt) timer_start(&t->retry_timer);
  // 10.
  if (seq_before(t->snd_pos, t->snd_una)) t->snd_pos = t->snd_una;
  // 11.
  t->flags &= static_cast<uint8_t>(~retrying);
  // 12.
  if (acked != 0 && (t->state == tcps_established || t->state == tcps_close_wait) && t->on_sent)
    t->on_sent(t, tcb_send_room(t));
}

void tcp_retry_timeout(void* arg) {
  auto* t = static_cast<tcb*>(arg);
  timer_stop(&t->retry_timer);
  if (t->state == tcps_time_wait) {
    tcb_force_close(t, close_normal);
    return;
  }
  // A listener's call whose handshake never completes is abandoned once its
  // SYN+ACK has gone out a few times, so that half-open calls do not hold
  // memory for ever. Synchronized connections retry without limit.
  if (t->state == tcps_syn_received && (t->flags & clone_on_syn) &&
      t->backoff + 1 >= tcp_syn_received_tries) {
    tcb_force_close(t, close_timeout);
    return;
  }
  t->flags |= retrying;
  if (t->backoff < 255) t->backoff++;
  t->snd_pos = t->snd_una;
  uint16_t half = static_cast<uint16_t>(t->cwind / 2);
  t->ssthresh = half > t->mss ? half : t->mss;
  t->cwind = t->mss;
  tcp_emit(t);
}

}  // namespace tessary
