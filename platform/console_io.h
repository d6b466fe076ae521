// Console stand-in: the terminal on standard input in raw mode, keys read
// one at a time without waiting, escape sequences turned into the PC's keys.
#pragma once
#include <cstdint>

namespace tessary {

// Puts a terminal on standard input in raw mode (no echo, no line
// buffering, no signals from keys) and arranges that it is restored on
// every way out, SIGTERM and SIGHUP included. Output keeps its
// post-processing; when standard output is that terminal, this layer turns
// each "\n" into "\r\n" itself (the terminal's ONLCR is off meanwhile),
// so that a flush of the screen is one write.
void con_setup();
// Restores the terminal as it was found. Safe to call more than once.
void con_teardown();
// The keys that escape sequences stand for.
enum : int16_t {
  con_key_f10 = -2,
  con_key_up = -3,
  con_key_down = -4,
  con_key_left = -5,
  con_key_right = -6,
  con_key_home = -7,
  con_key_end = -8,
};
// One key without waiting: 0..255, -1 when none is waiting, or one of the
// keys above. F10 (ESC [ 2 1 ~), Delete (ESC [ 3 ~, which gives 127), the
// four arrows, Home and End are recognised; every other escape sequence is
// swallowed; a lone ESC is 27.
int16_t con_poll_key();
// True once standard input has ended (a pipe or file at its end, a hung-up
// terminal) and every key before the end has been taken. The end is seen
// by con_poll_key's read; this asks the terminal nothing.
bool con_input_ended();
// The idle wait polled standard input and found no key: the next
// con_poll_key takes that answer instead of polling again, so that a pass
// of the main loop polls the console once.
void con_mark_quiet();
// The descriptor to wait on, and how long a pending escape may still wait
// for the rest of its sequence (milliseconds, -1 when nothing is pending,
// 0 when a key can be taken now).
int con_fd();
// The console is a terminal both ways (keys from one, the screen on one):
// only then are status lines drawn over themselves with CR. Tests may say
// it is one (1), is not (0), or leave it to the descriptors (-1).
bool con_is_terminal();
void con_assume_terminal(int assume);
int con_pending_wait_ms();
// Whether the screen's last line is the editor's prompt line. While it is,
// the next output that is not the editor's own begins by erasing that line,
// and con_take_redraw then answers true once: the editor draws its line
// again below what was printed. Only on a terminal that is the screen.
void con_line_on_screen(bool on);
bool con_take_redraw();
// The last byte written to the screen was a newline (or nothing was written).
bool con_output_ends_line();

}  // namespace tessary
