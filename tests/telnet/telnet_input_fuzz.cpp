// Random bytes from a host, in random pieces, through a shown Telnet
// session: the interpreter's state, the option tables, the line editor and
// the answers queued for the host are checked after every piece, and the
// arena after every input.
//
// The input: one byte of settings (bit 0: echo refused, bit 1: the host
// already performs TRANSMIT-BINARY), then pieces of one length byte and that
// many data bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/alloc.h"
#include "core/pktbuf.h"
#include "services/console.h"
#include "services/session.h"
#include "services/services_state.h"
#include "shell/editor.h"
#include "shell/main_loop.h"
#include "shell/shell_reset.h"
#include "tcp/output.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"
#include "telnet/telnet.h"
#include "tests/harness/tcb_harness.h"

namespace {

using namespace tessary;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "telnet fuzz: %s\n", what);
  std::abort();
}

// Every answer is three bytes: IAC, DO, DONT or WONT, and an option; DO only
// for the options the host may perform, and never a WILL.
void check_answers(const pktbuf* queue) {
  uint8_t bytes[3];
  int at = 0;
  for (const pktbuf* bp = queue; bp; bp = bp->next)
    for (uint16_t i = 0; i < bp->cnt; ++i) {
      bytes[at++] = bp->data[i];
      if (at < 3) continue;
      at = 0;
      if (bytes[0] != tel_iac) fail("an answer that does not start with IAC");
      if (bytes[1] != tel_do && bytes[1] != tel_dont && bytes[1] != tel_wont)
        fail("an answer that is not DO, DONT or WONT");
      if (bytes[1] == tel_do && bytes[2] != opt_binary && bytes[2] != opt_echo && bytes[2] != opt_sga)
        fail("DO for an option the client does not take");
    }
  if (at != 0) fail("a partial answer");
}

void check_record(const telnet& t, int16_t refuse) {
  if (t.state > ts_dont) fail("interpreter state out of range");
  for (int i = 0; i < telnet_nopts; ++i) {
    if (t.local_opts[i] != 0) fail("this side performs an option");
    if (t.remote_opts[i] > 1) fail("option flag neither 0 nor 1");
    if (t.remote_opts[i] && i != opt_binary && i != opt_echo && i != opt_sga)
      fail("the host performs a refused option");
  }
  if (refuse && t.remote_opts[opt_echo]) fail("echo taken while refused");
  if ((editor_state() == edit_raw) != (t.remote_opts[opt_echo] == 1))
    fail("the editor does not follow the host's echo");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  heap_init();
  tcp_register();
  sessions_init();
  // The screen output is not looked at.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  tcp_layer.output_hook = test::drop_segment;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t free_before = heap_free_total();
  const int16_t refuse = data[0] & 1;
  shell_reset();
  services_layer.echo_refuse = refuse;

  session* s = session_new();
  auto* t = static_cast<telnet*>(tessary::calloc(1, sizeof(telnet)));
  tcb* conn = tcb_create(sockpair{{0x0a000002, 1025}, {0x0a000001, 23}});
  if (!s || !t || !conn) fail("set-up");
  s->type = sess_telnet;
  s->parse = telnet_send;
  s->ops = &telnet_session_ops;
  s->cb = t;
  s->record = std::tmpfile();
  t->session = s;
  t->tcb = conn;
  t->remote_opts[opt_binary] = (data[0] >> 1) & 1;
  conn->state = tcps_established;
  conn->user_window = conn->rcv_wnd = 2048;
  conn->on_recv = telnet_on_recv;
  conn->on_sent = telnet_on_sent;
  conn->on_state = telnet_on_state;
  conn->user_data = t;
  services_layer.current = s;
  services_layer.ui_mode = conv_mode;

  for (std::size_t at = 1; at < size;) {
    std::size_t n = data[at++];
    if (n > size - at) n = size - at;
    if (n == 0) continue;
    pktbuf* bp = pktbuf_from_data(data + at, static_cast<uint16_t>(n));
    if (!bp) fail("no memory for a piece");
    at += n;
    pktbuf_append(&conn->rcv_queue, bp);
    conn->rcv_count = static_cast<uint16_t>(conn->rcv_count + n);
    conn->rcv_wnd = static_cast<uint16_t>(conn->rcv_wnd - n);
    telnet_on_recv(conn, conn->rcv_count);
    if (conn->rcv_count != 0) fail("a shown session left data in TCP");
    check_record(*t, refuse);
    check_answers(conn->snd_queue);
  }

  // The session ends as a reset ends it: record, session and TCB all go.
  tcp_reset(conn);
  if (s->type != sess_free || s->record) fail("the session outlived its connection");
  if (tcb_valid(conn)) fail("the TCB outlived its close");
  if (services_layer.ui_mode != cmd_mode || editor_state() != edit_cooked) fail("the shell did not return to the prompt");
  services_layer.current = nullptr;
  if (heap_free_total() != free_before) fail("memory left in the arena");
  return 0;
}
