// The real program on every form of serial device: a ping goes out as a SLIP
// frame and its reply comes back, over a TCP stream, a Unix stream, a
// program on a pseudo-terminal, a new pseudo-terminal and a terminal
// device. A device that cannot be opened ends the program with a line that
// says why; a peer that goes away leaves the program running. The terminal
// commands play and modem talk to the far end directly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness/pty_session.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

const std::string startup = "attach port 1 1006\nip address [10.0.0.2]\n";

// The far end's half of SLIP: frames out of the byte stream, and one frame
// for a datagram.
struct slip_reader {
  bytes frame;
  bool escaped = false;
  // Takes line bytes; the datagrams they complete.
  std::vector<bytes> take(const bytes& line) {
    std::vector<bytes> out;
    for (uint8_t c : line) {
      if (c == 0xC0) {
        if (!frame.empty()) out.push_back(frame);
        frame.clear();
      } else if (c == 0xDB) {
        escaped = true;
      } else {
        if (escaped) c = c == 0xDC ? 0xC0 : c == 0xDD ? 0xDB : c;
        escaped = false;
        frame.push_back(c);
      }
    }
    return out;
  }
};

bytes slip_frame(const bytes& d) {
  bytes f{0xC0};
  for (uint8_t c : d) {
    if (c == 0xC0) f.insert(f.end(), {0xDB, 0xDC});
    else if (c == 0xDB) f.insert(f.end(), {0xDB, 0xDD});
    else f.push_back(c);
  }
  f.push_back(0xC0);
  return f;
}

// Ones-complement addition, for mending a checksum after a change.
uint16_t ones_add(uint16_t a, uint16_t b) {
  uint32_t s = uint32_t{a} + b;
  return static_cast<uint16_t>((s & 0xFFFF) + (s >> 16));
}

bool is_echo_request(const bytes& d) {
  return d.size() >= 28 && (d[0] >> 4) == 4 && d[9] == 1 && d[4u * (d[0] & 0x0F)] == 8;
}

// The reply a host would send: addresses swapped (the header sum stays),
// type 8 becomes 0 (the ICMP sum grows by 0800h).
bytes echo_reply_to(bytes d) {
  for (int i = 0; i < 4; ++i) std::swap(d[12 + i], d[16 + i]);
  std::size_t h = 4u * (d[0] & 0x0F);
  d[h] = 0;
  uint16_t sum = static_cast<uint16_t>((d[h + 2] << 8) | d[h + 3]);
  sum = ones_add(sum, 0x0800);
  d[h + 2] = static_cast<uint8_t>(sum >> 8);
  d[h + 3] = static_cast<uint8_t>(sum);
  return d;
}

// Bytes from fd within the wait.
bytes read_some(int fd, std::chrono::milliseconds wait) {
  bytes got;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) == 1) {
    uint8_t buf[2048];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.assign(buf, buf + n);
  }
  return got;
}

// Reads from fd until an echo request is framed, for at most 5 s.
bytes await_echo_request(int fd) {
  slip_reader r;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until)
    for (const bytes& d : r.take(read_some(fd, 100ms)))
      if (is_echo_request(d)) return d;
  return {};
}

// Reads from fd until want bytes have come, for at most 3 s.
std::string await_bytes(int fd, std::size_t want) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + 3s;
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    bytes b = read_some(fd, 100ms);
    got.append(b.begin(), b.end());
  }
  return got;
}

bool write_all(int fd, const bytes& b) { return write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }

struct fd_guard {
  int fd = -1;
  ~fd_guard() { reset(); }
  void reset(int to = -1) {
    if (fd >= 0) close(fd);
    fd = to;
  }
};

int accept_within(int listener, std::chrono::milliseconds wait) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A listening TCP socket on loopback, on a port the kernel picks.
int tcp_listener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

int unix_listener(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The far end of COM1 in one of its forms: what TESSARY_COM1 says, and how
// the test gets hold of the other side once the program runs.
struct line_end {
  temp_dir dir;
  fd_guard listener, far;
  std::string device;
  std::function<bool(pty_session&)> connect;
};

void as_tcp(line_end& e) {
  uint16_t port = 0;
  e.listener.reset(tcp_listener(&port));
  e.device = "tcp:127.0.0.1:" + std::to_string(port);
  e.connect = [&e](pty_session&) {
    e.far.reset(accept_within(e.listener.fd, 5s));
    return e.far.fd >= 0;
  };
}

void as_unix(line_end& e) {
  e.listener.reset(unix_listener(e.dir.file("line")));
  e.device = "unix:" + e.dir.file("line");
  e.connect = [&e](pty_session&) {
    e.far.reset(accept_within(e.listener.fd, 5s));
    return e.far.fd >= 0;
  };
}

// A program on the pseudo-terminal that carries the line to a Unix socket.
void as_exec(line_end& e) {
  as_unix(e);
  e.device = "exec:exec socat - UNIX-CONNECT:" + e.dir.file("line");
}

void as_new_pty(line_end& e) {
  e.device = "pty";
  e.connect = [&e](pty_session& t) {
    if (!t.wait_for("COM1 is /dev/pts/")) return false;
    t.drain(100ms);
    std::string s = t.screen();
    std::size_t at = s.find("COM1 is ") + 8;
    std::string name = s.substr(at, s.find('\r', at) - at);
    e.far.reset(open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (e.far.fd < 0) return false;
    termios tio{};
    tcgetattr(e.far.fd, &tio);
    cfmakeraw(&tio);
    return tcsetattr(e.far.fd, TCSANOW, &tio) == 0;
  };
}

// A terminal device given by path with a speed: the slave of a pty pair
// whose master is the far end.
void as_terminal(line_end& e) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return;
  e.far.reset(m);
  e.device = std::string(ptsname(m)) + "@9600";
  e.connect = [](pty_session&) { return true; };
}

pty_options options_for(const temp_dir& root, const std::string& device) {
  pty_options o;
  o.argv = {TESSARY_BIN};
  o.env["TESSARY_ROOT"] = root.path();
  o.env["TESSARY_COM1"] = device;
  return o;
}

// Pings the far end and answers like a host would; true when the program
// shows the reply.
void ping_round_trip(pty_session& t, int far) {
  t.mark();
  t.type_line("ping [10.0.0.1]");
  bytes request = await_echo_request(far);
  ASSERT_FALSE(request.empty()) << "no echo request came down the line";
  EXPECT_EQ((bytes{request[12], request[13], request[14], request[15]}), (bytes{10, 0, 0, 2}));
  EXPECT_EQ((bytes{request[16], request[17], request[18], request[19]}), (bytes{10, 0, 0, 1}));
  ASSERT_TRUE(write_all(far, slip_frame(echo_reply_to(request))));
  EXPECT_TRUE(t.wait_for("10.0.0.1: echo reply id 0 seq ")) << t.since_mark();
}

struct form_case {
  const char* name;
  void (*make)(line_end&);
};

TEST(DeviceTest, ping_crosses_every_form_of_device) {
  const form_case forms[] = {
      {"tcp", as_tcp}, {"unix", as_unix}, {"exec", as_exec}, {"pty", as_new_pty}, {"terminal", as_terminal},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    line_end e;
    form.make(e);
    ASSERT_FALSE(e.device.empty());
    temp_dir root;
    root.write("brdslip.net", startup);
    pty_session t(options_for(root, e.device));
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(e.connect(t)) << t.screen();
    ASSERT_TRUE(t.wait_for("tessary> ")) << t.screen();
    ping_round_trip(t, e.far.fd);
    t.type_line("exit");
    EXPECT_EQ(t.wait_exit(), 0);
  }
}

TEST(DeviceTest, device_that_cannot_be_opened_ends_the_program_saying_why) {
  temp_dir scratch;
  scratch.write("plain", "not a terminal");
  uint16_t closed_port = 0;
  {
    fd_guard l;
    l.reset(tcp_listener(&closed_port));  // bound and closed again: nobody listens there
  }
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/ttyS9", "No such file or directory"},
      {scratch.file("plain"), "not a terminal device"},
      {"/dev/null@1234", "unsupported speed 1234"},
      {"unix:" + scratch.file("nosocket"), "No such file or directory"},
      {"tcp:127.0.0.1:" + std::to_string(closed_port), "Connection refused"},
      {"tcp:nohost", "expected tcp:HOST:PORT"},
  };
  for (const auto& [device, reason] : cases) {
    SCOPED_TRACE(device);
    temp_dir root;
    root.write("brdslip.net", startup);
    pty_session t(options_for(root, device));
    EXPECT_EQ(t.wait_exit(), 1);
    EXPECT_NE(t.screen().find("COM1 (" + device + "): " + reason +
                              "\r\nNo COMxBIOS support for port 1!\r\nProgram aborting!!!\r\n"),
              std::string::npos)
        << t.screen();
    EXPECT_EQ(t.screen().find("tessary> "), std::string::npos) << "the program went on";
  }
}

TEST(DeviceTest, vanished_peer_leaves_the_program_running) {
  const form_case forms[] = {{"tcp", as_tcp}, {"exec", as_exec}, {"pty", as_new_pty}, {"terminal", as_terminal}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    line_end e;
    form.make(e);
    temp_dir root;
    root.write("brdslip.net", startup);
    pty_session t(options_for(root, e.device));
    ASSERT_TRUE(e.connect(t));
    ASSERT_TRUE(t.wait_for("tessary> "));
    ping_round_trip(t, e.far.fd);
    e.far.reset();  // the far end goes away
    t.drain(200ms);
    for (int i = 0; i < 3; ++i) {
      t.mark();
      t.type_line("ping [10.0.0.1]");
      ASSERT_TRUE(t.wait_for("tessary> ")) << t.screen();
    }
    t.mark();
    t.type_line("ip address");
    EXPECT_TRUE(t.wait_for("10.0.0.2\r\n")) << t.since_mark();
    t.type_line("exit");
    EXPECT_EQ(t.wait_exit(), 0);
  }
}

TEST(DeviceTest, exec_program_that_ends_at_once_is_no_failure) {
  temp_dir root;
  root.write("brdslip.net", startup);
  pty_session t(options_for(root, "exec:exit 0"));
  ASSERT_TRUE(t.wait_for("tessary> "));
  t.drain(300ms);
  t.mark();
  t.type_line("ping [10.0.0.1]");
  t.type_line("ip address");
  EXPECT_TRUE(t.wait_for("10.0.0.2\r\n")) << t.since_mark();
  t.type_line("exit");
  EXPECT_EQ(t.wait_exit(), 0);
}

TEST(DeviceTest, play_and_modem_talk_to_the_line_until_f10) {
  line_end e;
  as_unix(e);
  temp_dir root;
  root.write("brdslip.net", startup);
  root.write("atz.txt", "ATZ\r\n");
  pty_session t(options_for(root, e.device));
  ASSERT_TRUE(e.connect(t));
  ASSERT_TRUE(t.wait_for("tessary> "));

  t.type_line("play atz.txt");
  EXPECT_EQ(await_bytes(e.far.fd, 4), "ATZ\r") << "the file's LF is not sent";
  t.mark();
  ASSERT_TRUE(write_all(e.far.fd, {'O', 'K', '\r', '\n', 'x', '\n', 'y', '\r'}));
  // A CR from the line breaks the line, an LF alone shows nothing.
  EXPECT_TRUE(t.wait_for("OK\r\r\nxy\r\r\n")) << t.since_mark();
  t.type("\x1bOP\x1b[11~");  // F1 twice: nothing goes to the line
  t.type("at");
  EXPECT_EQ(await_bytes(e.far.fd, 2), "at");
  t.mark();
  t.f10();
  EXPECT_TRUE(t.wait_for("tessary> "));

  t.type_line("modem");
  t.drain(200ms);
  t.type("ATH\r");
  EXPECT_EQ(await_bytes(e.far.fd, 4), "ATH\r");
  t.f10();
  EXPECT_TRUE(t.wait_for("tessary> "));
  // SLIP is back on the line afterwards.
  ping_round_trip(t, e.far.fd);
  t.type_line("exit");
  EXPECT_EQ(t.wait_exit(), 0);
}

}  // namespace
}  // namespace tessary::test
