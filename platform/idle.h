// Idle stand-in: the time-slice release waits in poll() on the console and
// the serial device until the next tick is due, and returns at once when
// work is waiting.
#pragma once
#include <cstdint>

namespace tessary {

// The serial layer tells what descriptor to watch (-1 for none) and whether
// it has bytes waiting to be written.
void idle_set_serial(int fd, bool want_write);
// The most the wait may last (milliseconds) before the serial layer looks
// at a line that is down again; -1 for no such bound.
void idle_set_wake(int ms);
// Waits until a key, a line byte, room for pending output or `ticks` more
// ticks (the next timer's expiry; at most idle_max_ticks, about five
// seconds, so the 16-bit tick count is always caught up), or wake_ms
// milliseconds when that is sooner (a deadline finer than a tick; -1 for
// none); returns at once when busy is set.
constexpr uint32_t idle_max_ticks = 91;
void idle_wait(bool busy, uint32_t ticks = 1, int wake_ms = -1);

}  // namespace tessary
