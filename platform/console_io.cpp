// Console stand-in on a Linux terminal or a plain input stream.
#include "platform/console_io.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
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

// The terminal's own newline translation (ONLCR) makes the kernel write
// every line of output in two pieces and its "\r\n" in a third, each
// passed on separately to the other side: bulk text shown on the screen
// costs three writes a line. In raw mode this layer does the translation
// instead, and a flush of the screen's buffer goes out in one write.
bool own_newlines = false;
std::array<char, 32 * 1024> out_buffer{};

// The editor's line (its prompt and what was typed) is the screen's last
// line: the next write that is not the editor's own starts by erasing it,
// and the editor is asked to draw it again below.
bool line_on_screen = false;
bool redraw_due = false;
char last_written = '\n';
constexpr char erase_line[] = "\r\x1b[K";
FILE* console_stream = nullptr;  // the screen's stream, once made

bool write_all(const char* bytes, std::size_t n) {
  while (n) {
    ssize_t w = write(STDOUT_FILENO, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The write function of the console's stream: every "\n" as "\r\n" while
// this layer translates, the bytes unchanged otherwise.
ssize_t console_write(void*, const char* bytes, std::size_t n) {
  if (n == 0) return 0;
  if (line_on_screen) {
    line_on_screen = false;
    redraw_due = true;
    if (!write_all(erase_line, sizeof erase_line - 1)) return -1;
  }
  last_written = bytes[n - 1];
  if (!own_newlines) return write_all(bytes, n) ? static_cast<ssize_t>(n) : -1;
  std::size_t used = 0;
  const char* p = bytes;
  const char* end = bytes + n;
  while (p < end) {
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* run_end = nl ? nl : end;
    while (p < run_end) {
      std::size_t k = std::min(static_cast<std::size_t>(run_end - p), out_buffer.size() - used);
      std::memcpy(out_buffer.data() + used, p, k);
      used += k;
      p += k;
      if (used == out_buffer.size()) {
        if (!write_all(out_buffer.data(), used)) return -1;
        used = 0;
      }
    }
    if (nl) {
      if (out_buffer.size() - used < 2) {
        if (!write_all(out_buffer.data(), used)) return -1;
        used = 0;
      }
      out_buffer[used++] = '\r';
      out_buffer[used++] = '\n';
      ++p;
    }
  }
  if (used && !write_all(out_buffer.data(), used)) return -1;
  return static_cast<ssize_t>(n);
}

// Whether standard output is the terminal on standard input.
bool output_on_input_terminal() {
  struct stat in{}, out{};
  return isatty(STDOUT_FILENO) && fstat(STDIN_FILENO, &in) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
         in.st_rdev == out.st_rdev;
}

void restore_tty() {
  if (saved_valid) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_tio);
    saved_valid = false;
  }
  own_newlines = false;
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

// The key an escape sequence stands for, or key_swallowed. The cursor keys
// come as ESC [ X or ESC O X (the terminal's application mode); Home and
// End also as ESC [ 1 ~, 7 ~ and 4 ~, 8 ~.
constexpr int16_t key_swallowed = 0;
struct sequence_row {
  const char* bytes;
  int16_t key;
};
constexpr sequence_row sequence_keys[] = {
    {"[21~", con_key_f10}, {"[3~", 127},         {"[A", con_key_up},    {"OA", con_key_up},
    {"[B", con_key_down},  {"OB", con_key_down}, {"[C", con_key_right}, {"OC", con_key_right},
    {"[D", con_key_left},  {"OD", con_key_left}, {"[H", con_key_home},  {"OH", con_key_home},
    {"[1~", con_key_home}, {"[7~", con_key_home}, {"[F", con_key_end},  {"OF", con_key_end},
    {"[4~", con_key_end},  {"[8~", con_key_end},
};

int16_t sequence_key(const unsigned char* seq, std::size_t len) {
  for (const auto& row : sequence_keys)
    if (std::strlen(row.bytes) == len - 1 && std::memcmp(seq + 1, row.bytes, len - 1) == 0) return row.key;
  return key_swallowed;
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
    // The screen's newlines are translated here rather than by the
    // terminal (see own_newlines); its other output processing stays.
    // The same stream lets a line printed while the user types at the
    // prompt erase that line first (con_line_on_screen).
    bool same_terminal = output_on_input_terminal();
    bool translate = (saved_tio.c_oflag & OPOST) && (saved_tio.c_oflag & ONLCR) && same_terminal;
    if (same_terminal && !console_stream) {
      console_stream = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, console_write, nullptr, nullptr});
      if (console_stream) stdout = console_stream;
    }
    translate = translate && console_stream && stdout == console_stream;
    if (translate) raw.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) {
      saved_valid = true;
      own_newlines = translate;
    }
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
    int16_t key = sequence_key(&inbuf[in_head], len);
    in_head += len;
    esc_since_ms = now_ms();
    if (key != key_swallowed) return key;
  }
}

void con_line_on_screen(bool on) {
  line_on_screen = on && console_stream && stdout == console_stream;
  if (on) redraw_due = false;
}

bool con_take_redraw() {
  bool due = redraw_due;
  redraw_due = false;
  return due;
}

bool con_output_ends_line() { return last_written == '\n'; }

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
