// The retransmission timeout, in milliseconds: the smoothed round trip
// plus four times its mean deviation (at least the clock's millisecond),
// never below tcp_rto_min_ms, doubled for each timeout since the last
// good measurement and never above tcp_rto_max_ms. It runs on the
// millisecond clock, not on the 55 ms ticks: on an unpaced line the round
// trip is under a millisecond, and a deadline rounded to ticks would wait
// anywhere from 55 to 110 ms. The main loop fires what is due on every
// pass and its idle wait wakes for the earliest deadline.
#pragma once
#include <cstdint>

namespace tessary {

struct tcb;

// The floor. The kernel peers a connection meets hold an acknowledgment
// of a lone segment up to 40 ms, so a floor near that would resend the
// last segment of a reply or a transfer before its delayed acknowledgment
// could come; losses that leave later segments in flight are found by
// time (tcp/rack.h) or by duplicates long before the timer.
constexpr uint32_t tcp_rto_min_ms = 200;
// The ceiling: a minute.
constexpr uint32_t tcp_rto_max_ms = 60000;

// One connection's retransmission deadline.
struct rto_timer {
  uint8_t running;
  uint32_t due_ms;     // when it fires (ms_count)
  uint32_t length_ms;  // how long it was set for
};

// The timeout for the TCB's srtt, mean_dev and backoff.
uint32_t tcp_rto_ms(const tcb* t);
// Sets the deadline tcp_rto_ms from now, running or not.
void rto_start(tcb* t);
// Sets it only when it is not running.
void rto_start_idle(tcb* t);
void rto_stop(tcb* t);
// Fires every connection's deadline that has passed (tcp_retry_timeout);
// the main loop calls it each pass.
void rto_poll();
// Milliseconds until the next deadline; -1 when none runs.
int rto_ms_to_next();

}  // namespace tessary
