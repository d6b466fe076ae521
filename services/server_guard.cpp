// The servers' settings words and the end of calls they close themselves.
#include "services/server_guard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/cmd_table.h"
#include "core/timer.h"
#include "services/log.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"

namespace tessary {

namespace {

const server_setting* find_word(const server_setting* rows, int nrows, const char* word) {
  for (int i = 0; i < nrows; ++i)
    if (std::strcmp(rows[i].word, word) == 0) return &rows[i];
  return nullptr;
}

bool number_word(const char* text, uint16_t least, uint16_t* value) {
  char* end = nullptr;
  if (*text < '0' || *text > '9') return false;
  unsigned long n = std::strtoul(text, &end, 10);
  if (*end != '\0' || n < least || n > 0xffff) return false;
  *value = static_cast<uint16_t>(n);
  return true;
}

// A watch on a call the server has closed: the connection, named by its
// sockets and initial sequence number so that a later TCB at the same
// place is never taken for it.
// Watches are on close_watches from server_close_call until the call is
// gone or the grace has run out, whichever comes first.
struct close_watch {
  close_watch* next;
  net_timer timer;
  tcb* t;
  sockpair conn;
  tcp_seq iss;
};

close_watch* close_watches = nullptr;

void unlink_watch(close_watch* w) {
  for (close_watch** p = &close_watches; *p; p = &(*p)->next)
    if (*p == w) {
      *p = w->next;
      return;
    }
}

void close_watch_expired(void* arg) {
  auto* w = static_cast<close_watch*>(arg);
  unlink_watch(w);
  tcb* t = w->t;
  bool same = tcb_valid(t) && t->iss == w->iss && t->conn.local.address == w->conn.local.address &&
              t->conn.local.port == w->conn.local.port && t->conn.remote.address == w->conn.remote.address &&
              t->conn.remote.port == w->conn.remote.port;
  free(w);
  if (same && t->state != tcps_time_wait && t->state != tcps_closed) {
    log_event(t, "call not gone %u s after its close; reset", static_cast<unsigned>(server_close_grace_s));
    tcp_reset(t);
  }
}

}  // namespace

bool server_start_words(int argc, char** argv, server_setting* rows, int nrows, uint16_t* port) {
  for (int i = 0; i < nrows; ++i) *rows[i].value = rows[i].fallback;
  int at = 1;
  if (argc > 1 && !find_word(rows, nrows, argv[1])) {
    if (!port_word(argv[1], port)) return false;
    at = 2;
  }
  for (; at < argc; at += 2) {
    const server_setting* row = find_word(rows, nrows, argv[at]);
    if (!row) {
      std::printf("Invalid setting %s\n", argv[at]);
      break;
    }
    if (at + 1 >= argc || !number_word(argv[at + 1], row->least, row->value)) {
      if (at + 1 < argc)
        std::printf("Invalid %s %s\n", argv[at], argv[at + 1]);
      else
        std::printf("Invalid %s\n", argv[at]);
      break;
    }
  }
  if (at >= argc) return true;
  for (int i = 0; i < nrows; ++i) *rows[i].value = rows[i].fallback;
  return false;
}

uint32_t server_seconds_to_ticks(uint16_t seconds) {
  return (static_cast<uint32_t>(seconds) * 1000 + ms_per_tick - 1) / ms_per_tick;
}

void server_close_call(tcb* t) {
  auto* w = static_cast<close_watch*>(calloc(1, sizeof(close_watch)));
  if (w) {
    w->t = t;
    w->conn = t->conn;
    w->iss = t->iss;
    w->timer.start = server_seconds_to_ticks(server_close_grace_s);
    w->timer.func = close_watch_expired;
    w->timer.arg = w;
    timer_start(&w->timer);
    w->next = close_watches;
    close_watches = w;
  }
  tcp_close(t);
}

void server_call_gone(const tcb* t) {
  for (close_watch* w = close_watches; w; w = w->next)
    if (w->t == t) {
      unlink_watch(w);
      timer_stop(&w->timer);
      free(w);
      return;
    }
}

}  // namespace tessary
