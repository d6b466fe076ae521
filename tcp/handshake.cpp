// Handshake options and the answer to a repeated SYN.
#include "tcp/handshake.h"

#include "tcp/output.h"
#include "tcp/rtt.h"
#include "wire/seq.h"

namespace tessary {

// Settles what a peer's SYN decides: the options in force, whether a repeated SYN is answered
// again, and whether a new one may replace a connection in TIME_WAIT. Option state is cleared
// first, so nothing from an earlier use of the TCB survives.
void tcp_take_syn_options(tcb* t, const tcp_header& syn) {
  t->opt_flags = 0;
  t->dupacks = 0;
  t->board.count = 0;
  t->sack_recent_count = 0;
  t->ts_recent = 0;
  if (syn.options & tcp_opt_sack_permitted) t->opt_flags |= tcpo_sack;
  if ((syn.options & tcp_opt_timestamp) && tcp_ts_allowed(t)) {
    t->opt_flags |= tcpo_timestamps;
    t->ts_recent = syn.ts_val;
  }
  // The SYN itself takes one sequence number: a SYN at 1000 gives 1001.
  t->last_ack_sent = syn.seq + 1;
}

bool tcp_syn_repeated(tcb* t, const tcp_header& h) {
  if ((h.flags & (tcp_syn | tcp_ack | tcp_rst)) != tcp_syn || h.seq != t->irs) return false;
  if (t->flags & syn_acked) return false;
  // A copy goes again: the handshake's round trip is not measured.
  t->flags |= retrying;
  // Moves sending back to the oldest unacknowledged number, so tcp_emit starts there again.
  t->snd_pos = t->snd_una;
  t->flags |= must_send;
  tcp_emit(t);
  return true;
}

bool tcp_time_wait_reopens(const tcb* t, const tcp_header& h) {
  if (t->state != tcps_time_wait || (h.flags & (tcp_syn | tcp_ack | tcp_rst | tcp_fin)) != tcp_syn) return false;
  const tcb* listener = tcb_find(sockpair{t->conn.local, {0, 0}});
  if (!listener || listener->state != tcps_listen) return false;
  // With timestamps on both sides the newer stamp decides, even if the sequence number is lower.
  if ((t->opt_flags & tcpo_timestamps) && (h.options & tcp_opt_timestamp)) return stamp_after(h.ts_val, t->ts_recent);
  return seq_after(h.seq, t->rcv_nxt);
}

}  // namespace tessary
