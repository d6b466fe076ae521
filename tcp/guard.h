// Guards against hostile peers: the checks of RFC 5961 on resets, SYNs and
// acknowledgments with rate-limited challenge ACKs, the cap on a listener's
// half-open calls, the cap on a connection's queued output, and the reset
// of a connection whose output stays stuck; keep-alive probes of idle
// connections (tcp/keepalive.cpp).
#pragma once
#include <cstdint>

#include "tcp/tcb.h"
#include "tcp/input.h"

namespace tessary {

// Settings, shown and set by the tcp command. Times are seconds.
struct tcp_guard_settings {
  uint32_t keep_idle;      // quiet time before the first keep-alive probe (7200)
  uint32_t keep_interval;  // between unanswered probes (75)
  uint8_t keep_count;      // unanswered probes before the connection is dropped (9)
  uint16_t send_cap;       // queued output at which a server stops reading (4096)
  uint32_t stuck_time;     // output stuck this long resets the connection (120)
  uint16_t syn_max;        // half-open calls per listener (32)
  uint16_t challenge_max;  // challenge ACKs per second, for each connection (10)
};
constexpr tcp_guard_settings tcp_guard_defaults{7200, 75, 9, 4096, 120, 32, 10};

// Counters, only growing.
struct tcp_guard_counter_set {
  uint32_t challenges;       // challenge ACKs sent
  uint32_t challenges_held;  // challenge ACKs left unsent by the rate limit
  uint32_t rst_ignored;      // resets not taken (not the exact next number)
  uint32_t ack_dropped;      // segments whose ACK was never sent or long gone
  uint32_t syn_dropped;      // SYNs dropped with the listener's half-open calls at the cap
  uint32_t stuck_reset;      // connections reset for stuck output
  uint32_t keep_dropped;     // connections dropped by keep-alive
};

// Sets up the guard's timers of a new TCB (tcb_create) or of a listener's
// clone (which arrives as a copy of the listener).
void tcp_guard_init(tcb* t);
// Stops the guard's timers (tcb_force_close, tcp_delete).
void tcp_guard_stop(tcb* t);
// A state change: keep-alive starts on synchronization and the guard's
// timers stop with TIME_WAIT, LISTEN and CLOSED.
void tcp_guard_state(tcb* t);

// Checks an arriving segment on a synchronized connection before it is
// trimmed to the window. False when the segment has been consumed (dropped,
// perhaps answered with a challenge ACK).
bool tcp_guard_segment(tcb* t, tcp_segment& seg);

// Called before a listener clones itself for a SYN: false when it already
// has syn_max calls half open, and the SYN is then dropped unanswered. A
// flood of SYNs is thus answered with at most syn_max SYN+ACKs (and their
// retransmissions) per listener: answering each one would fill the serial
// line's queue, and echo replies and established calls would wait behind
// it. A genuine caller's SYN is sent again and finds room once the
// half-open calls are abandoned.
bool tcp_guard_half_open(const tcb* listener);

// Asks for the reset of stuck output on a connection (on for a server's
// calls from the start, off for others unless asked: a Telnet session's
// peer may hold its window closed as long as its user likes).
void tcp_guard_stuck(tcb* t, bool on);

// True when the connection's queued output has reached the cap: a server
// takes no more input from it until on_sent reports room again.
bool tcp_send_backlog(const tcb* t);
// Looks again at whether the connection's output is stuck, starting or
// ending the stuck wait (called as output is queued and segments arrive).
void tcp_guard_check_stuck(tcb* t);

// Asks for keep-alive probes on a connection (on for a server's calls from
// the start, off for others unless asked).
void tcp_keepalive(tcb* t, bool on);
// Keep-alive: (re)starts the idle wait; the expiry function of keep_timer.
void tcp_keep_restart(tcb* t);
void tcp_keep_timeout(void* arg);

// Seconds as clock ticks, rounded up, at least one tick.
uint32_t seconds_to_ticks(uint32_t seconds);

// Sends a reset for the connection, <seq snd_nxt, RST>.
void tcp_send_reset(tcb* t);

}  // namespace tessary
