// The Telnet server's caps on calls and the end of calls that never speak.
#include "telnet/server_guard.h"

#include <array>
#include <cstdio>

#include "core/addr.h"
#include "core/timer.h"
#include "services/log.h"
#include "services/server_guard.h"
#include "services/services_state.h"
#include "services/session.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"
#include "telnet/telnet.h"
#include "telnet/telnet_state.h"

namespace tessary {

namespace {

// One accepted call, in the row of its session. In use from the call's
// acceptance until it reaches CLOSED; the timer runs while the call is
// silent and not taken.
struct call_watch {
  tcb* conn;
  session* s;
  uint32_t left;  // ticks of silence still allowed
  net_timer timer;
  bool used;
};

std::array<call_watch, nsessions> watches{};

// A call has spoken once anything (data or its FIN) came after its SYN.
bool has_spoken(const tcb* conn) { return conn->rcv_nxt != conn->irs + 1 || conn->rcv_count != 0; }

void look_again(call_watch* w) {
  uint32_t second = server_seconds_to_ticks(1);
  w->timer.start = w->left < second ? w->left : second;
  timer_start(&w->timer);
}

void silence_check(void* arg) {
  auto* w = static_cast<call_watch*>(arg);
  if (!w->used || w->conn->state != tcps_established) return;
  if (has_spoken(w->conn) || services_layer.current == w->s) return;  // no longer watched for silence
  w->left -= w->timer.start;
  if (w->left > 0) {
    look_again(w);
    return;
  }
  tcb* conn = w->conn;
  unsigned seconds = telnet_layer.limit.silent;
  log_event(conn, "Telnet call silent %u s; closed", seconds);
  std::printf("\aIncoming Telnet session %ld from %s closed; nothing received\n",
              static_cast<long>(w->s - services_layer.sessions), socket_format(conn->conn.remote));
  std::fflush(stdout);
  char line[80];
  std::snprintf(line, sizeof line, "Call closed; nothing received in %u seconds\n", seconds);
  // The call is closed whether or not the line could be queued.
  static_cast<void>(tcp_send_text(conn, "%s", line));
  server_close_call(conn);
  // The session is free at once for the next caller; the connection ends
  // on its own, as a refused call does.
  auto* rec = static_cast<telnet*>(conn->user_data);
  conn->user_data = nullptr;
  conn->on_sent = nullptr;
  conn->on_state = telnet_accept;
  *w = call_watch{};
  telnet_free(rec);
}

}  // namespace

bool telnetd_limit_words(int argc, char** argv, uint16_t* port) {
  server_setting rows[] = {
      {"calls", &telnet_layer.limit.calls, nsessions, 1},
      {"each", &telnet_layer.limit.each, nsessions, 1},
      {"silent", &telnet_layer.limit.silent, 60, 0},
  };
  return server_start_words(argc, argv, rows, static_cast<int>(sizeof rows / sizeof rows[0]), port);
}

uint8_t telnetd_admit(const tcb* conn) {
  int all = 0, same = 0;
  for (const call_watch& w : watches) {
    if (!w.used || w.conn->state != tcps_established) continue;
    ++all;
    if (w.conn->conn.remote.address == conn->conn.remote.address) ++same;
  }
  if (all >= telnet_layer.limit.calls) return telnetd_too_many_sessions;
  if (same >= telnet_layer.limit.each) return telnetd_too_many_from_address;
  return 0;
}

void telnetd_call_begin(session* s, tcb* conn) {
  call_watch& w = watches[static_cast<std::size_t>(s - services_layer.sessions)];
  timer_stop(&w.timer);
  w = call_watch{};
  w.conn = conn;
  w.s = s;
  w.used = true;
  w.left = server_seconds_to_ticks(telnet_layer.limit.silent);
  w.timer.func = silence_check;
  w.timer.arg = &w;
  if (w.left) look_again(&w);
}

void telnetd_call_on_state(tcb* conn, tcp_state old_state, tcp_state new_state) {
  if (new_state == tcps_closed) {
    for (call_watch& w : watches)
      if (w.used && w.conn == conn) {
        timer_stop(&w.timer);
        w = call_watch{};
      }
    server_call_gone(conn);
  }
  telnet_on_state(conn, old_state, new_state);
}

int telnetd_calls_now() {
  int n = 0;
  for (const call_watch& w : watches) n += w.used ? 1 : 0;
  return n;
}

}  // namespace tessary
