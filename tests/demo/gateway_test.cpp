// slirpgw on its own: the test is the SLIP host at the far end of a socket
// pair and checks what the gateway hands back, what it drops and how it
// ends; then its framing code against golden bytes.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo/slip_codec.h"
#include "tests/demo/demo_support.h"
#include "tests/harness/pty_session.h"

namespace tessary::test {
namespace {

using bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// The gateway's network plan, as a SLIP host on the line sees it.
constexpr std::uint32_t gw_host = 0x0A000202;   // 10.0.2.2
constexpr std::uint32_t gw_guest = 0x0A00020F;  // 10.0.2.15

std::uint16_t inet_sum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) s += std::uint32_t{p[i]} << 8 | p[i + 1];
  if (n & 1) s += std::uint32_t{p[n - 1]} << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

void put16(bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

std::uint32_t get32(const bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         b[at + 3];
}

// The 20-byte IPv4 header of a datagram from the SLIP host, at the front
// of d, which is already the datagram's full size; its checksum made.
void put_ip_header(bytes& d, std::uint16_t id, std::uint16_t frag, std::uint8_t protocol, std::uint32_t dst) {
  d[0] = 0x45;
  put16(d, 2, static_cast<std::uint16_t>(d.size()));
  put16(d, 4, id);
  put16(d, 6, frag);
  d[8] = 64;
  d[9] = protocol;
  put32(d, 12, gw_guest);
  put32(d, 16, dst);
  put16(d, 10, inet_sum(d.data(), 20));
}

// An ICMP echo request from the SLIP host to the gateway's host address.
bytes echo_request(std::uint16_t id, const bytes& payload) {
  bytes d(28 + payload.size(), 0);
  put_ip_header(d, id, 0, 1, gw_host);
  d[20] = 8;
  put16(d, 24, id);
  put16(d, 26, 1);
  std::copy(payload.begin(), payload.end(), d.begin() + 28);
  put16(d, 22, inet_sum(d.data() + 20, d.size() - 20));
  return d;
}

// Frames written independently of the gateway's own encoder.
bytes frame(const bytes& d) {
  bytes f{0xC0};
  for (std::uint8_t c : d) {
    if (c == 0xC0) {
      f.push_back(0xDB);
      f.push_back(0xDC);
    } else if (c == 0xDB) {
      f.push_back(0xDB);
      f.push_back(0xDD);
    } else {
      f.push_back(c);
    }
  }
  f.push_back(0xC0);
  return f;
}

// slirpgw with its standard input and output on one end of a socket pair.
class GatewayLine : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::vector<std::string> argv{SLIRPGW_BIN, "--log", dir.file("gw.log")};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = spawn_on(argv, sv[1], sv[1], dir.file("stderr"));
    close(sv[1]);
    line = sv[0];
    ASSERT_GT(pid, 0);
  }

  void TearDown() override {
    if (line >= 0) close(line);
    if (pid > 0) stop_process(pid);
  }

  void send(const bytes& b) {
    ASSERT_EQ(write(line, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }

  // The next complete datagram from the gateway, or empty after the time.
  bytes receive(milliseconds timeout = milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (std::size_t i = 0; i < rx.size(); ++i) {
        if (rx[i] != 0xC0) continue;
        bytes d;
        bool esc = false;
        for (std::size_t k = 0; k < i; ++k) {
          std::uint8_t c = rx[k];
          if (esc) {
            d.push_back(c == 0xDC ? 0xC0 : c == 0xDD ? 0xDB : c);
            esc = false;
          } else if (c == 0xDB) {
            esc = true;
          } else {
            d.push_back(c);
          }
        }
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(i + 1));
        if (!d.empty()) return d;
        i = static_cast<std::size_t>(-1);
      }
      pollfd p{line, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        std::uint8_t buf[4096];
        ssize_t n = read(line, buf, sizeof buf);
        if (n <= 0) break;
        rx.insert(rx.end(), buf, buf + n);
      }
    }
    return {};
  }

  // Ends the line and returns the gateway's exit status.
  int end_line() {
    close(line);
    line = -1;
    int status = wait_process(pid, milliseconds(5000));
    pid = -1;
    return status;
  }

  temp_dir dir;
  pid_t pid = -1;
  int line = -1;
  bytes rx;
};

TEST_F(GatewayLine, echo_request_with_framing_bytes_comes_back_whole) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  bytes payload{0xC0, 0xDB, 0xDC, 0xDD, 0xC0, 0xC0, 'x', 0xDB};
  ASSERT_NO_FATAL_FAILURE(send(frame(echo_request(0x1234, payload))));
  bytes r = receive();
  ASSERT_EQ(r.size(), 28 + payload.size());
  EXPECT_EQ(r[0], 0x45);
  EXPECT_EQ(r[9], 1);
  EXPECT_EQ(get32(r, 12), gw_host);
  EXPECT_EQ(get32(r, 16), gw_guest);
  EXPECT_EQ(inet_sum(r.data(), 20), 0);
  EXPECT_EQ(r[20], 0);  // echo reply
  EXPECT_EQ(inet_sum(r.data() + 20, r.size() - 20), 0);
  EXPECT_EQ(bytes(r.begin() + 28, r.end()), payload);
  EXPECT_EQ(end_line(), 0);
}

TEST_F(GatewayLine, frames_that_are_not_datagrams_are_dropped_and_the_line_goes_on) {
  ASSERT_NO_FATAL_FAILURE(start({"--mtu", "576"}));
  bytes v6(40, 0);
  v6[0] = 0x60;
  bytes runt{0x45, 0, 0, 5, 0};
  bytes overlong = echo_request(7, bytes(600 - 28, 0x55));
  bytes end_only{0xC0, 0xC0, 0xC0};
  for (const bytes& f : {frame(v6), frame(runt), frame(overlong), end_only})
    ASSERT_NO_FATAL_FAILURE(send(f));
  bytes ok = echo_request(8, {'o', 'k'});
  ASSERT_NO_FATAL_FAILURE(send(frame(ok)));
  bytes r = receive();
  ASSERT_EQ(r.size(), ok.size());
  EXPECT_EQ(r[20], 0);
  EXPECT_EQ(r[24] << 8 | r[25], 8) << "the reply answers the last request only";
  EXPECT_TRUE(receive(milliseconds(300)).empty());
  EXPECT_EQ(end_line(), 0);
  std::string log = read_file(dir.file("gw.log"));
  EXPECT_NE(log.find("1 datagrams from the line, 1 to it; dropped: 2 not IPv4, 0 over MTU, "
                     "0 line backed up, 1 overlong, 0 bad escapes"),
            std::string::npos)
      << log;
}

TEST_F(GatewayLine, sigterm_ends_it_with_status_0) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_NO_FATAL_FAILURE(send(frame(echo_request(1, {}))));
  ASSERT_FALSE(receive().empty());
  kill(pid, SIGTERM);
  int status = wait_process(pid, milliseconds(5000));
  pid = -1;
  EXPECT_EQ(status, 0);
  EXPECT_NE(read_file(dir.file("gw.log")).find("signal 15: ending"), std::string::npos);
}

// A TCP segment from the SLIP host carrying text, as an FTP client's
// control connection would; `frag` is the flags and offset word.
bytes tcp_segment(std::uint32_t dst, std::uint16_t dport, const std::string& text, std::uint16_t frag = 0) {
  bytes d(40 + text.size(), 0);
  put_ip_header(d, 77, frag, 6, dst);
  put16(d, 20, 1025);
  put16(d, 22, dport);
  put32(d, 24, 1000);
  put32(d, 28, 1);
  d[32] = 0x50;
  d[33] = 0x18;  // ACK PSH
  put16(d, 34, 4096);
  std::copy(text.begin(), text.end(), d.begin() + 40);
  bytes pseudo(12 + d.size() - 20, 0);
  std::copy(d.begin() + 12, d.begin() + 20, pseudo.begin());
  pseudo[9] = 6;
  put16(pseudo, 10, static_cast<std::uint16_t>(d.size() - 20));
  std::copy(d.begin() + 20, d.end(), pseudo.begin() + 12);
  put16(d, 36, inet_sum(pseudo.data(), pseudo.size()));
  return d;
}

std::string port_text(int port) {
  return std::to_string(port >> 8) + "," + std::to_string(port & 0xFF);
}

bool answers(int port) {
  int c = connect_loopback(port);
  if (c >= 0) close(c);
  return c >= 0;
}

// Only a PORT naming the SLIP host, sent to the gateway's host address in
// one unfragmented segment, opens a forward of this machine's port.
TEST_F(GatewayLine, ftp_port_naming_the_slip_host_is_forwarded_and_nothing_else) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  struct refused_case {
    const char* name;
    std::uint32_t dst;
    std::string (*text)(int port);
    std::uint16_t frag;
  };
  const refused_case refused[] = {
      {"another address named", gw_host, [](int p) { return "PORT 10,0,2,16," + port_text(p) + "\r\n"; }, 0},
      {"to slirp's DNS address", 0x0A000203, [](int p) { return "PORT 10,0,2,15," + port_text(p) + "\r\n"; }, 0},
      {"no line end", gw_host, [](int p) { return "PORT 10,0,2,15," + port_text(p); }, 0},
      {"a port byte over 255", gw_host,
       [](int p) { return "PORT 10,0,2,15," + std::to_string(p >> 8) + "," + std::to_string((p & 0xFF) + 256) + "\r\n"; },
       0},
      {"a first fragment", gw_host, [](int p) { return "PORT 10,0,2,15," + port_text(p) + "\r\n"; }, 0x2000},
      {"not at the start", gw_host, [](int p) { return "NOOP PORT 10,0,2,15," + port_text(p) + "\r\n"; }, 0},
      {"EPRT", gw_host, [](int p) { return "EPRT 10,0,2,15," + port_text(p) + "\r\n"; }, 0},
  };
  std::vector<int> ports;
  for (const auto& c : refused) {
    int p = free_loopback_port();
    ports.push_back(p);
    ASSERT_NO_FATAL_FAILURE(send(frame(tcp_segment(c.dst, 21, c.text(p), c.frag))));
  }
  loopback_listener busy;
  ASSERT_NO_FATAL_FAILURE(send(frame(tcp_segment(gw_host, 21, "PORT 10,0,2,15," + port_text(busy.port) + "\r\n"))));
  int wanted = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(send(frame(tcp_segment(gw_host, 2121, "port 10,0,2,15," + port_text(wanted) + "\r\n"))));

  // The line is taken in order: once the last forward is up, the others
  // have been seen.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = answers(wanted);
    if (!up) usleep(20000);
  }
  EXPECT_TRUE(up) << read_file(dir.file("gw.log"));
  for (std::size_t i = 0; i < ports.size(); ++i)
    EXPECT_FALSE(answers(ports[i])) << refused[i].name << ": forwarded";
  std::string log = read_file(dir.file("gw.log"));
  EXPECT_NE(log.find("ftp: PORT to 10.0.2.2:2121 names 127.0.0.1:" + std::to_string(wanted)), std::string::npos)
      << log;
  // A port taken here: another one, written with as many digits so the
  // text keeps its length, carries the data to the guest's port instead.
  EXPECT_NE(log.find("ftp: 127.0.0.1:" + std::to_string(busy.port) + " is in use here"), std::string::npos) << log;
  std::string busy_tail = ", forwarded to the guest's " + std::to_string(busy.port) + "\n";
  std::size_t tail_at = log.find(busy_tail);
  ASSERT_NE(tail_at, std::string::npos) << log;
  std::size_t named_at = log.rfind("127.0.0.1:", tail_at);
  ASSERT_NE(named_at, std::string::npos) << log;
  int instead = std::atoi(log.c_str() + named_at + 10);
  EXPECT_NE(instead, busy.port);
  EXPECT_EQ(port_text(instead).size(), port_text(busy.port).size()) << instead;
  EXPECT_TRUE(answers(instead)) << instead;
  EXPECT_EQ(end_line(), 0);
  // No refused case made a rewrite of some other port either.
  EXPECT_NE(read_file(dir.file("gw.log")).find(", 2 FTP PORTs"), std::string::npos);
}

// A terminal on its standard input is made raw for the run and put back.
TEST(GatewayTerminal, modes_are_restored_when_the_line_hangs_up) {
  temp_dir dir;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);  // the gateway holds only its own side
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  pid_t pid = spawn_on({SLIRPGW_BIN}, slave, slave, dir.file("stderr"));
  ASSERT_GT(pid, 0);
  termios during{};
  bool raw = false;
  for (int i = 0; i < 100 && !raw; ++i) {
    usleep(20000);
    raw = tcgetattr(slave, &during) == 0 && !(during.c_lflag & (ICANON | ECHO));
  }
  EXPECT_TRUE(raw) << "the line is not raw while the gateway runs";
  kill(pid, SIGHUP);
  EXPECT_EQ(wait_process(pid, milliseconds(5000)), 0);
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  close(slave);
  close(master);
}

struct bad_args_case {
  std::vector<std::string> args;
  const char* message;
};

TEST(GatewayOptions, bad_arguments_end_with_status_2_and_a_message) {
  const bad_args_case cases[] = {
      {{"--hostfwd", "tcp:0:23"}, "bad forward 'tcp:0:23'"},
      {{"--hostfwd", "tcp:2323"}, "bad forward 'tcp:2323'"},
      {{"--hostfwd", "tcp:2323:65536"}, "bad forward"},
      {{"--hostfwd", "sctp:1:2"}, "bad forward"},
      {{"--hostfwd=tcp:12x:23"}, "bad forward"},
      {{"--mtu", "67"}, "bad MTU '67'"},
      {{"--mtu", "65522"}, "bad MTU"},
      {{"--mtu"}, "option '--mtu' needs a value"},
      {{"--log", ""}, "needs a file name"},
      {{"--help=yes"}, "unknown argument"},
      {{"extra"}, "unknown argument 'extra'"},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    std::vector<std::string> argv{SLIRPGW_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    int devnull = open("/dev/null", O_RDWR);
    pid_t pid = spawn_on(argv, devnull, devnull, dir.file("stderr"));
    close(devnull);
    EXPECT_EQ(wait_process(pid, milliseconds(5000)), 2) << c.args[0];
    std::string err = read_file(dir.file("stderr"));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("Try 'slirpgw --help'"), std::string::npos) << err;
  }
}

TEST(GatewayOptions, help_and_version_print_and_end_with_status_0) {
  const struct {
    const char* arg;
    const char* shown;
  } cases[] = {
      {"--help", "Usage: slirpgw [OPTION]...\n"},
      {"--help", "  --hostfwd tcp:HOSTPORT:GUESTPORT\n"},
      {"--version", "slirpgw "},
      {"--version", ", libslirp "},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    int out = open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    int devnull = open("/dev/null", O_RDWR);
    pid_t pid = spawn_on({SLIRPGW_BIN, c.arg}, devnull, out, dir.file("stderr"));
    close(devnull);
    close(out);
    EXPECT_EQ(wait_process(pid, milliseconds(5000)), 0) << c.arg;
    EXPECT_NE(read_file(dir.file("stdout")).find(c.shown), std::string::npos) << c.arg;
    EXPECT_EQ(read_file(dir.file("stderr")), "") << c.arg;
  }
}

TEST(GatewayOptions, a_forward_port_in_use_ends_with_status_1) {
  temp_dir dir;
  loopback_listener busy;
  ASSERT_GE(busy.fd, 0);
  std::string fwd = "tcp:" + std::to_string(busy.port) + ":23";
  int devnull = open("/dev/null", O_RDWR);
  pid_t pid = spawn_on({SLIRPGW_BIN, "--hostfwd", fwd}, devnull, devnull, dir.file("stderr"));
  close(devnull);
  EXPECT_EQ(wait_process(pid, milliseconds(5000)), 1);
  EXPECT_NE(read_file(dir.file("stderr")).find("cannot forward " + fwd), std::string::npos);
}

// --- the framing code --------------------------------------------------------

TEST(SlipCodec, encode_escapes_end_and_esc_between_two_ends) {
  bytes out;
  gw::slip_encode(bytes{0x01, 0xC0, 0xDB, 0xDC, 0xDD}, out);
  EXPECT_EQ(out, (bytes{0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0xDC, 0xDD, 0xC0}));
}

struct decode_case {
  const char* name;
  bytes line;
  std::vector<bytes> frames;  // what the decoder reports, in order
  unsigned long overruns;
  unsigned long bad_escapes;
};

TEST(SlipCodec, decoder_cases) {
  const decode_case cases[] = {
      {"plain", {1, 2, 3, 0xC0}, {{1, 2, 3}}, 0, 0},
      {"escapes", {0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {{0xC0, 0xDB}}, 0, 0},
      {"empty frames are not reported", {0xC0, 0xC0, 9, 0xC0, 0xC0}, {{9}}, 0, 0},
      {"bad escape keeps the byte", {0xDB, 0x41, 0xC0}, {{0x41}}, 0, 1},
      {"exactly the capacity", {1, 2, 3, 4, 0xC0}, {{1, 2, 3, 4}}, 0, 0},
      {"one over is dropped whole", {1, 2, 3, 4, 5, 0xC0, 6, 0xC0}, {{6}}, 1, 0},
      {"END cancels a pending escape", {0xDB, 0xC0, 7, 0xC0}, {{7}}, 0, 0},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 8> buf;
    buf.fill(0xEE);
    gw::slip_decoder d;
    d.frame = buf.data();
    d.capacity = 4;
    std::vector<bytes> got;
    for (std::uint8_t b : c.line) {
      std::size_t n = gw::slip_rx_byte(d, b);
      if (n > 0) got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(got, c.frames) << c.name;
    EXPECT_EQ(d.overruns, c.overruns) << c.name;
    EXPECT_EQ(d.bad_escapes, c.bad_escapes) << c.name;
    EXPECT_EQ(buf[4], 0xEE) << c.name << ": written past the capacity";
  }
}

}  // namespace
}  // namespace tessary::test
