// Send times of the segments in flight and the losses they show.
#include "tcp/rack.h"

#include "platform/clock.h"
#include "tcp/output.h"
#include "tcp/recovery.h"
#include "tcp/rto.h"
#include "tcp/sack.h"
#include "tcp/tcb.h"
#include "tcp/tcp_layer_state.h"
#include "wire/seq.h"

namespace tessary {

namespace {

constexpr uint8_t seg_resent = 0x01;  // a copy went before
constexpr uint8_t seg_lost = 0x02;    // found lost, not resent yet

tcp_seq seg_end(const rack_segment& s) { return s.seq + s.len; }

void remove_at(rack_log& log, int i) {
  for (int j = i + 1; j < log.count; j++) log.segs[j - 1] = log.segs[j];
  log.count--;
}

// A resend of [seq, end) replaces what the older records say of it.
void supersede(rack_log& log, tcp_seq seq, tcp_seq end) {
  for (int i = 0; i < log.count;) {
    rack_segment& s = log.segs[i];
    const tcp_seq s_end = seg_end(s);
    if (!seq_before(s.seq, end) || !seq_after(s_end, seq)) {
      i++;
      continue;
    }
    if (seq_before(s.seq, seq)) {
      s.len = static_cast<uint16_t>(seq - s.seq);  // what lies before the resend
      i++;
    } else if (seq_after(s_end, end)) {
      s.len = static_cast<uint16_t>(s_end - end);  // what lies past it
      s.seq = end;
      i++;
    } else {
      remove_at(log, i);
    }
  }
}

bool delivered(const tcb* t, const rack_segment& s) {
  if (!seq_after(seg_end(s), t->snd_una)) return true;
  return !seq_before(sack_skip(t, s.seq), seg_end(s));
}

// The latest-sent of the delivered segments: later send time, or the same
// time and a later end.
bool sent_after(uint32_t ms_a, tcp_seq end_a, uint32_t ms_b, tcp_seq end_b) {
  int32_t d = static_cast<int32_t>(ms_a - ms_b);
  return d > 0 || (d == 0 && seq_after(end_a, end_b));
}

// Takes the records the acknowledgment delivered.
void take_delivered(tcb* t, const tcp_header& h, uint32_t now) {
  rack_log& log = t->rack;
  for (int i = 0; i < log.count;) {
    const rack_segment s = log.segs[i];
    if (!delivered(t, s)) {
      i++;
      continue;
    }
    remove_at(log, i);
    const uint32_t rtt = now - s.ms;
    // The arrival of a resent segment may be that of either copy: it is
    // taken only when the echo names this copy or the round trip is at
    // least the least one seen.
    if (s.resent & seg_resent) {
      const bool echo = (t->opt_flags & tcpo_timestamps) && (h.options & tcp_opt_timestamp);
      if (echo && stamp_before(h.ts_ecr, s.ms)) continue;
      if (!log.delivered || rtt < log.min_rtt) continue;
    } else if (!log.delivered || rtt < log.min_rtt) {
      log.min_rtt = rtt;
    }
    if (!log.delivered || sent_after(s.ms, seg_end(s), log.xmit_ms, log.end_seq)) {
      log.xmit_ms = s.ms;
      log.end_seq = seg_end(s);
      log.rtt = rtt;
      log.delivered = 1;
    }
  }
}

// Marks the records whose allowance has gone by as lost and sets the
// deadline of the next. True when one was marked.
bool mark_lost(tcb* t, uint32_t now) {
  rack_log& log = t->rack;
  log.due = 0;
  if (!log.delivered) return false;
  const uint32_t reorder = log.min_rtt / 4 > 1 ? log.min_rtt / 4 : 1;
  bool any = false;
  int32_t next = 0;
  for (int i = 0; i < log.count; i++) {
    rack_segment& s = log.segs[i];
    if ((s.resent & seg_lost) || !sent_after(log.xmit_ms, log.end_seq, s.ms, seg_end(s))) continue;
    const int32_t left = static_cast<int32_t>(s.ms + log.rtt + reorder - now);
    if (left <= 0) {
      s.resent |= seg_lost;
      any = true;
    } else if (!log.due || left < next) {
      log.due = 1;
      next = left;
    }
  }
  if (log.due) log.due_ms = now + static_cast<uint32_t>(next);
  return any;
}

// Resends what was found lost, lowest first (a resend supersedes its
// record, so the walk starts again after each).
void resend_lost(tcb* t) {
  for (int guard = 0; guard < rack_segments_max; guard++) {
    int low = -1;
    for (int i = 0; i < t->rack.count; i++)
      if ((t->rack.segs[i].resent & seg_lost) && (low < 0 || seq_before(t->rack.segs[i].seq, t->rack.segs[low].seq)))
        low = i;
    if (low < 0) return;
    const rack_segment s = t->rack.segs[low];
    // Bytes of it the peer has SACKed since do not go again.
    const tcp_seq seq = sack_skip(t, s.seq);
    const uint32_t len = seq_before(seq, seg_end(s)) ? seg_end(s) - seq : 0;
    uint32_t sent = tcp_resend_at(t, seq, len);
    if (sent == 0) {
      remove_at(t->rack, low);  // nothing of it can go (past snd_nxt)
      continue;
    }
    if (seq_after(seq + sent, t->rxt_next)) t->rxt_next = seq + sent;
  }
}

void find_losses(tcb* t, uint32_t now) {
  if (!mark_lost(t, now)) return;
  tcp_loss_found(t);
  resend_lost(t);
}

bool watched(const tcb* t) {
  return (t->opt_flags & tcpo_sack) && (t->flags & syn_acked) && t->state != tcps_closed &&
         t->state != tcps_time_wait && t->snd_una != t->snd_nxt;
}

// What a probe waits beyond two round trips: the peer's own turnaround.
constexpr uint32_t probe_slack_ms = 5;

uint32_t seg_data(const tcb* t) {
  uint32_t seg = t->mss ? t->mss : 1;
  if ((t->opt_flags & tcpo_timestamps) && seg > 13) seg -= 12;
  return seg;
}

// A probe may wait: data in flight past a lone segment (whose delayed
// acknowledgment the timer allows for), none sent since the last
// acknowledgment.
bool probe_allowed(const tcb* t) {
  return watched(t) && !t->rack.probe_out && t->snd_nxt - t->snd_una > seg_data(t);
}

void arm_probe(tcb* t, uint32_t now) {
  t->rack.probe_due = 0;
  if (!probe_allowed(t)) return;
  const uint64_t wait = 2 * uint64_t{t->srtt} + probe_slack_ms;
  // Never later than the timeout itself.
  if (t->rto.running && static_cast<int64_t>(static_cast<int32_t>(t->rto.due_ms - now)) <= static_cast<int64_t>(wait))
    return;
  t->rack.probe_due = 1;
  t->rack.probe_ms = now + static_cast<uint32_t>(wait);
}

void send_probe(tcb* t) {
  t->rack.probe_due = 0;
  if (!probe_allowed(t)) return;
  t->rack.probe_out = 1;
  const uint32_t seg = seg_data(t);
  const uint32_t in_flight = t->snd_nxt - t->snd_una;
  const bool unsent = int32_t{t->snd_count} - static_cast<int32_t>(in_flight) > 0;
  const tcp_seq last = t->snd_nxt - (in_flight < seg ? in_flight : seg);
  if (!(t->opt_flags & tcpo_in_recovery) && unsent && t->snd_wnd >= in_flight + seg && t->snd_pos == t->snd_nxt) {
    tcp_emit_one(t, seg);  // new data, whatever the congestion window
  } else if (sack_skip(t, last) == last && seq_after_eq(last, sack_highest(t))) {
    tcp_resend_at(t, last, t->snd_nxt - last);
  } else {
    // The peer has the tail: in a recovery whose resends are all
    // outstanding (a lost resend with nothing sent after it to show it),
    // the oldest hole goes again.
    const tcp_seq hole = sack_skip(t, t->snd_una);
    tcp_resend_at(t, hole, sack_next_left(t, hole) - hole);
  }
  rto_start(t);
}

}  // namespace

void rack_note_sent(tcb* t, tcp_seq seq, uint32_t len, bool again) {
  if (!(t->opt_flags & tcpo_sack) || !(t->flags & syn_acked) || len == 0 || len > 65535u) return;
  rack_log& log = t->rack;
  const uint32_t now = ms_count();
  if (again) supersede(log, seq, seq + len);
  if (log.count == rack_segments_max) {
    rack_segment& last = log.segs[log.count - 1];
    if (!again && seg_end(last) == seq && uint32_t{last.len} + len <= 65535u) {
      last.len = static_cast<uint16_t>(last.len + len);
      last.ms = now;
      return;
    }
    remove_at(log, 0);
  }
  log.segs[log.count++] = rack_segment{seq, now, static_cast<uint16_t>(len), again ? seg_resent : uint8_t{0}};
  if (!again) arm_probe(t, now);
}

void rack_on_ack(tcb* t, const tcp_header& h) {
  if (!watched(t)) {
    if (t->snd_una == t->snd_nxt) rack_clear(t);
    return;
  }
  const uint32_t now = ms_count();
  t->rack.probe_out = 0;
  take_delivered(t, h, now);
  find_losses(t, now);
  arm_probe(t, now);
}

void rack_clear(tcb* t) {
  t->rack.count = 0;
  t->rack.due = 0;
  t->rack.probe_due = 0;
  t->rack.probe_out = 0;
}

void rack_poll() {
  const uint32_t now = ms_count();
  for (tcb* bucket : tcp_layer.tcb_table)
    for (tcb* t = bucket; t; t = t->next) {
      if (t->rack.probe_due && static_cast<int32_t>(now - t->rack.probe_ms) >= 0) send_probe(t);
      if (!t->rack.due || static_cast<int32_t>(now - t->rack.due_ms) < 0) continue;
      if (!watched(t)) {
        t->rack.due = 0;
        continue;
      }
      find_losses(t, now);
    }
}

int rack_ms_to_next() {
  const uint32_t now = ms_count();
  int next = -1;
  for (tcb* bucket : tcp_layer.tcb_table)
    for (const tcb* t = bucket; t; t = t->next) {
      for (int which = 0; which < 2; which++) {
        if (!(which ? t->rack.probe_due : t->rack.due)) continue;
        int32_t left = static_cast<int32_t>((which ? t->rack.probe_ms : t->rack.due_ms) - now);
        int ms = left < 0 ? 0 : left;
        if (next < 0 || ms < next) next = ms;
      }
    }
  return next;
}

}  // namespace tessary
