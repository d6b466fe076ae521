// Lines that wait for their peer. A tcp: or unix: line whose listener is
// not there yet is called until it is, and one whose peer goes away is
// called again; a terminal device path that goes away is opened again when
// it is back. Each change is one line on the console, the prompt answers
// throughout, and the line carries frames again once it is back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/harness/pty_session.h"
#include "tests/link/line_peer.h"

namespace tessary::test {
namespace {

using steady = std::chrono::steady_clock;

std::size_t count_of(const std::string& screen, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + text.size())) ++n;
  return n;
}

// A peer that comes and goes. TCP: a socket bound to a loopback port but
// not listening, so that a call is refused and the port stays ours; Unix:
// a path nobody has bound.
struct late_peer {
  temp_dir dir;
  bool tcp = false;
  uint16_t port = 0;
  std::string path;
  fd_guard listener, far;
  std::string device;

  explicit late_peer(bool over_tcp) : tcp(over_tcp) {
    if (tcp) {
      bind_tcp();
      device = "tcp:127.0.0.1:" + std::to_string(port);
    } else {
      path = dir.file("line");
      device = "unix:" + path;
    }
  }
  // Binds the TCP port (the kernel picks it the first time).
  bool bind_tcp() {
    listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    socklen_t len = sizeof sa;
    if (bind(listener.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(listener.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return false;
    port = ntohs(sa.sin_port);
    return true;
  }
  bool listen_now() {
    if (tcp) {
      if (listener.fd < 0 && !bind_tcp()) return false;
      return ::listen(listener.fd, 1) == 0;
    }
    listener.reset(unix_listener(path));
    return listener.fd >= 0;
  }
  bool take_call(std::chrono::milliseconds wait = 12s) {
    far.reset(accept_within(listener.fd, wait));
    return far.fd >= 0;
  }
  // The peer goes away: its connection and its listener close.
  void go_away() {
    far.reset();
    listener.reset();
    if (!tcp) unlink(path.c_str());
  }
};

struct stream_case {
  const char* name;
  bool tcp;
  const char* refused;  // why the first call fails
};

constexpr stream_case stream_cases[] = {
    {"tcp", true, "Connection refused"},
    {"unix", false, "No such file or directory"},
};

TEST(RedialTest, stream_line_waits_for_a_late_peer_and_calls_again_when_it_goes) {
  for (const auto& c : stream_cases) {
    SCOPED_TRACE(c.name);
    late_peer p(c.tcp);
    ASSERT_FALSE(p.device.empty());
    const std::string com = "COM1 (" + p.device + "): ";
    const std::string waiting = "; waiting for the peer\r\n";
    temp_dir root;
    root.write("brdslip.net", startup);
    pty_session t(options_for(root, p.device));
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.wait_for(com + c.refused + waiting)) << t.screen();
    ASSERT_TRUE(t.wait_for("tessary> ")) << t.screen();

    // Five seconds with nobody there: the prompt answers and the calls made
    // meanwhile are not shown one by one.
    for (auto until = steady::now() + 5s; steady::now() < until;) {
      t.mark();
      t.type_line("ip address");
      ASSERT_TRUE(t.wait_for("10.0.0.2\r\n")) << t.since_mark();
      t.drain(400ms);
    }
    EXPECT_EQ(count_of(t.screen(), "COM1 ("), 1u) << t.screen();

    ASSERT_TRUE(p.listen_now());
    ASSERT_TRUE(p.take_call()) << "no call once the peer listened; " << t.screen();
    ASSERT_TRUE(t.wait_for(com + "connected\r\n")) << t.screen();
    ping_round_trip(t, p.far.fd);

    // The peer goes away in the middle: told once; a ping meanwhile is
    // dropped without holding up the prompt.
    p.go_away();
    ASSERT_TRUE(t.wait_for(com + "connection closed" + waiting)) << t.screen();
    t.mark();
    t.type_line("ping [10.0.0.1]");
    EXPECT_TRUE(t.wait_for("tessary> ")) << t.since_mark();
    t.drain(1500ms);

    ASSERT_TRUE(p.listen_now());
    ASSERT_TRUE(p.take_call()) << "no call once the peer was back; " << t.screen();
    ASSERT_TRUE(t.wait_for(com + "connected\r\n")) << t.screen();
    ping_round_trip(t, p.far.fd);
    EXPECT_EQ(count_of(t.screen(), waiting), 2u) << t.screen();
    EXPECT_EQ(count_of(t.screen(), "connected\r\n"), 2u) << t.screen();
    t.type_line("exit");
    EXPECT_EQ(t.wait_exit(), 0);
  }
}

TEST(RedialTest, peer_that_drops_every_call_at_once_is_called_at_a_bounded_rate) {
  late_peer p(false);
  ASSERT_TRUE(p.listen_now());
  temp_dir root;
  root.write("brdslip.net", startup);
  pty_session t(options_for(root, p.device));
  ASSERT_TRUE(t.started());
  // Each call is taken and closed again at once, for four seconds. Called
  // as fast as it drops, the peer would see hundreds; backing off from a
  // quarter of a second, a handful.
  int calls = 0;
  for (auto until = steady::now() + 4s; steady::now() < until;) {
    fd_guard call;
    call.reset(accept_within(p.listener.fd, 100ms));
    if (call.fd >= 0) ++calls;
  }
  EXPECT_GE(calls, 2) << t.screen();
  EXPECT_LE(calls, 8) << t.screen();
  t.drain(200ms);
  EXPECT_LE(count_of(t.screen(), "connection closed; waiting for the peer"), static_cast<std::size_t>(calls));
  t.type_line("exit");
  EXPECT_EQ(t.wait_exit(), 0);
}

// A new pseudo-terminal pair whose terminal side is reached by path through
// a symbolic link, as udev names a USB adapter.
int plug_in(const std::string& link) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || symlink(ptsname(m), link.c_str()) != 0) {
    if (m >= 0) close(m);
    return -1;
  }
  return m;
}

TEST(RedialTest, terminal_device_path_that_goes_away_is_opened_again_at_its_speed) {
  temp_dir dev;
  const std::string link = dev.file("ttyUSB0");
  fd_guard adapter;
  adapter.reset(plug_in(link));
  ASSERT_GE(adapter.fd, 0);
  const std::string device = link + "@9600";
  const std::string com = "COM1 (" + device + "): ";
  temp_dir root;
  root.write("brdslip.net", startup);
  pty_session t(options_for(root, device));
  ASSERT_TRUE(t.wait_for("tessary> ")) << t.screen();
  ping_round_trip(t, adapter.fd);
  t.mark();
  t.type_line("baud 2400");
  ASSERT_TRUE(t.wait_for("tessary> "));

  // Pulled out: the path goes first (so nothing else can be found there),
  // then the device hangs up.
  ASSERT_EQ(unlink(link.c_str()), 0);
  adapter.reset();
  ASSERT_TRUE(t.wait_for("; waiting for the device\r\n")) << t.screen();
  EXPECT_NE(t.screen().find(com), std::string::npos) << t.screen();
  t.mark();
  t.type_line("ping [10.0.0.1]");
  EXPECT_TRUE(t.wait_for("tessary> ")) << t.since_mark();
  t.drain(1500ms);
  EXPECT_EQ(t.screen().find("reopened"), std::string::npos) << "opened again while the path was gone";

  // Plugged in again: a new device under the same path.
  adapter.reset(plug_in(link));
  ASSERT_GE(adapter.fd, 0);
  ASSERT_TRUE(t.wait_for(com + "reopened\r\n")) << t.screen();
  termios tio{};
  ASSERT_EQ(tcgetattr(adapter.fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B2400)) << "the baud command's rate is set again";
  ping_round_trip(t, adapter.fd);
  EXPECT_EQ(count_of(t.screen(), "; waiting for the device"), 1u) << t.screen();
  EXPECT_EQ(count_of(t.screen(), "reopened"), 1u) << t.screen();
  t.type_line("exit");
  EXPECT_EQ(t.wait_exit(), 0);
  unlink(link.c_str());
}

}  // namespace
}  // namespace tessary::test
