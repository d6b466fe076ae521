// Fast retransmit, fast recovery, limited transmit and SACK-driven resends.
#include "tcp/recovery.h"

#include "platform/clock.h"
#include "tcp/output.h"
#include "tcp/rack.h"
#include "tcp/sack.h"
#include "wire/seq.h"

namespace tessary {

namespace {

uint16_t clamp16(uint32_t x) { return x > 65535u ? uint16_t{65535} : static_cast<uint16_t>(x); }

uint32_t flight(const tcb* t) { return t->snd_nxt - t->snd_una; }

// Resends the first segment of the hole at seq: up to the next SACKed
// block. Returns the end of what went.
tcp_seq resend_hole(tcb* t, tcp_seq seq) {
  uint32_t len = sack_next_left(t, seq) - seq;
  return seq + tcp_resend_at(t, seq, len);
}

// With SACK: the next hole below the highest SACKed byte not yet resent
// in this recovery, resent. False when there is none.
bool resend_next_hole(tcb* t) {
  if (!(t->opt_flags & tcpo_sack) || t->board.count == 0) return false;
  tcp_seq seq = seq_after(t->rxt_next, t->snd_una) ? t->rxt_next : t->snd_una;
  seq = sack_skip(t, seq);
  if (!seq_before(seq, sack_highest(t))) return false;
  tcp_seq end = resend_hole(t, seq);
  if (end == seq) return false;
  t->rxt_next = end;
  return true;
}

void enter_recovery(tcb* t) {
  // After a timeout the windows were cut already and the resend runs in
  // slow start: they stay as they are.
  const bool after_timeout = (t->opt_flags & tcpo_after_timeout) && seq_before(t->snd_una, t->recover);
  if (!after_timeout) {
    uint32_t half = flight(t) / 2;
    uint32_t floor = 2u * t->mss;
    t->ssthresh = clamp16(half > floor ? half : floor);
  }
  t->recover = t->snd_nxt;
  t->opt_flags = static_cast<uint8_t>((t->opt_flags & ~(tcpo_after_timeout | tcpo_prr)) | tcpo_in_recovery |
                                      tcpo_recovered);
  // With SACK the sending through the recovery is paced by what the peer
  // reports taken (tcp_prr_ack), from the first resend on.
  const bool prr = (t->opt_flags & tcpo_sack) && !after_timeout;
  if (prr) {
    t->opt_flags |= tcpo_prr;
    t->recover_fs = flight(t);
    t->prr_delivered = 0;
    t->prr_out = 0;
  }
  t->rxt_next = resend_hole(t, t->snd_una);
  // The three segments the duplicates stand for have left the network.
  if (!after_timeout && !prr) t->cwind = clamp16(uint32_t{t->ssthresh} + 3u * t->mss);
}

// With SACK, after a timeout: the blocks were forgotten then, so those the
// peer has reported since tell of data that came after the resend from
// snd_una began. Duplicates that report them mean the resend itself was
// lost; it goes again at once instead of after the backed-off timer.
bool lost_resend(const tcb* t) {
  return (t->opt_flags & tcpo_sack) && (t->opt_flags & tcpo_after_timeout) && t->board.count != 0 &&
         seq_before(t->snd_una, t->recover);
}

// The duplicates that mean a loss. With fewer than four segments
// outstanding and nothing new to send (a small window, or the end of the
// data) three never come: one fewer than the segments outstanding will do
// (early retransmit, RFC 5827), as long as two or more are outstanding:
// the duplicate of a lone segment tells nothing of its loss.
uint8_t dup_threshold(const tcb* t) {
  uint32_t out = flight(t);
  uint32_t seg = t->mss ? t->mss : 1;
  if ((t->opt_flags & tcpo_timestamps) && seg > 13) seg -= 12;
  if (out >= 4 * seg) return tcp_dup_threshold;
  int32_t unsent = int32_t{t->snd_count} - static_cast<int32_t>(out);
  uint32_t room = t->snd_wnd > out ? t->snd_wnd - out : 0;
  if (unsent >= static_cast<int32_t>(seg) && room >= seg) return tcp_dup_threshold;
  uint32_t segments = (out + seg - 1) / seg;
  if (segments < 2) return tcp_dup_threshold;
  return static_cast<uint8_t>(segments - 1);
}

}  // namespace

uint32_t tcp_pipe(const tcb* t) {
  const uint32_t sent = t->snd_pos - t->snd_una;
  if (!(t->opt_flags & tcpo_sack) || t->board.count == 0) return sent;
  uint32_t pipe = sack_unsacked_between(t, t->snd_una, t->snd_pos);
  if (t->opt_flags & tcpo_in_recovery) {
    // The holes below the highest SACKed byte not resent in this
    // recovery are taken as lost.
    const tcp_seq lo = seq_after(t->rxt_next, t->snd_una) ? t->rxt_next : t->snd_una;
    const tcp_seq high = sack_highest(t);
    const tcp_seq hi = seq_before(high, t->snd_pos) ? high : t->snd_pos;
    const uint32_t lost = sack_unsacked_between(t, lo, hi);
    pipe = lost < pipe ? pipe - lost : 0;
  }
  return pipe;
}

void tcp_prr_ack(tcb* t, uint32_t delivered) {
  if (!(t->opt_flags & tcpo_in_recovery) || !(t->opt_flags & tcpo_prr)) return;
  t->prr_delivered += delivered;
  const uint64_t pipe = tcp_pipe(t);
  const uint64_t ssthresh = t->ssthresh;
  int64_t sndcnt;
  if (pipe > ssthresh) {
    // Proportional: the window comes down to ssthresh over one round
    // trip, in step with what the peer takes.
    const uint64_t fs = t->recover_fs ? t->recover_fs : 1;
    const uint64_t allowed = (uint64_t{t->prr_delivered} * ssthresh + fs - 1) / fs;
    sndcnt = static_cast<int64_t>(allowed) - int64_t{t->prr_out};
  } else {
    // Below ssthresh (losses beyond the first): back up to it no faster
    // than slow start would, at most one segment more than taken.
    const int64_t owed = int64_t{t->prr_delivered} - int64_t{t->prr_out};
    const int64_t limit = (owed > int64_t{delivered} ? owed : int64_t{delivered}) + t->mss;
    const int64_t room = static_cast<int64_t>(ssthresh - pipe);
    sndcnt = room < limit ? room : limit;
  }
  if (sndcnt < 0) sndcnt = 0;
  t->cwind = clamp16(static_cast<uint32_t>(pipe + static_cast<uint64_t>(sndcnt) > 65535u ? 65535u
                                                                                        : pipe + sndcnt));
  // The reported holes go first; new data then fills what is left
  // (the caller's output pass).
  for (int n = 0; n < 64 && tcp_pipe(t) < t->cwind; n++)
    if (!resend_next_hole(t)) break;
}

uint32_t tcp_send_window(const tcb* t) {
  uint32_t w = t->cwind;
  // With SACK blocks in hand the segments they report have left what is
  // in flight already (tcp_pipe): each duplicate makes its own room.
  const bool piped = (t->opt_flags & tcpo_sack) && t->board.count != 0;
  if (!piped && !(t->opt_flags & tcpo_in_recovery) && t->dupacks > 0 && t->dupacks < tcp_dup_threshold)
    w += uint32_t{t->dupacks} * t->mss;
  return w > 65535u ? 65535u : w;
}

uint32_t tcp_resend_at(tcb* t, tcp_seq seq, uint32_t len) {
  if (len == 0 || !seq_before(seq, t->snd_nxt)) return 0;
  tcp_seq saved = t->snd_pos;
  t->snd_pos = seq;
  tcp_emit_one(t, len);
  uint32_t sent = t->snd_pos - seq;
  if (seq_after(saved, t->snd_pos)) t->snd_pos = saved;
  return sent;
}

void tcp_dup_ack(tcb* t) {
  if ((t->opt_flags & tcpo_in_recovery) && (t->opt_flags & tcpo_prr)) return;  // tcp_prr_ack sends
  if (t->opt_flags & tcpo_in_recovery) {
    // Each duplicate is a segment that left the network: it makes room
    // for a hole the peer reports, or else for one segment more.
    if (!resend_next_hole(t)) t->cwind = clamp16(uint32_t{t->cwind} + t->mss);
    return;
  }
  if (t->dupacks < 255) t->dupacks++;
  if (t->dupacks < dup_threshold(t)) return;  // before that: limited transmit
  // Duplicates of what was outstanding at the last recovery or timeout
  // start no new one, unless they show that a timeout's resend was lost.
  if ((t->opt_flags & tcpo_recovered) && seq_before(t->snd_una, t->recover) && !lost_resend(t)) return;
  enter_recovery(t);
}

void tcp_loss_found(tcb* t) {
  if (t->opt_flags & tcpo_in_recovery) return;
  enter_recovery(t);
}

void tcp_new_ack(tcb* t, uint16_t acked) {
  if (!(t->opt_flags & tcpo_in_recovery)) {
    t->dupacks = 0;
    // All that a timeout had outstanding is acknowledged.
    if (seq_after_eq(t->snd_una, t->recover)) t->opt_flags &= static_cast<uint8_t>(~tcpo_after_timeout);
    return;
  }
  if (seq_after_eq(t->snd_una, t->recover)) {
    // All that was outstanding when the loss was found is acknowledged.
    uint32_t out = flight(t);
    uint32_t w = (out > t->mss ? out : t->mss) + t->mss;
    t->cwind = clamp16(w < t->ssthresh ? w : t->ssthresh);
    t->opt_flags &= static_cast<uint8_t>(~(tcpo_in_recovery | tcpo_prr));
    t->dupacks = 0;
    return;
  }
  if (t->opt_flags & tcpo_prr) return;  // tcp_prr_ack resends and sets the window
  // A partial acknowledgment: the next hole is at snd_una, unless the
  // peer's blocks have had it resent already in this recovery. The window
  // shrinks by what left and grows by the segment resent now.
  if (!(t->opt_flags & tcpo_sack) || !seq_after(t->rxt_next, t->snd_una)) {
    tcp_seq end = resend_hole(t, t->snd_una);
    if (seq_after(end, t->rxt_next)) t->rxt_next = end;
  } else {
    resend_next_hole(t);
  }
  uint32_t w = t->cwind > acked ? uint32_t{t->cwind} - acked : 0;
  if (acked >= t->mss) w += t->mss;
  if (w < t->mss) w = t->mss;
  t->cwind = clamp16(w);
}

void tcp_recovery_timeout(tcb* t) {
  // The first timeout since the last sample keeps what it is about to
  // change (it runs before the windows are cut), so that an echo can show
  // it came too soon: on a line whose queue holds more than the timeout
  // allows for, every segment would otherwise be sent twice.
  if ((t->opt_flags & tcpo_timestamps) && (t->flags & syn_acked) && t->backoff == 1) {
    t->opt_flags |= tcpo_rto_check;
    t->rto_ts = ms_count();
    t->undo_nxt = t->snd_nxt;
    t->undo_cwind = t->cwind;
    t->undo_ssthresh = t->ssthresh;
  } else {
    t->opt_flags &= static_cast<uint8_t>(~tcpo_rto_check);
  }
  t->opt_flags = static_cast<uint8_t>((t->opt_flags & ~(tcpo_in_recovery | tcpo_prr)) | tcpo_recovered |
                                      tcpo_after_timeout);
  t->recover = t->snd_nxt;
  t->dupacks = 0;
  t->rxt_next = t->snd_una;
  // The peer's blocks are kept: the resend from snd_una skips what it
  // holds, so only the holes go again. A peer that drops what it reported
  // shows it by acknowledging up to the start of a reported block, and the
  // blocks are forgotten then (sack_forget_if_reneged). The send times go:
  // everything in flight is resent from snd_una in any case.
  rack_clear(t);
}

bool tcp_spurious_timeout(tcb* t, const tcp_header& h) {
  if (!(t->opt_flags & tcpo_rto_check)) return false;
  t->opt_flags &= static_cast<uint8_t>(~tcpo_rto_check);
  if (!(h.options & tcp_opt_timestamp) || !stamp_before(h.ts_ecr, t->rto_ts)) return false;
  // A fast recovery begun since the timeout has set the windows anew and
  // keeps its own recover point: there is nothing of the timeout to undo.
  if (t->opt_flags & tcpo_in_recovery) return false;
  t->cwind = t->undo_cwind;
  t->ssthresh = t->undo_ssthresh;
  if (seq_after(t->undo_nxt, t->snd_pos)) t->snd_pos = t->undo_nxt;
  // The duplicates of what was outstanding may start a recovery again.
  t->opt_flags &= static_cast<uint8_t>(~tcpo_recovered);
  return true;
}

}  // namespace tessary
