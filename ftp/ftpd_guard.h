// The FTP server's share of the machine: how many calls it takes at once
// and from one caller's address, and how long a call may stay without
// logging in or, logged in, without a command.
//
// Settings, words of 'start ftp' (each start begins from the defaults):
//   calls N   calls at once (default 32)
//   each N    calls at once from one address (default 16)
//   login S   seconds from the greeting (or from a USER that logs a call
//             out) to a successful PASS (default 60)
//   idle S    seconds a logged-in call may go without a command line; a
//             running transfer counts as activity (default 300)
// A timeout of 0 is none. A call past its time is told "421 ..." and
// closed; a call over a cap gets "421 ..." instead of the greeting.
#pragma once
#include <cstdint>

namespace tessary {

struct tcb;
struct ftp;

struct ftpd_limits {
  uint16_t calls;
  uint16_t each;
  uint16_t login;  // seconds
  uint16_t idle;   // seconds
  uint16_t pasv_low;    // first port of the passive range
  uint16_t pasv_ports;  // ports in the passive range
};

// Reads the start line's words into ftp_layer.limit (see
// server_start_words).
bool ftpd_limit_words(int argc, char** argv, uint16_t* port);

// The refusal for a new call, when it would pass a cap: the reply to
// send before closing it, and the log line's text; none when the call may
// be taken.
const char* ftpd_admit(const tcb* t, const char** log_text);

// A call's record joins the server's calls and its log-in time starts.
void ftpd_call_begin(ftp* f);
// The record leaves the server's calls and its timer stops (ftp_release;
// harmless for a record that never joined).
void ftpd_call_end(ftp* f);
// A command line was taken, or a transfer ended: the time starts again,
// the idle time for a logged-in call, the log-in time (from now) for a call
// that has just been logged out.
void ftpd_call_active(ftp* f, bool logged_in);
// The call logged in: the idle time replaces the log-in time.
void ftpd_call_logged_in(ftp* f);
// QUIT: the call is closed, its timer stops, and it is reset should it
// linger (server_close_call).
void ftpd_call_quit(ftp* f);

// Server calls now in the server's list (memstat figures, tests).
int ftpd_calls_now();

}  // namespace tessary
