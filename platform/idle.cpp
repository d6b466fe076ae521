// Idle stand-in: poll() on the console and the serial device until the next
// tick is due.
#include "platform/idle.h"

#include <poll.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/console_io.h"

namespace tessary {
namespace {
// The serial layer's settings persist between waits, so a closed descriptor must be replaced with
// -1 here.
int serial_fd = -1;
bool serial_want_write = false;
int serial_wake_ms = -1;
}  // namespace

void idle_set_wake(int ms) { serial_wake_ms = ms; }

void idle_set_serial(int fd, bool want_write) {
  serial_fd = fd;
  serial_want_write = want_write;
}

void idle_wait(bool busy, uint32_t ticks, int wake_ms) {
  if (busy || wake_ms == 0) return;
  int timeout = ms_until_tick(std::min(ticks, idle_max_ticks));
  // Each bound can only shorten the wait: 50 ms to the tick, wake_ms 20 and serial_wake_ms 250
  // give 20.
  if (wake_ms > 0) timeout = std::min(timeout, wake_ms);
  int esc = con_pending_wait_ms();
  if (esc == 0) return;
  if (esc > 0) timeout = std::min(timeout, esc);
  if (serial_wake_ms >= 0) timeout = std::min(timeout, serial_wake_ms);
  pollfd fds[2];
  nfds_t n = 0;
  const bool console = con_fd() >= 0;
  if (console) fds[n++] = pollfd{con_fd(), POLLIN, 0};
  // POLLOUT is asked for only on want_write, since a line with room would otherwise end the wait
  // at once.
  if (serial_fd >= 0)
    fds[n++] = pollfd{serial_fd, static_cast<short>(POLLIN | (serial_want_write ? POLLOUT : 0)), 0};
  // Without a console, fds[0] is the serial entry or unset; a failed poll says nothing about
  // quiet.
  if (poll(fds, n, timeout) >= 0 && console && fds[0].revents == 0) con_mark_quiet();
}

}  // namespace tessary
