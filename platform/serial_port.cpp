// Serial stand-in: the COMxBIOS interrupt 14h service over a terminal
// device, a TCP or Unix stream, a new pseudo-terminal or a program on one.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/idle.h"

namespace tessary {
namespace {

constexpr std::size_t out_size = 256 * 1024;  // larger than any frame of a 64 KiB datagram
constexpr std::size_t in_size = 64 * 1024;  // a window of data and its framing, in one read

struct com_dev {
  bool used = false;
  uint16_t port = 0;
  int fd = -1;
  int keep_fd = -1;   // our own copy of a pty's other side, so that the peer may come and go
  pid_t child = -1;   // exec: the program on the pty
  bool is_tty = false;
  bool gone = false;
  std::unique_ptr<uint8_t[]> out;
  std::size_t out_head = 0, out_count = 0;
  bool unflushed = false;  // bytes queued since the last flush
  uint8_t in[in_size];
  std::size_t in_pos = 0, in_len = 0;
  uint32_t dropped = 0;
};

std::array<com_dev, 4> devs;

com_dev* find(uint16_t port) {
  for (auto& d : devs)
    if (d.used && d.port == port) return &d;
  return nullptr;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void reap(com_dev& d) {
  if (d.child > 0 && waitpid(d.child, nullptr, WNOHANG) == d.child) d.child = -1;
}

// The peer went away: the port falls silent; whatever waits is dropped.
void hang_up(com_dev& d) {
  d.gone = true;
  d.dropped += static_cast<uint32_t>(d.out_count);
  d.out_count = 0;
  close_fd(d.fd);
  reap(d);
  idle_set_serial(-1, false);
}

// Writes what is queued: both pieces of the ring in one call, and again
// only while the device takes everything offered.
void pump_write(com_dev& d) {
  d.unflushed = false;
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
    hang_up(d);
    return;
  }
  if (d.fd >= 0) idle_set_serial(d.fd, d.out_count > 0);
}

// One read into the empty read buffer; the count read, 0 when nothing
// waits, -1 when the peer has gone.
ssize_t read_device(com_dev& d) {
  d.in_pos = d.in_len = 0;
  if (d.fd < 0) return -1;
  ssize_t n = ::read(d.fd, d.in, sizeof d.in);
  if (n > 0) {
    d.in_len = static_cast<std::size_t>(n);
    return n;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  hang_up(d);  // end of file, hang-up or a broken connection
  return -1;
}

// The byte-wise calls of the terminal commands: what is queued goes out
// first, then the device is read when the buffer is empty.
bool fill_read(com_dev& d) {
  if (d.in_pos < d.in_len) return true;
  if (d.fd < 0) return false;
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

int open_tcp(const std::string& rest, std::string& reason) {
  std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size()) {
    reason = "expected tcp:HOST:PORT";
    return -1;
  }
  std::string host = rest.substr(0, colon), service = rest.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    reason = gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  reason = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    reason = std::strerror(errno);
    close_fd(fd);
  }
  freeaddrinfo(list);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

int open_unix(const std::string& path, std::string& reason) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    reason = "bad socket path";
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    reason = std::strerror(errno);
    close_fd(fd);
  }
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
  *child = pid;
  return m;
}

}  // namespace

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
  if (device.rfind("tcp:", 0) == 0) {
    fd = open_tcp(device.substr(4), reason);
  } else if (device.rfind("unix:", 0) == 0) {
    fd = open_unix(device.substr(5), reason);
  } else if (device.rfind("exec:", 0) == 0) {
    fd = open_exec(device.substr(5), &child, reason);
  } else if (device == "pty") {
    std::string name;
    fd = open_master(name, &keep, reason);
    if (fd >= 0) std::printf("COM%d is %s\n", static_cast<int>(com), name.c_str());
  } else {
    fd = open_tty(device, &tty, reason);
  }
  if (fd < 0) {
    std::printf("COM%u (%s): %s\n", com, device.c_str(), reason.c_str());
    return 0;
  }
  set_nonblock(fd);
  d->used = true;
  d->port = port;
  d->fd = fd;
  d->keep_fd = keep;
  d->child = child;
  d->is_tty = tty;
  d->gone = false;
  d->out = std::make_unique<uint8_t[]>(out_size);
  d->out_head = d->out_count = 0;
  d->unflushed = false;
  d->in_pos = d->in_len = 0;
  d->dropped = 0;
  idle_set_serial(fd, false);
  return com_driver_present;
}

void bios_com_enable(uint16_t, uint8_t) {}

void bios_com_init(uint16_t port, uint8_t params) {
  com_dev* d = find(port);
  if (!d || d->fd < 0 || !d->is_tty) return;
  static constexpr speed_t rates[8] = {B110, B150, B300, B600, B1200, B2400, B4800, B9600};
  termios t{};
  if (tcgetattr(d->fd, &t) != 0) return;
  cfsetspeed(&t, rates[(params >> 5) & 7]);
  tcsetattr(d->fd, TCSANOW, &t);
}

void bios_com_send(uint16_t port, uint8_t byte) {
  com_dev* d = find(port);
  if (!d) return;
  if (d->fd < 0) {
    ++d->dropped;
    return;
  }
  if (d->out_count == out_size) {
    pump_write(*d);
    if (d->fd < 0 || d->out_count == out_size) {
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
  if (d->fd >= 0 && out_size - d->out_count < n) pump_write(*d);
  if (d->fd < 0 || out_size - d->out_count < n) {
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
  if (d && d->gone) reap(*d);
  return d && fill_read(*d);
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
}

}  // namespace tessary
