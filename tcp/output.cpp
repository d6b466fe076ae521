// TCP output, acknowledgment processing, retransmission and round-trip
// estimation.
#include "tcp/output.h"

#include "core/check.h"
#include "ip/ip.h"
#include "tcp/iss.h"
#include "tcp/rack.h"
#include "tcp/recovery.h"
#include "tcp/rto.h"
#include "tcp/rtt.h"
#include "tcp/sack.h"
#include "tcp/tcb_check.h"
#include "tcp/tcp_layer_state.h"
#include "tcp/urgent.h"
#include "wire/seq.h"
#include "wire/tcp_options.h"

namespace tessary {

int tcp_transmit(ipaddr source, ipaddr dest, uint8_t tos, pktbuf* segment, uint16_t length) {
  if (tcp_layer.output_hook) return tcp_layer.output_hook(source, dest, tos, segment, length);
  return ip_transmit(source, dest, ip_proto_tcp, tos, 0, segment, length, 0, 0);
}

namespace {

// The FIN is counted in snd_count from tcp_close on.
bool fin_counted(tcp_state state) {
  return state == tcps_fin_wait_1 || state == tcps_fin_wait_2 || state == tcps_closing ||
         state == tcps_last_ack || state == tcps_time_wait;
}

}  // namespace

void tcp_rtt_sample(tcb* t, uint32_t rtt) {
  uint32_t err = rtt > t->srtt ? rtt - t->srtt : t->srtt - rtt;
  t->srtt = static_cast<uint32_t>((7 * uint64_t{t->srtt} + rtt) / 8);
  t->mean_dev = static_cast<uint32_t>((3 * uint64_t{t->mean_dev} + err) / 4);
}

void tcp_prep_syn(tcb* t) {
  t->iss = tcp_seq{tcp_iss_next(t->conn)};
  t->snd_una = t->snd_nxt = t->snd_pos = t->snd_wl2 = t->rtt_mark = t->iss;
  t->snd_count++;
  t->flags |= must_send;
}

bool tcp_emit_one(tcb* t, uint32_t resend_len) {
  const bool resend = resend_len != 0;
  // Only the SYN may be outstanding until it is acknowledged.
  uint16_t sent = static_cast<uint16_t>(t->snd_pos - t->snd_una);
  if (sent != 0 && !(t->flags & syn_acked)) return false;
  // Going back over sent data, what the peer has SACKed is not sent again.
  if (!resend && (t->opt_flags & tcpo_sack) && t->board.count && seq_before(t->snd_pos, t->snd_nxt)) {
    t->snd_pos = sack_skip(t, t->snd_pos);
    sent = static_cast<uint16_t>(t->snd_pos - t->snd_una);
  }
  int32_t waiting = int32_t{t->snd_count} - sent;
  if (waiting < 0) waiting = 0;
  // The timestamp option takes room from every segment's data.
  int32_t seg_max = t->mss;
  if ((t->opt_flags & tcpo_timestamps) && seg_max > 12 + 1) seg_max -= 12;
  // The usable window: what the peer offers and the congestion window
  // allow, less what is already in flight.
  int32_t usable;
  if (resend) {
    usable = static_cast<int32_t>(resend_len < 65535u ? resend_len : 65535u);
  } else if (t->snd_wnd == 0) {
    if (sent != 0) return false;
    usable = 1;  // a one-byte probe, or the SYN
  } else {
    // The peer's window counts sequence space from snd_una; the
    // congestion window counts what is in flight, which leaves out what
    // the peer has SACKed.
    int32_t cw = static_cast<int32_t>(tcp_send_window(t));
    const int32_t pipe = static_cast<int32_t>(tcp_pipe(t));
    const int32_t by_peer = int32_t{t->snd_wnd} - int32_t{sent};
    usable = by_peer < cw - pipe ? by_peer : cw - pipe;
    if (usable < 0) usable = 0;
    // While data is outstanding only full-sized segments go out: the
    // queue must hold one, and so must the congestion window. A
    // congestion window is seldom a multiple of the MSS (the SYN's byte,
    // the increments of congestion avoidance); the few bytes past the
    // last full segment would otherwise go as a segment of their own,
    // at the cost of a whole header on the line. A connection of
    // commands and replies sends each at once: a reply held behind an
    // unacknowledged one waits for the peer's delayed acknowledgment.
    if (sent != 0 && !(t->flags & no_delay) && (waiting < seg_max || cw - pipe < seg_max))
      usable = 0;
  }
  // The segment's size in sequence space; a resend stops short of
  // what the peer has SACKed.
  int32_t size = waiting;
  if (usable < size) size = usable;
  if (seg_max < size) size = seg_max;
  if ((t->opt_flags & tcpo_sack) && t->board.count && seq_before(t->snd_pos, t->snd_nxt)) {
    uint32_t room = sack_next_left(t, t->snd_pos) - t->snd_pos;
    if (room < static_cast<uint32_t>(size)) size = static_cast<int32_t>(room);
  }
  bool forced = (t->flags & must_send) && !resend;
  if (size == 0 && !forced) return false;
  if (!resend) t->flags &= static_cast<uint8_t>(~must_send);
  int32_t dsize = size;

  // The header: ports, flags, and on a SYN the MSS and the options offered.
  tcp_header h{};
  h.source_port = t->conn.local.port;
  h.dest_port = t->conn.remote.port;
  h.flags = t->state == tcps_syn_sent ? 0 : tcp_ack;
  // Our SYN goes (again) while it is unacknowledged, also after a close
  // in SYN_RECEIVED has moved the state on: sequence number iss is the
  // SYN's and nothing else may take its place. It offers SACK and
  // timestamps to a peer not yet heard, and answers a peer's SYN with
  // those the peer offered.
  bool syn = !(t->flags & syn_acked) && t->snd_pos == t->iss && size != 0;
  bool offer = syn && t->state == tcps_syn_sent;
  if (syn) {
    h.flags |= tcp_syn;
    dsize--;
    h.mss = tcp_layer.defaults.mss ? tcp_layer.defaults.mss : 1;
    if (offer || (t->opt_flags & tcpo_sack)) h.options |= tcp_opt_sack_permitted;
  }
  tcp_ts_stamp(t, h, offer);
  // Blocks for the out-of-order data held.
  if (!syn && (t->opt_flags & tcpo_sack) && t->held_segments)
    h.sack_count = static_cast<uint8_t>(sack_blocks_held(t, h.sacks, tcp_sack_room(h)));
  uint16_t hlen = tcp_header_length(h);
  // The MSS counts data only: options beyond the timestamps (SACK blocks
  // on data going the other way) take their room from it.
  int32_t opt_room = int32_t{hlen} - tcp_wire::min_length - (h.mss ? tcp_wire::opt_mss_length : 0) -
                     ((h.options & tcp_opt_timestamp) ? 12 : 0);
  if (dsize > 0 && opt_room > 0 && dsize > seg_max - opt_room) {
    int32_t cut = dsize - (seg_max - opt_room > 1 ? seg_max - opt_room : 1);
    dsize -= cut;
    size -= cut;
  }
  // Sequence number, acknowledgment and the window we offer.
  h.seq = t->snd_pos;
  h.ack = t->rcv_nxt;
  h.wnd = t->rcv_wnd;
  h.up = 0;
  tcp_urgent_mark(t, h);

  // Data by reference from the send queue; a missing last byte is the FIN.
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
      rto_start_idle(t);
      return false;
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
      if (size == 0 && !forced && !(h.flags & (tcp_syn | tcp_fin))) return false;
    }
  }
  // The segment that empties the queue is pushed.
  if (dsize != 0 && sent + size == t->snd_count) h.flags |= tcp_psh;
  // Bytes sent again are counted.
  bool again = seq_before(t->snd_pos, t->snd_nxt);
  if (again) {
    uint32_t n = t->snd_nxt - t->snd_pos;
    t->resent += n < static_cast<uint32_t>(size) ? n : static_cast<uint32_t>(size);
  }
  // Move the send position past the segment, and snd_nxt with it when
  // the segment reaches new sequence space.
  t->snd_pos += static_cast<uint32_t>(size);
  if (seq_after(t->snd_pos, t->snd_nxt)) t->snd_nxt = t->snd_pos;
  // The segment itself: header, options and checksum over the data.
  uint16_t length = static_cast<uint16_t>(hlen + dsize);
  pseudo_header ph{t->conn.local.address, t->conn.remote.address, ip_proto_tcp, length};
  pktbuf* seg = tcp_header_put(h, data, ph);
  if (!seg) {
    // Out of memory: snd_pos has moved past bytes that never went out,
    // so make sure the timeout comes back for them.
    if (size != 0) rto_start_idle(t);
    return false;
  }
  // Segments that use sequence space are timed. Only a segment sent
  // for the first time is measured: a resend of the timed one voids the
  // measurement, since its acknowledgment may be for either copy.
  if (size != 0) {
    rto_start(t);
    if (again) {
      if (t->rtt_watch.state == timer_running && seq_before(h.seq, t->rtt_mark)) timer_stop(&t->rtt_watch);
    } else if (t->rtt_watch.state != timer_running) {
      timer_start(&t->rtt_watch);
      t->rtt_mark = t->snd_pos;
    }
  }
  if (h.flags & tcp_ack) t->last_ack_sent = h.ack;
  if (t->opt_flags & tcpo_prr) t->prr_out += static_cast<uint32_t>(size);
  rack_note_sent(t, h.seq, static_cast<uint32_t>(size), again);
  // Down to IP.
  tcp_transmit(t->conn.local.address, t->conn.remote.address, t->tos, seg, length);
  return true;
}

void tcp_emit(tcb* t) {
  if (t->state == tcps_closed || t->state == tcps_listen) return;
  while (tcp_emit_one(t, 0)) {
  }
  TESSARY_CHECK(tcb_check_fields(t));
}

void tcp_ack_update(tcb* t, const tcp_header& header, uint16_t length) {
  // An acknowledgment of something never sent.
  if (seq_after(header.ack, t->snd_nxt)) {
    t->flags |= must_send;
    return;
  }
  // Window update from a newer segment.
  uint16_t old_wnd = t->snd_wnd;
  if (seq_after(header.seq, t->snd_wl1) ||
      (header.seq == t->snd_wl1 && seq_after_eq(header.ack, t->snd_wl2))) {
    if (t->snd_wnd == 0 && header.wnd != 0) t->snd_pos = t->snd_una;
    t->snd_wnd = header.wnd;
    t->snd_wl1 = header.seq;
    t->snd_wl2 = header.ack;
  }
  const uint32_t sacked_before = sack_bytes_below(t, t->snd_nxt);
  const bool sacked_more = sack_take(t, header);
  // Nothing new acknowledged: perhaps a duplicate that tells of a loss.
  if (!seq_after(header.ack, t->snd_una)) {
    if (header.ack == t->snd_una && length == 0 && !(header.flags & (tcp_syn | tcp_fin)) &&
        (t->flags & syn_acked) && t->snd_una != t->snd_nxt &&
        // With SACK blocks a duplicate counts only when they report data
        // not reported before: one that only reports a segment that came
        // twice (below snd_una) tells of no loss.
        (header.sack_count != 0 ? sacked_more : header.wnd == old_wnd))
      tcp_dup_ack(t);
    if (sacked_more) rack_on_ack(t, header);
    if (sacked_more) tcp_prr_ack(t, sack_bytes_below(t, t->snd_nxt) - sacked_before);
    return;
  }
  // How many bytes of sequence space the segment acknowledges.
  uint16_t acked = static_cast<uint16_t>(header.ack - t->snd_una);
  const uint32_t moved = header.ack - t->snd_una;
  // Congestion window: slow start below ssthresh, then avoidance; in
  // fast recovery the recovery sets it.
  if (t->cwind < t->snd_wnd && !(t->opt_flags & tcpo_in_recovery)) {
    uint32_t inc;
    if (t->cwind < t->ssthresh)
      inc = acked < t->mss ? acked : t->mss;
    else
      inc = t->cwind ? (uint32_t{t->mss} * t->mss) / t->cwind : t->mss;
    if (t->cwind + inc > 65535) inc = 65535u - t->cwind;
    if (t->cwind + inc > t->snd_wnd) inc = uint32_t{t->snd_wnd} - t->cwind;
    if (inc != 0) t->cwind = static_cast<uint16_t>(t->cwind + inc);
  }
  // Round-trip measurement.
  tcp_rtt_on_ack(t, header);
  // Our SYN is acknowledged.
  if (!(t->flags & syn_acked)) {
    t->flags |= syn_acked;
    acked--;
    if (t->snd_count) t->snd_count--;
  }
  // Release the acknowledged bytes (an acknowledged FIN empties the count).
  pktbuf_pull(&t->snd_queue, nullptr, acked);
  t->snd_count = acked < t->snd_count ? static_cast<uint16_t>(t->snd_count - acked) : 0;
  // Move snd_una up; the retransmission timer runs again while
  // anything is still unacknowledged.
  t->snd_una = header.ack;
  if (t->snd_una != t->snd_nxt)
    rto_start(t);
  else
    rto_stop(t);
  // The send position never stays behind what is acknowledged.
  if (seq_before(t->snd_pos, t->snd_una)) t->snd_pos = t->snd_una;
  // New data acknowledged: the retries are over, the SACKed blocks below
  // snd_una are dropped and the recovery hears of the progress.
  t->flags &= static_cast<uint8_t>(~retrying);
  sack_drop_acked(t);
  sack_forget_if_reneged(t);
  tcp_new_ack(t, acked);
  rack_on_ack(t, header);
  {
    // Delivered: what snd_una passed, and what was SACKed afresh above it
    // (bytes SACKed before and now passed are counted once).
    const int64_t d = int64_t{moved} + int64_t{sack_bytes_below(t, t->snd_nxt)} - int64_t{sacked_before};
    tcp_prr_ack(t, d > 0 ? static_cast<uint32_t>(d) : 0);
  }
  TESSARY_CHECK(tcb_check_fields(t));
  // Tell the user there is room to send again.
  if (acked != 0 && (t->state == tcps_established || t->state == tcps_close_wait) && t->on_sent)
    t->on_sent(t, tcb_send_room(t));
}

void tcp_retry_timeout(void* arg) {
  auto* t = static_cast<tcb*>(arg);
  timer_stop(&t->retry_timer);
  rto_stop(t);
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
  tcp_recovery_timeout(t);
  t->snd_pos = t->snd_una;
  uint16_t half = static_cast<uint16_t>(t->cwind / 2);
  t->ssthresh = half > t->mss ? half : t->mss;
  t->cwind = t->mss;
  tcp_emit(t);
}

}  // namespace tessary
