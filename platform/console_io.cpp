// Console stand-in on a Linux terminal or a plain input stream.
#include "platform/console_io.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tessary {
namespace {

bool is_tty = false;
int assumed_terminal = -1;
bool saved_valid = false;
termios saved_tio{};
bool input_ended = false;
bool known_quiet = false;  // the idle wait has just found no key waiting

// Bytes read from standard input and not yet turned into keys.
std::array<unsigned char, 512> inbuf{};
std::size_t in_head = 0, in_tail = 0;
long long esc_since_ms = 0;  // when the oldest pending escape byte arrived

constexpr int esc_wait_ms = 40;  // how long the rest of a sequence may take

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void restore_tty() {
  if (saved_valid) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_tio);
    saved_valid = false;
  }
}

extern "C" void on_fatal_signal(int sig) {
  restore_tty();
  signal(sig, SIG_DFL);
  raise(sig);
}

void fill() {
  if (input_ended) return;
  if (in_head == in_tail) in_head = in_tail = 0;
  if (in_tail == inbuf.size()) {
    if (in_head == 0) return;  // full of pending keys
    std::memmove(inbuf.data(), inbuf.data() + in_head, in_tail - in_head);
    in_tail -= in_head;
    in_head = 0;
  }
  if (known_quiet) {
    // The idle wait polled the console a moment ago and found nothing;
    // asking again at once would cost a system call for the same answer.
    known_quiet = false;
    return;
  }
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return;
  if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
  ssize_t n = read(STDIN_FILENO, inbuf.data() + in_tail, inbuf.size() - in_tail);
  if (n > 0) {
    if (in_head == in_tail) esc_since_ms = now_ms();
    in_tail += static_cast<std::size_t>(n);
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    input_ended = true;
  }
}

std::size_t pending() { return in_tail - in_head; }

// Length of a complete escape sequence at the head, 0 when more bytes are
// needed to tell.
std::size_t sequence_length() {
  std::size_t n = pending();
  if (n < 2) return 0;
  unsigned char second = inbuf[in_head + 1];
  if (second == '[') {
    for (std::size_t i = 2; i < n; ++i) {
      unsigned char c = inbuf[in_head + i];
      if (c >= 0x40 && c <= 0x7e) return i + 1;  // final byte
      if (c < 0x20 || c > 0x3f) return i;       // broken: swallow up to here
    }
    return 0;
  }
  if (second == 'O') return n >= 3 ? 3 : 0;
  return 2;  // ESC and one key, as an Alt key sends
}

}  // namespace

void con_setup() {
  is_tty = isatty(STDIN_FILENO) != 0;
  if (is_tty && tcgetattr(STDIN_FILENO, &saved_tio) == 0) {
    termios raw = saved_tio;
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | INPCK);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) saved_valid = true;
  }
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    std::atexit(restore_tty);
    struct sigaction sa{};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS, SIGFPE})
      sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
  }
}

void con_teardown() { restore_tty(); }

bool con_is_terminal() {
  if (assumed_terminal >= 0) return assumed_terminal != 0;
  return is_tty && isatty(STDOUT_FILENO) != 0;
}

void con_assume_terminal(int assume) { assumed_terminal = assume; }

int16_t con_poll_key() {
  for (;;) {
    fill();
    if (pending() == 0) return -1;
    unsigned char c = inbuf[in_head];
    if (c != 0x1b) {
      ++in_head;
      if (pending() > 0 && inbuf[in_head] == 0x1b) esc_since_ms = now_ms();
      return c;
    }
    std::size_t len = sequence_length();
    if (len == 0) {
      bool waited = input_ended || now_ms() - esc_since_ms >= esc_wait_ms;
      if (!waited) return -1;
      if (pending() == 1) {  // a lone ESC
        ++in_head;
        return 0x1b;
      }
      len = pending();  // an unfinished sequence is swallowed
    }
    bool f10 = len == 5 && std::memcmp(&inbuf[in_head], "\x1b[21~", 5) == 0;
    bool del = len == 4 && std::memcmp(&inbuf[in_head], "\x1b[3~", 4) == 0;
    in_head += len;
    esc_since_ms = now_ms();
    if (f10) return -2;
    if (del) return 127;
  }
}

bool con_input_ended() { return input_ended && pending() == 0; }

void con_mark_quiet() { known_quiet = true; }

int con_fd() { return input_ended ? -1 : STDIN_FILENO; }

int con_pending_wait_ms() {
  if (pending() == 0) return -1;
  if (inbuf[in_head] != 0x1b || sequence_length() != 0) return 0;
  long long left = esc_wait_ms - (now_ms() - esc_since_ms);
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace tessary
