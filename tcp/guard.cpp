// Guards against hostile peers: resets, SYNs and acknowledgments checked
// as RFC 5961 asks, challenge ACKs at a bounded rate, a cap on a
// listener's half-open calls, and the reset of connections whose output
// stays stuck against a closed window or a full queue.
#include "tcp/guard.h"

#include "ip/ip.h"
#include "tcp/output.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"
#include "wire/seq.h"

namespace tessary {

namespace {

// The order in which TCBs were made.
uint32_t clone_serial = 0;

// The seconds in which challenge ACKs are counted, numbered: one runs from
// the first challenge after the last one ended. Each connection counts its
// own in the second whose number it keeps.
uint32_t challenge_seconds = 0;
void challenge_second_over(void*) { ++challenge_seconds; }
net_timer challenge_second{nullptr, nullptr, 0, 0, challenge_second_over, nullptr, timer_stopped};

void drop(tcp_segment& seg) {
  pktbuf_free_chain(seg.data);
  seg.data = nullptr;
}

bool synchronized(tcp_state state) { return state >= tcps_established && state != tcps_time_wait; }

// Output that may be stuck: something is queued in a state that still sends.
bool output_stuck(const tcb* t) {
  if (!(t->guard_flags & stuck_reset)) return false;
  switch (t->state) {
    case tcps_established:
    case tcps_close_wait:
    case tcps_fin_wait_1:
    case tcps_closing:
    case tcps_last_ack:
      break;
    case tcps_closed:
    case tcps_listen:
    case tcps_syn_sent:
    case tcps_syn_received:
    case tcps_fin_wait_2:
    case tcps_time_wait:
      return false;
  }
  if (t->snd_count == 0) return false;
  return t->snd_wnd == 0 || t->snd_count >= tcp_layer.guard.send_cap;
}

void stuck_timeout(void* arg) {
  auto* t = static_cast<tcb*>(arg);
  timer_stop(&t->stuck_timer);
  if (!output_stuck(t)) return;
  if (t->snd_una != t->stuck_mark) {  // the peer took something: wait again
    t->stuck_mark = t->snd_una;
    timer_start(&t->stuck_timer);
    return;
  }
  ++tcp_layer.guard_counters.stuck_reset;
  tcp_send_reset(t);
  tcb_force_close(t, close_timeout);
}

// An ACK that tells the peer where this end really is, unless the
// connection's share of them for this second is used up. The share is
// the connection's own: a count shared by all would let a blind attacker
// learn, from the challenges another connection no longer gets, that his
// guesses hit it.
void challenge_ack(tcb* t) {
  if (challenge_second.state != timer_running) {
    challenge_second.start = seconds_to_ticks(1);
    timer_start(&challenge_second);
  }
  if (t->challenge_second != challenge_seconds) {
    t->challenge_second = challenge_seconds;
    t->challenges = 0;
  }
  if (t->challenges >= tcp_layer.guard.challenge_max) {
    ++tcp_layer.guard_counters.challenges_held;
    return;
  }
  ++t->challenges;
  ++tcp_layer.guard_counters.challenges;
  t->flags |= must_send;
  tcp_emit(t);
}

}  // namespace

uint32_t seconds_to_ticks(uint32_t seconds) {
  uint64_t ticks = (uint64_t{seconds} * 1000 + ms_per_tick - 1) / ms_per_tick;
  if (ticks == 0) ticks = 1;
  return ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
}

void tcp_guard_init(tcb* t) {
  t->keep_timer = net_timer{};
  t->keep_timer.func = tcp_keep_timeout;
  t->keep_timer.arg = t;
  t->stuck_timer = net_timer{};
  t->stuck_timer.func = stuck_timeout;
  t->stuck_timer.arg = t;
  t->stuck_mark = tcp_seq{0};
  t->born = ++clone_serial;
  t->max_snd_wnd = 0;
  t->keep_probes = 0;
  t->challenges = 0;
  // A listener's calls are a server's: the peer may vanish unseen.
  t->guard_flags = (t->flags & clone_on_syn) ? keep_alive | stuck_reset : 0;
}

void tcp_guard_stop(tcb* t) {
  timer_stop(&t->keep_timer);
  timer_stop(&t->stuck_timer);
  for (const tcb* head : tcp_layer.tcb_table)
    if (head) return;
  timer_stop(&challenge_second);  // nothing left to challenge for
}

void tcp_guard_state(tcb* t) {
  if (synchronized(t->state)) {
    if ((t->guard_flags & keep_alive) && t->keep_timer.state != timer_running) tcp_keep_restart(t);
    return;
  }
  if (t->state != tcps_syn_received && t->state != tcps_syn_sent) {
    timer_stop(&t->keep_timer);
    timer_stop(&t->stuck_timer);
  }
}

bool tcp_guard_segment(tcb* t, tcp_segment& seg) {
  const tcp_header& h = seg.header;
  if (t->snd_wnd > t->max_snd_wnd) t->max_snd_wnd = t->snd_wnd;
  // A reset is taken only at the exact next sequence number; one elsewhere
  // in the window may be blind, so the peer is asked to confirm it.
  if (h.flags & tcp_rst) {
    if (h.seq == t->rcv_nxt) return true;
    bool in_window = t->rcv_wnd != 0 && tcp_in_window(t, h.seq);
    drop(seg);
    ++tcp_layer.guard_counters.rst_ignored;
    if (in_window) challenge_ack(t);
    return false;
  }
  if (t->state >= tcps_established) {
    // A SYN on a synchronized connection, wherever its number lies.
    if (h.flags & tcp_syn) {
      drop(seg);
      challenge_ack(t);
      return false;
    }
    // An ACK of something never sent, or older than the largest window
    // behind what is acknowledged.
    if ((h.flags & tcp_ack) && !seq_in_range(h.ack, t->snd_una - t->max_snd_wnd, t->snd_nxt)) {
      drop(seg);
      ++tcp_layer.guard_counters.ack_dropped;
      challenge_ack(t);
      return false;
    }
  }
  if (t->guard_flags & keep_alive) tcp_keep_restart(t);
  tcp_guard_check_stuck(t);
  return true;
}

bool tcp_guard_half_open(const tcb* listener) {
  uint32_t half_open = 0;
  for (const tcb* head : tcp_layer.tcb_table) {
    for (const tcb* t = head; t; t = t->next) {
      if (t == listener || t->state != tcps_syn_received || !(t->flags & clone_on_syn)) continue;
      if (t->conn.local.address == listener->conn.local.address && t->conn.local.port == listener->conn.local.port)
        ++half_open;
    }
  }
  if (half_open < tcp_layer.guard.syn_max) return true;
  ++tcp_layer.guard_counters.syn_dropped;
  return false;
}

void tcp_guard_stuck(tcb* t, bool on) {
  if (!t) return;
  if (on)
    t->guard_flags |= stuck_reset;
  else
    t->guard_flags &= static_cast<uint8_t>(~stuck_reset);
  tcp_guard_check_stuck(t);
}

bool tcp_send_backlog(const tcb* t) { return t && t->snd_count >= tcp_layer.guard.send_cap; }

void tcp_guard_check_stuck(tcb* t) {
  if (!output_stuck(t)) {
    timer_stop(&t->stuck_timer);
    return;
  }
  if (t->stuck_timer.state == timer_running) return;
  t->stuck_mark = t->snd_una;
  t->stuck_timer.start = seconds_to_ticks(tcp_layer.guard.stuck_time);
  timer_start(&t->stuck_timer);
}

void tcp_send_reset(tcb* t) {
  tcp_header h{};
  h.source_port = t->conn.local.port;
  h.dest_port = t->conn.remote.port;
  h.seq = t->snd_nxt;
  h.flags = tcp_rst;
  pseudo_header ph{t->conn.local.address, t->conn.remote.address, ip_proto_tcp, tcp_wire::min_length};
  pktbuf* seg = tcp_header_put(h, nullptr, ph);
  if (!seg) return;
  ++tcp_layer.counters.reset_out;
  tcp_transmit(t->conn.local.address, t->conn.remote.address, t->tos, seg, tcp_wire::min_length);
}

}  // namespace tessary
