// The Telnet server's share of the sessions: how many calls it takes at
// once and from one caller's address, and how long an accepted call may
// stay silent before the local user has taken it.
//
// Settings, words of 'start telnet' (each start begins from the defaults):
//   calls N    calls at once (default 4, as many as there are sessions)
//   each N     calls at once from one address (default 4)
//   silent S   seconds an accepted call may go without sending a byte
//              while its session has not been made current (default 60;
//              0 is none)
// A call that has sent anything, or whose session the user has made
// current, is never closed for silence. A silent call is told so in one
// line and closed, and its session is free at once. Silence and the user's taking are
// looked at once a second.
#pragma once
#include <cstdint>

namespace tessary {

struct tcb;
enum class tcp_state : uint8_t;
struct session;

struct telnetd_limits {
  uint16_t calls;
  uint16_t each;
  uint16_t silent;  // seconds
};

// Reads the start line's words into telnet_layer.limit (see
// server_start_words).
bool telnetd_limit_words(int argc, char** argv, uint16_t* port);

// Why a new call cannot be taken: 0 when it can, else one of these.
enum : uint8_t { telnetd_too_many_sessions = 1, telnetd_too_many_from_address = 2 };
uint8_t telnetd_admit(const tcb* conn);

// The accepted call's watch starts: it is counted against the caps and,
// while silent and not taken, timed.
void telnetd_call_begin(session* s, tcb* conn);

// The state upcall of an accepted call: the call's watch ends at CLOSED,
// then everything goes on as for any Telnet session.
void telnetd_call_on_state(tcb* conn, tcp_state old_state, tcp_state new_state);

// Accepted calls now being watched.
int telnetd_calls_now();

}  // namespace tessary
