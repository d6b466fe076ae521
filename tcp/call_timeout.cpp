// The clients' calls that nobody answers: given up after call_timeout_ticks.
#include "tcp/call_timeout.h"

#include <cstdio>

#include "core/addr.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"

namespace tessary {

namespace {

void call_timed_out(void* arg) {
  auto* w = static_cast<call_timeout*>(arg);
  tcb* call = w->call;
  w->call = nullptr;
  // An answered call (or one that has ended) is no business of the timer.
  if (!call || !tcb_valid(call) || call->state != tcps_syn_sent) return;
  std::printf("No answer from %s\n", socket_format(call->conn.remote));
  std::fflush(stdout);
  // Its CLOSED upcall frees the watch's owner, and this timer with it.
  tcb_force_close(call, close_timeout);
}

}  // namespace

void call_timeout_start(call_timeout* w, tcb* call) {
  if (!w || !call) return;
  w->call = call;
  w->timer.start = call_timeout_ticks;
  w->timer.func = call_timed_out;
  w->timer.arg = w;
  timer_start(&w->timer);
}

void call_timeout_stop(call_timeout* w) {
  timer_stop(&w->timer);
  w->call = nullptr;
}

}  // namespace tessary
