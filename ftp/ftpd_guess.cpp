// The FTP server's hold on password guessing.
#include "ftp/ftpd_guess.h"

#include <array>

#include "core/timer.h"
#include "ftp/ftp.h"
#include "ftp/ftpd.h"
#include "ftp/ftpd_reply.h"
#include "platform/clock.h"
#include "services/log.h"
#include "tcp/tcb.h"

namespace tessary {

namespace {

// One address that failed: how often, when last, and until when its calls
// wait (milliseconds of ms_count, compared modulo 2^32).
struct guess_slot {
  ipaddr address;
  uint8_t failures;  // 0: the slot is free
  uint32_t last_ms;
  uint32_t until_ms;
  const ftp* last;  // the call refused last: it goes a tick after the others,
                    // so that calls waiting beside it get their turn
};

std::array<guess_slot, ftpd_guess_slots> slots{};

bool after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

guess_slot* find(ipaddr a) {
  for (guess_slot& s : slots)
    if (s.failures && s.address == a) return &s;
  return nullptr;
}

// The address's slot, made when it has none: a free one, or the one whose
// last failure is oldest.
guess_slot& take(ipaddr a, uint32_t now) {
  if (guess_slot* s = find(a)) return *s;
  guess_slot* pick = &slots[0];
  for (guess_slot& s : slots) {
    if (!s.failures) {
      pick = &s;
      break;
    }
    if (now - s.last_ms > now - pick->last_ms) pick = &s;
  }
  *pick = guess_slot{a, 0, now, now, nullptr};
  return *pick;
}

void wake(void* arg) {
  auto* f = static_cast<ftp*>(arg);
  if (f->control && !f->ended) ftpd_on_recv(f->control, f->control->rcv_count);
}

}  // namespace

void ftpd_guess_failed(ftp* f) {
  if (!f->control) return;
  uint32_t now = ms_count();
  guess_slot& s = take(f->control->conn.remote.address, now);
  if (s.failures && now - s.last_ms > ftpd_guess_forget_ms) s.failures = 0;
  if (s.failures < 255) ++s.failures;
  uint32_t wait = ftpd_guess_first_ms;
  for (int i = 1; i < s.failures && wait < ftpd_guess_cap_ms; ++i) wait *= 2;
  if (wait > ftpd_guess_cap_ms) wait = ftpd_guess_cap_ms;
  s.last_ms = now;
  s.until_ms = now + wait;
  s.last = f;
  f->guess_failed = 1;
  char user[80];
  ftpd_printable(user, sizeof user, f->username ? f->username : "");
  log_event(f->control, "FTP log-in as %s refused; failure %u from this address, next command read in %u s", user,
            static_cast<unsigned>(s.failures), static_cast<unsigned>(wait / 1000));
}

void ftpd_guess_passed(ftp* f) { f->guess_failed = 0; }

bool ftpd_guess_wait(ftp* f) {
  if (f->ended || !f->control || (ftpd_logged_in(f) && !f->guess_failed)) return false;
  const guess_slot* s = find(f->control->conn.remote.address);
  uint32_t now = ms_count();
  uint32_t until = s ? s->until_ms + (s->last == f ? ms_per_tick : 0) : 0;
  if (!s || !after(until, now)) return false;
  if (f->guess_timer.state != timer_running) {
    uint32_t left = until - now;
    f->guess_timer.func = wake;
    f->guess_timer.arg = f;
    f->guess_timer.start = (left + ms_per_tick - 1) / ms_per_tick;
    timer_start(&f->guess_timer);
  }
  return true;
}

void ftpd_guess_end(ftp* f) {
  timer_stop(&f->guess_timer);
  for (guess_slot& s : slots)
    if (s.last == f) s.last = nullptr;
}

void ftpd_guess_forget_all() { slots.fill(guess_slot{}); }

}  // namespace tessary
