// The clients' calls that nobody answers. TCP itself retries a SYN for as
// long as its TCB lives; the Telnet and FTP clients watch their call with
// the session's call_timer, and a call still in SYN sent when it expires
// is given up: "No answer from %s" with the remote socket, and the TCB is
// closed with the reason Timeout, whose CLOSED upcall releases the record
// and the session as any other end of the connection does.
#pragma once
#include <cstdint>

#include "core/timer.h"

namespace tessary {

struct session;
struct tcb;

// 30 seconds of 55 ms ticks.
constexpr uint32_t call_timeout_ticks = 30 * 1000 / ms_per_tick;

// Starts watching the session's call.
void session_watch_call(session* s, tcb* call);

}  // namespace tessary
