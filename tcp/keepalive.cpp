// Keep-alive (RFC 1122 4.2.3.6): a connection that has heard nothing from
// its peer for keep_idle seconds sends an empty segment one below snd_una,
// which any live peer answers with an ACK; keep_count such probes left
// unanswered, keep_interval seconds apart, mean the peer has gone, and the
// connection is reset and closed with reason "Timeout". A server's calls
// have it from the start; other connections only when asked.
#include "ip/ip.h"
#include "tcp/guard.h"
#include "tcp/output.h"
#include "tcp/tcp_layer_state.h"

namespace tessary {

namespace {

bool keeps(const tcb* t) {
  return (t->guard_flags & keep_alive) && t->state >= tcps_established && t->state != tcps_time_wait;
}

void send_probe(tcb* t) {
  tcp_header h{};
  h.source_port = t->conn.local.port;
  h.dest_port = t->conn.remote.port;
  h.seq = t->snd_una - 1;
  h.ack = t->rcv_nxt;
  h.flags = tcp_ack;
  h.wnd = t->rcv_wnd;
  pseudo_header ph{t->conn.local.address, t->conn.remote.address, ip_proto_tcp, tcp_wire::min_length};
  pktbuf* seg = tcp_header_put(h, nullptr, ph);
  if (!seg) return;  // counted as sent: the next one may find memory
  tcp_transmit(t->conn.local.address, t->conn.remote.address, t->tos, seg, tcp_wire::min_length);
}

}  // namespace

void tcp_keepalive(tcb* t, bool on) {
  if (!t) return;
  if (on)
    t->guard_flags |= keep_alive;
  else
    t->guard_flags &= static_cast<uint8_t>(~keep_alive);
  tcp_keep_restart(t);
}

void tcp_keep_restart(tcb* t) {
  t->keep_probes = 0;
  timer_stop(&t->keep_timer);
  if (!keeps(t)) return;
  t->keep_timer.start = seconds_to_ticks(tcp_layer.guard.keep_idle);
  timer_start(&t->keep_timer);
}

void tcp_keep_timeout(void* arg) {
  auto* t = static_cast<tcb*>(arg);
  timer_stop(&t->keep_timer);
  if (!keeps(t)) return;
  if (t->keep_probes >= tcp_layer.guard.keep_count) {
    ++tcp_layer.guard_counters.keep_dropped;
    tcp_send_reset(t);
    tcb_force_close(t, close_timeout);
    return;
  }
  send_probe(t);
  ++t->keep_probes;
  t->keep_timer.start = seconds_to_ticks(tcp_layer.guard.keep_interval);
  timer_start(&t->keep_timer);
}

}  // namespace tessary
