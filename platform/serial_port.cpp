// The serial ports on Linux: each port number over a terminal device, a
// TCP or Unix stream, a new pseudo-terminal or a program on one.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/idle.h"
#include "platform/serial_redial.h"

namespace tessary {
namespace {

constexpr std::size_t out_size = 256 * 1024;  // larger than any frame of a 64 KiB datagram
constexpr std::size_t in_size = 64 * 1024;  // a window of data and its framing, in one read

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr milliseconds first_retry{250};    // after a loss, or the first call that failed
constexpr milliseconds longest_retry{4000};  // the back-off stops doubling here
constexpr milliseconds call_limit{5000};     // a call not answered by then is made again
constexpr milliseconds startup_wait{500};    // what bios_com_check gives the first call
constexpr int exec_start_wait_ms = 300;      // an exec: program that ends within it was not run

// What a port's line does when its far end goes.
enum class line_kind : uint8_t {
  fixed,   // pty, exec: or a /dev/pts terminal: it stays silent
  stream,  // tcp: or unix: the peer is called again
  device,  // a terminal device path: opened again when it is back
};

// A port is up when fd >= 0 and no call is under way on it; down when
// fd < 0 (retry_at says when to look again) or while calling (fd is the
// call, call_until its limit). announced is set once a down line was told
// and cleared when its coming up is told, so each change is told once.
struct com_dev {
  bool used = false;
  uint16_t port = 0;
  int fd = -1;
  int keep_fd = -1;   // our own copy of a pty's other side, so that the peer may come and go
  pid_t child = -1;   // exec: the program on the pty
  bool is_tty = false;
  bool gone = false;
  line_kind kind = line_kind::fixed;
  std::string device;  // as TESSARY_COMn names it
  com_redial redial;
  bool calling = false;
  bool announced = false;
  steady::time_point retry_at{}, call_until{}, up_since{};
  milliseconds backoff = first_retry;
  int tty_params = -1;  // the last line parameters the baud command set
  std::unique_ptr<uint8_t[]> out;
  std::size_t out_head = 0, out_count = 0;
  bool unflushed = false;  // bytes queued since the last flush
  uint8_t in[in_size];
  std::size_t in_pos = 0, in_len = 0;
  uint32_t dropped = 0;
};

std::array<com_dev, 4> devs;
com_notice notice_fn = nullptr;

bool is_up(const com_dev& d) { return d.fd >= 0 && !d.calling; }

void tell(com_dev& d, com_change change, const std::string& what) {
  char line[512];
  std::snprintf(line, sizeof line, "COM%u (%s): %s", unsigned{d.port} + 1u, d.device.c_str(), what.c_str());
  if (notice_fn)
    notice_fn(d.port, change, line);
  else
    std::printf("%s\n", line);
}

// The line is down and known to be: told once, then looked at again after
// the back-off, which doubles up to its bound.
void line_down(com_dev& d, const std::string& reason) {
  if (!d.announced) {
    d.announced = true;
    tell(d, com_change::down,
         reason + (d.kind == line_kind::device ? "; waiting for the device" : "; waiting for the peer"));
  }
  d.retry_at = steady::now() + d.backoff;
  idle_set_serial(-1, false);
  idle_set_wake(static_cast<int>(d.backoff.count()));
  d.backoff = std::min(d.backoff * 2, longest_retry);
}

com_dev* find(uint16_t port) {
  for (auto& d : devs)
    if (d.used && d.port == port) return &d;
  return nullptr;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What an exec: program's end says: the shell's 127 and 126 are a command
// that cannot be run.
std::string exit_text(int status) {
  if (WIFSIGNALED(status)) return "the program ended by signal " + std::to_string(WTERMSIG(status));
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 127) return "the program cannot be run: command not found (status 127)";
  if (code == 126) return "the program cannot be run: not executable (status 126)";
  return "the program ended with status " + std::to_string(code);
}

// Reaps an exec: program that has ended; true (with how it ended) if so.
bool reap(com_dev& d, std::string* how = nullptr) {
  int status = 0;
  if (d.child <= 0 || waitpid(d.child, &status, WNOHANG) != d.child) return false;
  d.child = -1;
  if (how) *how = exit_text(status);
  return true;
}

// The peer went away: whatever waits is dropped. A line that can come
// back waits for it; the others fall silent.
void hang_up(com_dev& d, const std::string& reason) {
  d.dropped += static_cast<uint32_t>(d.out_count);
  d.out_count = 0;
  d.unflushed = false;
  d.calling = false;
  close_fd(d.fd);
  if (d.kind == line_kind::fixed) {
    d.gone = true;
    // An exec: program's end is told once, with its status.
    std::string how;
    if (reap(d, &how)) tell(d, com_change::down, how);
    idle_set_serial(-1, false);
    return;
  }
  d.announced = false;
  // A peer that takes each call and drops it at once is called no faster
  // than one that refuses: the back-off starts again only after a line
  // that stayed up a while.
  if (steady::now() - d.up_since >= longest_retry) d.backoff = first_retry;
  line_down(d, reason);
}

std::string lost_reason(ssize_t n, int err, const com_dev& d) {
  if (n == 0) return d.kind == line_kind::device ? "hung up" : "connection closed";
  return std::strerror(err);
}

// Writes what is queued: both pieces of the ring in one call, and again
// only while the device takes everything offered.
void pump_write(com_dev& d) {
  d.unflushed = false;
  if (d.calling) return;
  while (d.fd >= 0 && d.out_count > 0) {
    std::size_t first = std::min(d.out_count, out_size - d.out_head);
    iovec iov[2] = {{d.out.get() + d.out_head, first}, {d.out.get(), d.out_count - first}};
    ssize_t w = ::writev(d.fd, iov, iov[1].iov_len ? 2 : 1);
    if (w > 0) {
      d.out_head = (d.out_head + static_cast<std::size_t>(w)) % out_size;
      d.out_count -= static_cast<std::size_t>(w);
      if (static_cast<std::size_t>(w) < first + iov[1].iov_len) break;  // the device is full for now
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
    hang_up(d, lost_reason(w, errno, d));
    return;
  }
  if (d.fd >= 0) idle_set_serial(d.fd, d.out_count > 0);
}

// One read into the empty read buffer; the count read, 0 when nothing
// waits, -1 when the peer has gone.
ssize_t read_device(com_dev& d) {
  d.in_pos = d.in_len = 0;
  if (!is_up(d)) return -1;
  ssize_t n = ::read(d.fd, d.in, sizeof d.in);
  if (n > 0) {
    d.in_len = static_cast<std::size_t>(n);
    return n;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  hang_up(d, lost_reason(n, errno, d));  // end of file, hang-up or a broken connection
  return -1;
}

// The byte-wise calls of the terminal commands: what is queued goes out
// first, then the device is read when the buffer is empty.
bool fill_read(com_dev& d) {
  if (d.in_pos < d.in_len) return true;
  if (!is_up(d)) return false;
  pump_write(d);
  return read_device(d) > 0;
}

bool speed_of(unsigned long rate, speed_t* out) {
  static constexpr std::pair<unsigned long, speed_t> table[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
      {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
      {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (auto& [r, s] : table)
    if (r == rate) {
      *out = s;
      return true;
    }
  return false;
}

// Raw, 8 data bits, no parity, 1 stop bit, no flow control.
bool make_raw(int fd, const speed_t* speed) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (speed) cfsetspeed(&t, *speed);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

void set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Each opener returns the descriptor or -1 with why in reason.
int open_tty(const std::string& device, bool* is_tty, std::string& reason) {
  std::string path = device;
  speed_t speed{};
  bool have_speed = false;
  std::size_t at = device.rfind('@');
  if (at != std::string::npos && at + 1 < device.size() &&
      device.find_first_not_of("0123456789", at + 1) == std::string::npos) {
    path = device.substr(0, at);
    if (!speed_of(std::strtoul(device.c_str() + at + 1, nullptr, 10), &speed)) {
      reason = "unsupported speed " + device.substr(at + 1);
      return -1;
    }
    have_speed = true;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  if (!isatty(fd)) {
    ::close(fd);
    reason = "not a terminal device";
    return -1;
  }
  if (!make_raw(fd, have_speed ? &speed : nullptr)) {
    reason = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  *is_tty = true;
  return fd;
}

// A new pseudo-terminal: the master for us, the raw slave's name in name.
int open_master(std::string& name, int* slave, std::string& reason) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    reason = std::strerror(errno);
    if (m >= 0) ::close(m);
    return -1;
  }
  const char* n = ptsname(m);
  int s = n ? ::open(n, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (s < 0 || !make_raw(s, nullptr)) {
    reason = std::strerror(errno);
    if (s >= 0) ::close(s);
    ::close(m);
    return -1;
  }
  name = n;
  *slave = s;
  return m;
}

int open_exec(const std::string& command, pid_t* child, std::string& reason) {
  std::string name;
  int slave = -1;
  int m = open_master(name, &slave, reason);
  if (m < 0) return -1;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    reason = std::strerror(errno);
    ::close(slave);
    ::close(m);
    return -1;
  }
  if (pid == 0) {
    // The program gets the line as its standard input and output, and the
    // default action for a broken pipe, which this process ignores.
    ::signal(SIGPIPE, SIG_DFL);
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    if (slave > 2) ::close(slave);
    ::close(m);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(slave);
  // A command the shell cannot run ends at once with status 127 or 126:
  // told now, as a device that cannot be opened is, rather than as a line
  // that stays silent. A program that ends otherwise, or still runs after
  // the wait, is taken; its end is told when the line finds it.
  for (int waited = 0; waited < exec_start_wait_ms; waited += 10) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
    if (info.si_pid == pid) {
      if (info.si_code != CLD_EXITED || (info.si_status != 126 && info.si_status != 127)) break;
      int status = 0;
      waitpid(pid, &status, 0);
      ::close(m);
      reason = exit_text(status);
      return -1;
    }
    ::poll(nullptr, 0, 10);
  }
  *child = pid;
  return m;
}

constexpr speed_t bios_rates[8] = {B110, B150, B300, B600, B1200, B2400, B4800, B9600};

void set_params(int fd, int params) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfsetspeed(&t, bios_rates[(params >> 5) & 7]);
  tcsetattr(fd, TCSANOW, &t);
}

int ms_until(steady::time_point when) {
  auto left = std::chrono::duration_cast<milliseconds>(when - steady::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, call_limit.count()));
}

// The line carries bytes again: told when its going down was.
void came_up(com_dev& d) {
  d.calling = false;
  d.up_since = steady::now();
  d.in_pos = d.in_len = 0;
  d.out_count = 0;
  d.unflushed = false;
  if (d.kind == line_kind::device && d.tty_params >= 0) set_params(d.fd, d.tty_params);
  idle_set_serial(d.fd, false);
  idle_set_wake(-1);
  if (d.announced) {
    d.announced = false;
    tell(d, com_change::up, d.kind == line_kind::device ? "reopened" : "connected");
  }
}

// One attempt to bring a down line back: a call to the peer, or the
// device path opened again.
void attempt(com_dev& d) {
  std::string reason;
  if (d.kind == line_kind::stream) {
    bool done = false;
    int fd = redial_start(d.redial, &done, reason);
    if (fd < 0) return line_down(d, reason);
    d.fd = fd;
    if (done) return came_up(d);
    d.calling = true;
    d.call_until = steady::now() + call_limit;
    idle_set_serial(fd, true);  // the call's answer wakes the idle wait
    idle_set_wake(ms_until(d.call_until));
    return;
  }
  bool tty = false;
  int fd = open_tty(d.device, &tty, reason);
  if (fd < 0) return line_down(d, reason);
  set_nonblock(fd);
  d.fd = fd;
  came_up(d);
}

// Each pass looks in on a line that is down: a call under way is answered,
// failed or out of time; a line waiting for its next attempt makes it when
// the time has come. A line that is up costs nothing here.
void look_in(com_dev& d) {
  if (d.kind == line_kind::fixed || is_up(d)) return;
  if (d.calling) {
    std::string reason;
    int r = redial_check(d.redial, d.fd, reason);
    if (r > 0) return came_up(d);
    if (r == 0 && steady::now() < d.call_until) {
      idle_set_serial(d.fd, true);
      idle_set_wake(ms_until(d.call_until));
      return;
    }
    if (r == 0) reason = std::strerror(ETIMEDOUT);
    close_fd(d.fd);
    d.calling = false;
    return line_down(d, reason);
  }
  if (steady::now() < d.retry_at) {
    idle_set_wake(ms_until(d.retry_at));
    return;
  }
  attempt(d);
}

}  // namespace

void com_set_notice(com_notice fn) { notice_fn = fn; }

uint16_t bios_com_check(uint16_t port) {
  if (find(port)) return com_driver_present;
  com_dev* d = nullptr;
  for (auto& slot : devs)
    if (!slot.used) {
      d = &slot;
      break;
    }
  unsigned com = unsigned{port} + 1;
  char var[32];
  std::snprintf(var, sizeof var, "TESSARY_COM%u", com);
  const char* env = std::getenv(var);
  std::string device = env && *env ? env : "/dev/ttyS" + std::to_string(port);
  if (!d) {
    std::printf("COM%u (%s): too many ports open\n", com, device.c_str());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a vanished stream peer shows as EPIPE, not a signal
  std::string reason;
  int fd = -1, keep = -1;
  pid_t child = -1;
  bool tty = false;
  bool stream = false;
  com_redial redial;
  if (device.rfind("tcp:", 0) == 0) {
    stream = redial_tcp(redial, device.substr(4), reason);
  } else if (device.rfind("unix:", 0) == 0) {
    stream = redial_unix(redial, device.substr(5), reason);
  } else if (device.rfind("exec:", 0) == 0) {
    fd = open_exec(device.substr(5), &child, reason);
  } else if (device == "pty") {
    std::string name;
    fd = open_master(name, &keep, reason);
    if (fd >= 0) std::printf("COM%d is %s\n", static_cast<int>(com), name.c_str());
  } else {
    fd = open_tty(device, &tty, reason);
  }
  if (fd < 0 && !stream) {
    std::printf("COM%u (%s): %s\n", com, device.c_str(), reason.c_str());
    return 0;
  }
  *d = com_dev{};
  d->used = true;
  d->port = port;
  d->device = device;
  d->out = std::make_unique<uint8_t[]>(out_size);
  d->keep_fd = keep;
  d->child = child;
  d->is_tty = tty;
  if (stream) {
    // The peer need not be there yet: the port is open and calls it.
    d->kind = line_kind::stream;
    d->redial = redial;
    attempt(*d);
    if (d->calling) {
      int r = redial_check(d->redial, d->fd, reason, static_cast<int>(startup_wait.count()));
      if (r > 0) came_up(*d);
      if (r < 0) {
        close_fd(d->fd);
        d->calling = false;
        line_down(*d, reason);
      }
    }
    return com_driver_present;
  }
  // A terminal device comes back by its path; a pseudo-terminal under
  // /dev/pts never does (the next one of that number is another line).
  if (tty && device.rfind("/dev/pts/", 0) != 0) d->kind = line_kind::device;
  set_nonblock(fd);
  d->fd = fd;
  idle_set_serial(fd, false);
  return com_driver_present;
}

void bios_com_enable(uint16_t, uint8_t) {}

void bios_com_init(uint16_t port, uint8_t params) {
  com_dev* d = find(port);
  if (!d || !d->is_tty) return;
  d->tty_params = params;  // a device opened again gets it too
  if (d->fd >= 0) set_params(d->fd, params);
}

void bios_com_send(uint16_t port, uint8_t byte) {
  com_dev* d = find(port);
  if (!d) return;
  if (!is_up(*d)) {
    ++d->dropped;
    return;
  }
  if (d->out_count == out_size) {
    pump_write(*d);
    if (!is_up(*d) || d->out_count == out_size) {
      ++d->dropped;
      return;
    }
  }
  d->out[(d->out_head + d->out_count) % out_size] = byte;
  ++d->out_count;
  d->unflushed = true;
  idle_set_serial(d->fd, true);
}

void com_send_run(uint16_t port, const uint8_t* bytes, std::size_t n) {
  com_dev* d = find(port);
  if (!d || n == 0) return;
  if (is_up(*d) && out_size - d->out_count < n) pump_write(*d);
  if (!is_up(*d) || out_size - d->out_count < n) {
    d->dropped += static_cast<uint32_t>(n);
    return;
  }
  std::size_t tail = (d->out_head + d->out_count) % out_size;
  std::size_t first = std::min(n, out_size - tail);
  std::memcpy(d->out.get() + tail, bytes, first);
  std::memcpy(d->out.get(), bytes + first, n - first);
  d->out_count += n;
  d->unflushed = true;
}

void com_flush(uint16_t port) {
  // Also what an earlier flush left because the device was full: the idle
  // wait asks for room to write while any is left.
  com_dev* d = find(port);
  if (d && (d->unflushed || d->out_count > 0)) pump_write(*d);
}

bool com_unflushed(uint16_t port) {
  com_dev* d = find(port);
  return d && d->unflushed;
}

std::span<const uint8_t> com_read_run(uint16_t port, bool* drained) {
  *drained = true;
  com_dev* d = find(port);
  if (!d) return {};
  if (d->gone) reap(*d);
  look_in(*d);
  if (d->in_pos == d->in_len) {
    ssize_t n = read_device(*d);
    if (n <= 0) return {};
    *drained = static_cast<std::size_t>(n) < sizeof d->in;
  } else {
    *drained = false;
  }
  return {d->in + d->in_pos, d->in_len - d->in_pos};
}

void com_consume(uint16_t port, std::size_t n) {
  com_dev* d = find(port);
  if (d) d->in_pos += std::min(n, d->in_len - d->in_pos);
}

bool bios_com_status(uint16_t port) {
  com_dev* d = find(port);
  if (!d) return false;
  if (d->gone) reap(*d);
  look_in(*d);
  return fill_read(*d);
}

uint8_t bios_com_recv(uint16_t port, bool* more) {
  com_dev* d = find(port);
  uint8_t c = 0;
  if (d && fill_read(*d)) c = d->in[d->in_pos++];
  if (more) *more = d && fill_read(*d);
  return c;
}

uint32_t com_pending_output(uint16_t port) {
  com_dev* d = find(port);
  return d ? static_cast<uint32_t>(d->out_count) : 0;
}

uint32_t com_dropped(uint16_t port) {
  com_dev* d = find(port);
  return d ? d->dropped : 0;
}

void com_close_all() {
  for (auto& d : devs) {
    if (!d.used) continue;
    close_fd(d.fd);
    close_fd(d.keep_fd);
    if (d.child > 0) waitpid(d.child, nullptr, WNOHANG);
    d = com_dev{};
  }
  idle_set_serial(-1, false);
  idle_set_wake(-1);
}

}  // namespace tessary
