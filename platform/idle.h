// Idle stand-in: the time-slice release waits in poll() on the console and
// the serial device until the next tick is due, and returns at once when
// work is waiting.
#pragma once

namespace tessary {

// The serial layer tells what descriptor to watch (-1 for none) and whether
// it has bytes waiting to be written.
void idle_set_serial(int fd, bool want_write);
// Waits until a key, a line byte, room for pending output or the next tick;
// returns at once when busy is set.
void idle_wait(bool busy);

}  // namespace tessary
