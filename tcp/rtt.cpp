// Round-trip samples from the stopwatch or from timestamp echoes.
#include "tcp/rtt.h"

#include "core/iface.h"
#include "core/timer.h"
#include "ip/route.h"
#include "platform/clock.h"
#include "tcp/output.h"
#include "tcp/recovery.h"
#include "wire/seq.h"

namespace tessary {

namespace {

// An echo further back than this is no sample of this connection's round
// trip (a peer echoing garbage).
constexpr uint32_t ts_sample_max_ms = 3600u * 1000u;

void take_sample(tcb* t, uint32_t rtt) {
  // The first sample replaces a smaller initial guess.
  if (t->srtt < rtt && (t->state == tcps_syn_sent || t->state == tcps_syn_received))
    t->srtt = rtt;
  else
    tcp_rtt_sample(t, rtt);
  t->backoff = 0;
}

}  // namespace

uint32_t tcp_rtt_full_segment(uint32_t rtt, uint16_t mss) {
  // A full segment and its acknowledgment against a SYN and a SYN+ACK:
  // the data, IP and TCP headers with the timestamp option, and the two
  // ENDs of each SLIP frame; a SYN carries about 20 bytes of options.
  constexpr uint64_t handshake_bytes = 2 * (40 + 20 + 2);
  const uint64_t full_bytes = (uint64_t{mss} + 40 + 2) + (40 + 12 + 2);
  uint64_t full = uint64_t{rtt} * full_bytes / handshake_bytes;
  if (full < rtt) full = rtt;
  return full < ts_sample_max_ms ? static_cast<uint32_t>(full) : ts_sample_max_ms;
}

void tcp_rtt_on_ack(tcb* t, const tcp_header& h) {
  if ((t->opt_flags & tcpo_timestamps) && (h.options & tcp_opt_timestamp)) {
    // The echo names the copy that was acknowledged, so the sample is
    // true even for a segment sent more than once.
    uint32_t rtt = ms_count() - h.ts_ecr;
    const bool handshake = t->state == tcps_syn_sent || t->state == tcps_syn_received;
    if (rtt <= ts_sample_max_ms) {
      timer_stop(&t->rtt_watch);
      if (tcp_spurious_timeout(t, h)) {
        // The round trip has grown past what the estimate allowed for
        // (a queue filling on a slow line): it starts again from this
        // sample, with as much again for the deviation, so that the
        // timeout covers the queue growing further while it fills.
        if (t->srtt < rtt) t->srtt = rtt;
        if (t->mean_dev < rtt) t->mean_dev = rtt;
        t->backoff = 0;
        return;
      }
      if (!(t->opt_flags & tcpo_measured)) {
        // The first true sample replaces the initial guess: on a line
        // whose round trip is a millisecond, averaging down from the
        // guess would keep the timeout at seconds through the first
        // hundred acknowledgments. Half of it stands for the deviation
        // until more come; for the handshake's, half the round trip of a
        // full segment at the pace the handshake showed does, so that the
        // timeout allows for two of them.
        t->opt_flags |= tcpo_measured;
        t->srtt = rtt;
        t->mean_dev = handshake ? tcp_rtt_full_segment(rtt, t->mss) / 2 : rtt / 2;
        t->backoff = 0;
        return;
      }
      take_sample(t, rtt);
      return;
    }
  }
  // Only the first acknowledgment of new data after a timeout can show it
  // came too soon; one without a usable echo ends the check.
  t->opt_flags &= static_cast<uint8_t>(~tcpo_rto_check);
  if (t->rtt_watch.state != timer_running || !seq_after_eq(h.ack, t->rtt_mark)) return;
  uint32_t elapsed = t->rtt_watch.start - t->rtt_watch.count;
  timer_stop(&t->rtt_watch);
  // A segment sent again may be acknowledged for either copy: its sample
  // is thrown away, and the backed-off timeout stays until a segment sent
  // once is acknowledged.
  if (t->flags & retrying) return;
  take_sample(t, elapsed * ms_per_tick);
}

bool tcp_ts_allowed(const tcb* t) {
  // A line that compresses headers sends whole every segment whose options
  // differ from the last, which timestamps do on each one.
  const route_entry* r = route_find(t->conn.remote.address);
  return !(r && r->iface && r->iface->header_compression);
}

void tcp_ts_stamp(const tcb* t, tcp_header& h, bool offer) {
  if (!(t->opt_flags & tcpo_timestamps) && (!offer || !tcp_ts_allowed(t))) return;
  h.options |= tcp_opt_timestamp;
  h.ts_val = ms_count();
  h.ts_ecr = (t->opt_flags & tcpo_timestamps) ? t->ts_recent : 0;
}

void tcp_ts_take(tcb* t, const tcp_header& h, tcp_seq seq) {
  if (!(t->opt_flags & tcpo_timestamps) || !(h.options & tcp_opt_timestamp)) return;
  if (seq_after(seq, t->last_ack_sent)) return;
  if (stamp_before(h.ts_val, t->ts_recent)) return;
  t->ts_recent = h.ts_val;
}

}  // namespace tessary
