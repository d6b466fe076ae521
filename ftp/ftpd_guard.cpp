// The FTP server's caps on calls and its log-in and idle timeouts.
#include "ftp/ftpd_guard.h"

#include <cstdio>

#include "core/alloc.h"
#include "core/timer.h"
#include "ftp/ftp.h"
#include "ftp/ftp_state.h"
#include "ftp/ftpd.h"
#include "ftp/ftpd_data.h"
#include "ftp/ftpd_guess.h"
#include "services/log.h"
#include "services/server_guard.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"

namespace tessary {

namespace {

// A call that counts against the caps: one the caller has not begun to
// close and the server has not closed.
bool counts(const ftp* f) { return !f->ended && f->control && f->control->state == tcps_established; }

void idle_expired(void* arg) {
  auto* f = static_cast<ftp*>(arg);
  if (f->state != command_state) {
    timer_start(&f->idle);  // a running transfer is activity
    return;
  }
  f->ended = 1;
  ftpd_passive_end(f);  // an ended call holds no passive port
  if (f->control->state != tcps_established) {
    // Closing already (the caller's FIN taken, our own not yet
    // acknowledged): nothing more to tell; it is reset should it linger.
    server_close_call(f->control);
    return;
  }
  if (f->idle_logged_in) {
    log_event(f->control, "FTP call idle %u s; closed", static_cast<unsigned>(ftp_layer.limit.idle));
    // The call is closed below whether or not the line could be queued.
    static_cast<void>(tcp_send_text(f->control, "421 No command for %u seconds; closing control connection\r\n",
                                    static_cast<unsigned>(ftp_layer.limit.idle)));
  } else {
    log_event(f->control, "FTP call not logged in after %u s; closed", static_cast<unsigned>(ftp_layer.limit.login));
    static_cast<void>(tcp_send_text(f->control, "421 Not logged in after %u seconds; closing control connection\r\n",
                                    static_cast<unsigned>(ftp_layer.limit.login)));
  }
  server_close_call(f->control);
}

void start_timer(ftp* f, bool logged_in) {
  timer_stop(&f->idle);
  f->idle_logged_in = logged_in ? 1 : 0;
  f->idle.func = idle_expired;
  f->idle.arg = f;
  f->idle.start = server_seconds_to_ticks(logged_in ? ftp_layer.limit.idle : ftp_layer.limit.login);
  timer_start(&f->idle);  // a start of 0 ticks leaves it stopped
}

}  // namespace

bool ftpd_limit_words(int argc, char** argv, uint16_t* port) {
  server_setting rows[] = {
      {"calls", &ftp_layer.limit.calls, 32, 1},
      {"each", &ftp_layer.limit.each, 16, 1},
      {"login", &ftp_layer.limit.login, 60, 0},
      {"idle", &ftp_layer.limit.idle, 300, 0},
      {"passive", &ftp_layer.limit.pasv_low, 50000, 1024},
      {"ports", &ftp_layer.limit.pasv_ports, 100, 1},
  };
  constexpr int nrows = static_cast<int>(sizeof rows / sizeof rows[0]);
  if (!server_start_words(argc, argv, rows, nrows, port)) return false;
  if (uint32_t{ftp_layer.limit.pasv_low} + ftp_layer.limit.pasv_ports - 1 > 0xffff) {
    std::printf("Invalid ports %u\n", static_cast<unsigned>(ftp_layer.limit.pasv_ports));
    for (const server_setting& r : rows) *r.value = r.fallback;
    return false;
  }
  return true;
}

const char* ftpd_admit(const tcb* t, const char** log_text) {
  int all = 0, same = 0;
  for (const ftp* f = ftp_layer.calls; f; f = f->next_call) {
    if (!counts(f)) continue;
    ++all;
    if (f->control->conn.remote.address == t->conn.remote.address) ++same;
  }
  if (all >= ftp_layer.limit.calls) {
    *log_text = "FTP call refused; too many calls";
    return "421 Too many calls; try again later\r\n";
  }
  if (same >= ftp_layer.limit.each) {
    *log_text = "FTP call refused; too many calls from that address";
    return "421 Too many calls from your address; try again later\r\n";
  }
  return nullptr;
}

void ftpd_call_begin(ftp* f) {
  f->next_call = ftp_layer.calls;
  ftp_layer.calls = f;
  start_timer(f, false);
}

void ftpd_call_end(ftp* f) {
  timer_stop(&f->idle);
  ftpd_guess_end(f);
  ftpd_passive_end(f);
  free(f->rename_from);
  f->rename_from = nullptr;
  for (ftp** p = &ftp_layer.calls; *p; p = &(*p)->next_call)
    if (*p == f) {
      *p = f->next_call;
      break;
    }
  f->next_call = nullptr;
}

void ftpd_call_active(ftp* f, bool logged_in) {
  if (f->ended) return;
  // The log-in time runs from the greeting: lines before log-in do not
  // lengthen it, but a call that has just been logged out starts anew.
  if (logged_in || f->idle_logged_in) start_timer(f, logged_in);
}

void ftpd_call_logged_in(ftp* f) {
  if (!f->ended) start_timer(f, true);
}

void ftpd_call_quit(ftp* f) {
  timer_stop(&f->idle);
  f->ended = 1;
  // Its passive port is free at once, not after the call's TIME_WAIT.
  ftpd_passive_end(f);
  server_close_call(f->control);
}

int ftpd_calls_now() {
  int n = 0;
  for (const ftp* f = ftp_layer.calls; f; f = f->next_call) ++n;
  return n;
}

}  // namespace tessary
