// The clients' calls that nobody answers: given up after call_timeout_ticks.
#include "shell/call_timeout.h"

#include <cstdio>

#include "core/addr.h"
#include "shell/session.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"

namespace tessary {

namespace {

void call_timed_out(void* arg) {
  auto* s = static_cast<session*>(arg);
  tcb* call = s->calling;
  s->calling = nullptr;
  // An answered call (or one that has ended) is no business of the timer.
  if (!call || !tcb_valid(call) || call->state != tcps_syn_sent) return;
  std::printf("No answer from %s\n", socket_format(call->conn.remote));
  std::fflush(stdout);
  // Its CLOSED upcall frees the session, and this timer with it.
  tcb_force_close(call, close_timeout);
}

}  // namespace

void session_watch_call(session* s, tcb* call) {
  if (!s || !call) return;
  s->calling = call;
  s->call_timer.start = call_timeout_ticks;
  s->call_timer.func = call_timed_out;
  s->call_timer.arg = s;
  timer_start(&s->call_timer);
}

}  // namespace tessary
