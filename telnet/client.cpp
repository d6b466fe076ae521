// The Telnet client: the telnet command, typed data to the host, the
// connection's upcalls and the end of the record.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/addr.h"
#include "core/alloc.h"
#include "core/pktbuf.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "services/console.h"
#include "services/session.h"
#include "services/services_state.h"
#include "tcp/call_timeout.h"
#include "tcp/close_line.h"
#include "tcp/guard.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"
#include "telnet/telnet.h"

namespace tessary {

namespace {

constexpr uint16_t telnet_port = 23;

// The session shows this record: it is current and a Telnet session.
bool shown(const telnet* t) {
  const session* s = services_layer.current;
  return t && s && s->type == sess_telnet && s->cb == t;
}

}  // namespace

namespace {

// The call, once the host's address is known.
int16_t telnet_call(session* s, const socket& local, const socket& remote) {
  auto* t = static_cast<telnet*>(calloc(1, sizeof(telnet)));
  if (!t) {
    std::printf("No space!!\n");
    session_free(s);
    return 1;
  }
  t->session = s;
  s->cb = t;
  t->state = ts_data;
  t->tcb = tcp_open(&local, &remote, tcp_active, 0, telnet_on_recv, telnet_on_sent, telnet_on_state, 0, t);
  if (!t->tcb) {
    std::printf("Can't open the connection: %s\n", tcp_open_error_text(tcp_layer.last_error));
    telnet_free(t);
    return 1;
  }
  call_timeout_start(&s->call, t->tcb);
  go_to_session();
  return 0;
}

}  // namespace

int16_t cmd_telnet(int argc, char** argv) {
  return session_start_call(argc, argv, telnet_port, sess_telnet,
                            services_layer.eol_unix && !services_layer.echo_refuse ? telnet_send_unix : telnet_send,
                            &telnet_session_ops, telnet_call);
}

void telnet_send(char* bytes, int count) {
  if (!services_layer.current || !services_layer.current->cb || count <= 0) return;
  auto* t = static_cast<telnet*>(services_layer.current->cb);
  if (!t->tcb) return;
  // Without the host's echo the user sees the editor's own; record that.
  if (!t->remote_opts[opt_echo] && services_layer.current->record)
    std::fwrite(bytes, 1, static_cast<std::size_t>(count), services_layer.current->record);
  // Keys that cannot be queued (no memory, or the connection is closing)
  // are lost, as they would be on a line that is down.
  if (pktbuf* bp = pktbuf_from_data(bytes, static_cast<uint16_t>(count))) static_cast<void>(tcp_send(t->tcb, bp));
}

void telnet_send_unix(char* bytes, int count) {
  if (count <= 0) return;
  if (auto* cr = static_cast<char*>(std::memchr(bytes, '\r', static_cast<std::size_t>(count)))) {
    *cr = '\n';
    count = static_cast<int>(cr - bytes) + 1;
  }
  telnet_send(bytes, count);
}

void telnet_on_recv(tcb* conn, uint16_t count) {
  auto* t = static_cast<telnet*>(conn->user_data);
  if (!t) return;
  // Received data may call for answers (option negotiation): while what
  // we send waits at the send queue's cap, the data stays in TCP and the
  // peer's window closes, until an acknowledgment makes room.
  if (services_layer.ui_mode == conv_mode && shown(t) && !tcp_send_backlog(conn)) {
    pktbuf* chain = nullptr;
    if (tcp_recv(conn, &chain, count) > 0)
      telnet_input(t, chain);
    else
      pktbuf_free_chain(chain);
  }
  // The screen is flushed once per pass of the main loop, not per segment.
  session_flush_record(t->session);
}

void telnet_on_sent(tcb* conn, int16_t room) {
  auto* t = static_cast<telnet*>(conn->user_data);
  if (!t || !t->session || !t->session->upload || room <= 0) return;
  session* s = t->session;
  // Read no more than the connection takes now, so that nothing read from
  // the file is refused and lost.
  std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(room), tcp_send_space(conn));
  if (want == 0) return;
  pktbuf* bp = pktbuf_alloc(want);
  if (!bp) return;  // try again on the next upcall
  std::size_t n = std::fread(bp->data, 1, want, s->upload);
  bp->cnt = static_cast<uint16_t>(n);
  if (n == 0) {
    pktbuf_free(bp);
  } else if (tcp_send(conn, bp) < 0) {
    // Refused all the same (the connection is ending): the rest cannot go.
    session_end_upload(s);
    return;
  }
  if (n < want) session_end_upload(s);
}

void telnet_on_state(tcb* conn, tcp_state, tcp_state new_state) {
  auto* t = static_cast<telnet*>(conn->user_data);
  bool is_shown = shown(t);
  if (is_shown) editor_set_cooked();
  switch (new_state) {
    case tcps_closed:
      if (is_shown) {
        tcp_print_close_line(conn);
        command_mode();
      }
      tcp_delete(conn);
      if (t) telnet_free(t);
      break;
    case tcps_close_wait:
      if (is_shown) std::printf("%s\n", tcp_state_name(new_state));
      tcp_close(conn);
      break;
    case tcps_listen:
    case tcps_syn_sent:
    case tcps_syn_received:
    case tcps_established:
    case tcps_fin_wait_1:
    case tcps_fin_wait_2:
    case tcps_closing:
    case tcps_last_ack:
    case tcps_time_wait:
      if (is_shown) std::printf("%s\n", tcp_state_name(new_state));
      break;
  }
  std::fflush(stdout);
}

void telnet_free(telnet* t) {
  if (!t) return;
  if (t->session) session_free(t->session);
  free(t);
}

}  // namespace tessary
