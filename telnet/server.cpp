// The Telnet server: a cloning listener whose calls become sessions.
//
// There is no login and no command interpreter here: an accepted call is a
// terminal link between the caller and the local user, an ordinary Telnet
// session from then on. When no session is free, the server's caps on
// calls are reached (telnet/server_guard.h), or memory runs out, the
// caller is told so in one line and the call is closed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/addr.h"
#include "core/alloc.h"
#include "core/pktbuf.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "services/log.h"
#include "services/server_guard.h"
#include "services/services_state.h"
#include "services/session.h"
#include "tcp/tcp.h"
#include "telnet/server_guard.h"
#include "telnet/telnet.h"
#include "telnet/telnet_state.h"

namespace tessary {

namespace {

constexpr uint16_t telnet_port = 23;

void send_text(tcb* conn, const char* text) {
  // Only refusals and the greeting go this way; a line that cannot be
  // queued is lost and the call goes on (or is closed) as it would.
  if (pktbuf* bp = pktbuf_from_data(text, static_cast<uint16_t>(std::strlen(text)))) static_cast<void>(tcp_send(conn, bp));
}

// The caller is told in one line and the call closed; one that lingers
// after the close is reset.
void refuse(tcb* conn, const char* log_text, const char* screen_line, const char* caller_line) {
  log_event(conn, "%s", log_text);
  std::printf("\a%s", screen_line);
  std::fflush(stdout);
  send_text(conn, caller_line);
  server_close_call(conn);
}

void refuse_by_address(tcb* conn, uint8_t why) {
  char line[100];
  if (why == telnetd_too_many_from_address) {
    std::snprintf(line, sizeof line, "Incoming Telnet call from %s refused; too many calls from that address\n",
                  socket_format(conn->conn.remote));
    refuse(conn, "Telnet call refused; too many calls from that address", line,
           "Call rejected; too many calls from your address\n");
    return;
  }
  std::snprintf(line, sizeof line, "Incoming Telnet call from %s refused; too many sessions\n",
                socket_format(conn->conn.remote));
  refuse(conn, "Telnet call refused; too many sessions", line, "Call rejected; too many sessions on remote system\n");
}

void take_call(tcb* conn) {
  log_event(conn, "open Telnet");
  if (uint8_t why = telnetd_admit(conn)) {
    refuse_by_address(conn, why);
    return;
  }
  session* s = session_new();
  if (!s) {
    refuse_by_address(conn, telnetd_too_many_sessions);
    return;
  }
  s->name = str_dup(addr_format(conn->conn.remote.address));
  s->type = sess_telnet;
  s->parse = telnet_send;
  s->ops = &telnet_session_ops;
  s->cb = nullptr;
  auto* t = static_cast<telnet*>(calloc(1, sizeof(telnet)));
  if (!t) {
    session_free(s);
    refuse(conn, "Telnet call refused; no space", "Incoming Telnet call refused; no space\n",
           "Call rejected; no space on remote system\n");
    return;
  }
  t->session = s;
  s->cb = t;
  conn->user_data = t;
  t->tcb = conn;
  t->state = ts_data;
  std::printf("\aIncoming Telnet session %lu from %s\n", static_cast<unsigned long>(s - services_layer.sessions),
              socket_format(conn->conn.remote));
  std::fflush(stdout);
  conn->on_sent = telnet_on_sent;
  conn->on_state = telnetd_call_on_state;
  telnetd_call_begin(s, conn);
}

}  // namespace

int16_t telnet_start(int argc, char** argv) {
  socket local{ip_layer.local_address, telnet_port};
  if (!telnetd_limit_words(argc, argv, &local.port)) return 1;
  tcb* conn = tcp_open(&local, nullptr, tcp_server, 0, telnet_on_recv, nullptr, telnet_accept, 0, nullptr);
  if (!conn) {
    std::printf("Can't start the Telnet server on port %u\n", local.port);
    return 1;
  }
  telnet_layer.listener = conn;
  return 0;
}

int16_t telnet_stop(int, char**) {
  if (telnet_layer.listener) tcp_close(telnet_layer.listener);
  return 0;
}

void telnet_accept(tcb* conn, tcp_state, tcp_state new_state) {
  switch (new_state) {
    case tcps_closed:
      // The listener after stop, or a refused call once its close is done.
      if (conn == telnet_layer.listener) telnet_layer.listener = nullptr;
      server_call_gone(conn);
      tcp_delete(conn);
      break;
    case tcps_established: take_call(conn); break;
    case tcps_listen:
    case tcps_syn_sent:
    case tcps_syn_received:
    case tcps_fin_wait_1:
    case tcps_fin_wait_2:
    case tcps_close_wait:
    case tcps_closing:
    case tcps_last_ack:
    case tcps_time_wait: break;
  }
}

}  // namespace tessary
