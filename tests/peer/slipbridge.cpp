// tessary_slipbridge: carries SLIP frames between a pseudo-terminal and a
// TUN device, so that the kernel's own stack is the host at the far end of
// tessary's serial line.
//
//   tessary_slipbridge [--tun NAME] [--mtu N] [--baud N] [--pcap FILE]
//                      [--drop-seed S --drop-rate R]
//                      [--corrupt-seed S --corrupt-rate R] [--line PATH]
//                      [--listen PATH]
//
// --line PATH takes an existing terminal (another bridge's line) as this
// bridge's line instead of a new pseudo-terminal: a second kernel then
// sits where tessary would, on the far side of the first bridge's line,
// with nothing between but that terminal.
//
// --listen PATH makes the bridge the far end of a unix: line instead: it
// listens on a Unix stream socket at PATH, prints "unix PATH" as its first
// line and carries the frames of the one connection it takes; frames from
// the kernel while nobody is connected are lost. SIGUSR1 takes the line
// away (the connection and the listener close, the path goes) and, sent
// again, brings it back (the bridge listens again), as an emulator that
// restarts would.
//
// It creates the TUN device (no packet information header), opens a new
// pseudo-terminal and prints "pty /dev/pts/N" as its first line. The bridge
// keeps the terminal side open itself, raw, so that the program on the line
// may open, close and reopen it. Frames from the TUN device are written to
// the terminal; frames from the terminal are decoded and written to the TUN
// device. --baud paces both directions to N baud at 10 bits a byte; the
// drop and corrupt rates (0..1) lose or flip line bytes in both directions,
// from seeded generators, with at most one flipped bit a frame: two flips of
// the same bit of two 16-bit words, one set and one cleared, cancel in the
// Internet checksum, and no stack at either end could see that damage. SIGTERM and SIGINT end it; it then
// prints its counters on standard error.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "tests/harness/line_pacer.h"

namespace {

constexpr uint8_t slip_end = 0xC0;
constexpr uint8_t slip_esc = 0xDB;
constexpr uint8_t slip_esc_end = 0xDC;
constexpr uint8_t slip_esc_esc = 0xDD;

constexpr std::size_t max_datagram = 65535;
constexpr std::size_t line_queue_limit = 512 * 1024;  // bytes waiting for the terminal

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t toggle_requested = 0;
void on_signal(int) { stop_requested = 1; }
void on_toggle(int) { toggle_requested = 1; }

using steady = std::chrono::steady_clock;

struct options {
  std::string tun = "tsy0";
  std::string pcap;
  std::string line;
  std::string listen;
  int mtu = 0;
  long baud = 0;
  uint32_t drop_seed = 1, corrupt_seed = 1;
  double drop_rate = 0, corrupt_rate = 0;
};

struct counters {
  unsigned long frames_to_line = 0, frames_from_line = 0;
  unsigned long bad_frames = 0, frames_lost_full = 0;
  unsigned long bytes_dropped = 0, bytes_corrupted = 0;
};

// Seeded byte damage: drops or flips line bytes at the given rates.
struct damage {
  std::mt19937 drop_rng, corrupt_rng;
  std::uniform_real_distribution<double> u{0.0, 1.0};
  double drop_rate = 0, corrupt_rate = 0;
  counters* c = nullptr;
  bool frame_flipped = false;  // a bit of the frame on the line is flipped already

  // Applies the damage to buf in place; returns the bytes kept.
  std::size_t apply(uint8_t* buf, std::size_t n) {
    if (drop_rate <= 0 && corrupt_rate <= 0) return n;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      uint8_t b = buf[i];
      if (drop_rate > 0 && u(drop_rng) < drop_rate) {
        ++c->bytes_dropped;
        continue;
      }
      if (corrupt_rate > 0 && u(corrupt_rng) < corrupt_rate) {
        auto bit = static_cast<uint8_t>(1u << (corrupt_rng() % 8));
        if (!frame_flipped) {
          b ^= bit;
          ++c->bytes_corrupted;
          frame_flipped = true;
        }
      }
      if (b == slip_end) frame_flipped = false;
      buf[kept++] = b;
    }
    return kept;
  }
};

// Decodes line bytes into datagrams.
struct slip_decoder {
  std::vector<uint8_t> frame;
  bool escaped = false;
  bool overlong = false;

  // Feeds one byte; true when a complete frame is in `frame`.
  bool feed(uint8_t c) {
    if (c == slip_end) {
      escaped = false;
      bool done = !frame.empty() && !overlong;
      if (!done) frame.clear();
      overlong = false;
      return done;
    }
    if (c == slip_esc) {
      escaped = true;
      return false;
    }
    if (escaped) {
      escaped = false;
      if (c == slip_esc_end) c = slip_end;
      else if (c == slip_esc_esc) c = slip_esc;
    }
    if (frame.size() >= max_datagram) {
      overlong = true;
      return false;
    }
    frame.push_back(c);
    return false;
  }
};

void encode(const uint8_t* p, std::size_t n, std::vector<uint8_t>& out) {
  out.clear();
  out.push_back(slip_end);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == slip_end) {
      out.push_back(slip_esc);
      out.push_back(slip_esc_end);
    } else if (p[i] == slip_esc) {
      out.push_back(slip_esc);
      out.push_back(slip_esc_esc);
    } else {
      out.push_back(p[i]);
    }
  }
  out.push_back(slip_end);
}

// A capture file of raw IP datagrams (link type 101), flushed per record so
// that it stays readable whenever the bridge is stopped.
struct pcap_file {
  std::FILE* f = nullptr;

  bool open(const std::string& path) {
    f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const uint32_t head[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 101};
    std::fwrite(head, sizeof head, 1, f);
    std::fflush(f);
    return true;
  }
  void write(const uint8_t* p, std::size_t n) {
    if (!f) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint32_t rec[4] = {static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000),
                             static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
    std::fwrite(rec, sizeof rec, 1, f);
    std::fwrite(p, 1, n, f);
    std::fflush(f);
  }
  ~pcap_file() {
    if (f) std::fclose(f);
  }
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tessary_slipbridge: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tessary_slipbridge [--tun NAME] [--mtu N] [--baud N] [--pcap FILE]\n"
               "         [--drop-seed S --drop-rate R] [--corrupt-seed S --corrupt-rate R] [--line PATH]\n"
               "         [--listen PATH]\n");
  std::exit(2);
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    char* end = nullptr;
    errno = 0;
    if (a == "--tun") {
      o.tun = v;
      if (o.tun.empty() || o.tun.size() >= IFNAMSIZ) usage();
      continue;
    }
    if (a == "--pcap") {
      o.pcap = v;
      continue;
    }
    if (a == "--line") {
      o.line = v;
      continue;
    }
    if (a == "--listen") {
      o.listen = v;
      if (o.listen.empty() || o.listen.size() >= sizeof(sockaddr_un::sun_path)) usage();
      continue;
    }
    if (a == "--drop-rate" || a == "--corrupt-rate") {
      double r = std::strtod(v, &end);
      if (errno || *end || r < 0 || r > 1) usage();
      (a == "--drop-rate" ? o.drop_rate : o.corrupt_rate) = r;
      continue;
    }
    long n = std::strtol(v, &end, 10);
    if (errno || *end || n < 0) usage();
    if (a == "--mtu" && n >= 68 && n <= 65535) o.mtu = static_cast<int>(n);
    else if (a == "--baud" && n <= 100000000) o.baud = n;
    else if (a == "--drop-seed") o.drop_seed = static_cast<uint32_t>(n);
    else if (a == "--corrupt-seed") o.corrupt_seed = static_cast<uint32_t>(n);
    else usage();
  }
  return o;
}

int open_tun(const options& o) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("/dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", o.tun.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) fail("TUNSETIFF");
  if (o.mtu > 0) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) fail("socket");
    ifreq m{};
    std::snprintf(m.ifr_name, IFNAMSIZ, "%s", o.tun.c_str());
    m.ifr_mtu = o.mtu;
    if (ioctl(s, SIOCSIFMTU, &m) != 0) fail("SIOCSIFMTU");
    close(s);
  }
  return fd;
}

bool make_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// The master for the bridge; *keep is the bridge's own copy of the
// terminal side, which keeps the line alive while nobody else has it open.
int open_pty(int* keep, std::string& name) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) fail("posix_openpt");
  const char* n = ptsname(m);
  if (!n) fail("ptsname");
  name = n;
  int s = open(n, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) fail(n);
  if (!make_raw(s)) fail("tcsetattr");
  *keep = s;
  return m;
}

// A listening Unix stream socket at path (an old one there is replaced).
int listen_unix(const std::string& path) {
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) fail(path.c_str());
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  options o = parse(argc, argv);
  counters c;

  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  struct sigaction ta{};
  ta.sa_handler = on_toggle;
  sigemptyset(&ta.sa_mask);
  sigaction(SIGUSR1, &ta, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The signals stay blocked except inside ppoll, so none is missed.
  sigset_t block, during_poll;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &during_poll);
  sigdelset(&during_poll, SIGTERM);
  sigdelset(&during_poll, SIGINT);
  sigdelset(&during_poll, SIGUSR1);

  pcap_file pcap;
  if (!o.pcap.empty() && !pcap.open(o.pcap)) fail(o.pcap.c_str());
  int tun = open_tun(o);
  int keep = -1;
  std::string name = o.line;
  int master = -1;
  int listener = -1;  // --listen: where the line's connection comes from
  if (!o.listen.empty()) {
    listener = listen_unix(o.listen);
    std::printf("unix %s\n", o.listen.c_str());
  } else if (o.line.empty()) {
    master = open_pty(&keep, name);
    std::printf("pty %s\n", name.c_str());
  } else {
    master = open(o.line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || !make_raw(master)) fail(o.line.c_str());
    std::printf("pty %s\n", name.c_str());
  }
  std::fflush(stdout);

  // Both directions at --baud, 10 bits a byte.
  tessary::test::line_pacer to_line = tessary::test::line_pacer::at_baud(o.baud), from_line = to_line;
  // Each direction has generators of its own, so what is damaged depends
  // only on the byte's place in its own stream.
  damage dmg_in, dmg_out;
  for (damage* d : {&dmg_in, &dmg_out}) {
    uint32_t k = d == &dmg_in ? 0 : 1;
    d->drop_rng.seed(o.drop_seed + k);
    d->corrupt_rng.seed(o.corrupt_seed + k);
    d->drop_rate = o.drop_rate;
    d->corrupt_rate = o.corrupt_rate;
    d->c = &c;
  }

  slip_decoder dec;
  std::deque<uint8_t> line_out;  // encoded frames waiting for the terminal
  std::vector<uint8_t> packet(max_datagram + 1), encoded;
  uint8_t buf[4096];

  // A --listen line's connection ends: what waited for it is lost, and a
  // partial frame from it is no start for the next connection's.
  auto drop_connection = [&]() {
    if (master >= 0) close(master);
    master = -1;
    line_out.clear();
    dec = slip_decoder{};
  };

  while (!stop_requested) {
    if (toggle_requested && !o.listen.empty()) {
      toggle_requested = 0;
      if (listener >= 0) {
        drop_connection();
        close(listener);
        listener = -1;
        unlink(o.listen.c_str());
        std::fprintf(stderr, "tessary_slipbridge: line taken away\n");
      } else {
        listener = listen_unix(o.listen);
        std::fprintf(stderr, "tessary_slipbridge: listening again\n");
      }
    }
    if (listener >= 0 && master < 0) {
      master = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (master >= 0) std::fprintf(stderr, "tessary_slipbridge: line connected\n");
    }
    bool line_open = master >= 0;
    // Frames from the kernel, as long as the line queue has room.
    for (int i = 0; i < 64 && line_out.size() < line_queue_limit; ++i) {
      ssize_t n = read(tun, packet.data(), packet.size());
      if (n <= 0) break;
      if (!line_open) {
        ++c.frames_lost_full;  // nobody on the line
        continue;
      }
      pcap.write(packet.data(), static_cast<std::size_t>(n));
      std::vector<uint8_t>& f = encoded;
      encode(packet.data(), static_cast<std::size_t>(n), f);
      std::size_t kept = dmg_out.apply(f.data(), f.size());
      line_out.insert(line_out.end(), f.begin(), f.begin() + static_cast<std::ptrdiff_t>(kept));
      ++c.frames_to_line;
    }
    // Drain any further kernel frames when the line is full: they are lost
    // as on a real line whose modem buffer overflows.
    if (line_out.size() >= line_queue_limit) {
      while (read(tun, packet.data(), packet.size()) > 0) ++c.frames_lost_full;
    }

    // Line bytes to the terminal, paced.
    while (line_open && !line_out.empty()) {
      std::size_t n = to_line.allow(std::min(line_out.size(), sizeof buf), steady::now());
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i) buf[i] = line_out[i];
      ssize_t w = write(master, buf, n);
      if (w < 0 && listener >= 0 && errno != EAGAIN && errno != EINTR) {
        drop_connection();
        line_open = false;
        break;
      }
      if (w <= 0) break;
      line_out.erase(line_out.begin(), line_out.begin() + w);
      to_line.spend(static_cast<std::size_t>(w));
      if (static_cast<std::size_t>(w) < n) break;
    }

    // Line bytes from the terminal, paced, decoded into kernel frames.
    for (int i = 0; line_open && i < 64; ++i) {
      std::size_t want = from_line.allow(sizeof buf, steady::now());
      if (want == 0) break;
      ssize_t n = read(master, buf, want);
      if (listener >= 0 && (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))) {
        std::fprintf(stderr, "tessary_slipbridge: line closed by the other end\n");
        drop_connection();
        line_open = false;
        break;
      }
      if (n <= 0) break;
      from_line.spend(static_cast<std::size_t>(n));
      std::size_t kept = dmg_in.apply(buf, static_cast<std::size_t>(n));
      for (std::size_t k = 0; k < kept; ++k) {
        if (!dec.feed(buf[k])) continue;
        pcap.write(dec.frame.data(), dec.frame.size());
        // The kernel checks the header; a frame too short for one is dropped here.
        if (dec.frame.size() < 20 || write(tun, dec.frame.data(), dec.frame.size()) < 0) ++c.bad_frames;
        else ++c.frames_from_line;
        dec.frame.clear();
      }
    }

    pollfd p[3] = {{tun, 0, 0}, {master, 0, 0}, {master < 0 ? listener : -1, POLLIN, 0}};
    if (line_out.size() < line_queue_limit) p[0].events = POLLIN;
    int timeout = -1;
    if (!line_out.empty()) {
      int w = to_line.wait_ms(steady::now());
      if (w == 0) p[1].events |= POLLOUT;
      else timeout = w;
    }
    int r = from_line.wait_ms(steady::now());
    if (r == 0) p[1].events |= POLLIN;
    else if (timeout < 0 || r < timeout) timeout = r;
    timespec ts{}, *tsp = nullptr;
    if (timeout >= 0) {
      ts.tv_sec = timeout / 1000;
      ts.tv_nsec = static_cast<long>(timeout % 1000) * 1000000L;
      tsp = &ts;
    }
    if (ppoll(p, 3, tsp, &during_poll) < 0 && errno != EINTR) fail("ppoll");
  }

  std::fprintf(stderr,
               "tessary_slipbridge: frames to line %lu from line %lu bad %lu lost %lu; "
               "bytes dropped %lu corrupted %lu\n",
               c.frames_to_line, c.frames_from_line, c.bad_frames, c.frames_lost_full, c.bytes_dropped,
               c.bytes_corrupted);
  if (master >= 0) close(master);
  if (listener >= 0) {
    close(listener);
    unlink(o.listen.c_str());
  }
  if (keep >= 0) close(keep);
  close(tun);
  return 0;
}
