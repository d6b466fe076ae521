// The clients' calls that nobody answers. TCP itself retries a SYN for as
// long as its TCB lives; the Telnet and FTP clients watch their call with
// a call_timeout (their session holds one), and a call still in SYN sent
// when it expires is given up: "No answer from %s" with the remote socket,
// and the TCB is closed with the reason Timeout, whose CLOSED upcall
// releases the record and the session as any other end of the connection
// does.
#pragma once
#include <cstdint>

#include "core/timer.h"

namespace tessary {

struct tcb;

// 30 seconds of 55 ms ticks.
constexpr uint32_t call_timeout_ticks = 30 * 1000 / ms_per_tick;

// The watch on one call.
struct call_timeout {
  net_timer timer;
  tcb* call;  // the call it watches, or none
};

// Starts watching the call.
void call_timeout_start(call_timeout* w, tcb* call);
// Stops the watch, if it runs (its owner is going).
void call_timeout_stop(call_timeout* w);

}  // namespace tessary
