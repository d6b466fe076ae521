// The real program on every form of serial device: a ping goes out as a SLIP
// frame and its reply comes back, over a TCP stream, a Unix stream, a
// program on a pseudo-terminal, a new pseudo-terminal and a terminal
// device. A device that cannot be opened (or a tcp: or unix: form that
// names no peer at all) ends the program with a line that says why; a peer
// that goes away leaves the program running. The terminal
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
#include "tests/link/line_peer.h"

namespace tessary::test {
namespace {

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
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/ttyS9", "No such file or directory"},
      {scratch.file("plain"), "not a terminal device"},
      {"/dev/null@1234", "unsupported speed 1234"},
      {"tcp:nohost", "expected tcp:HOST:PORT"},
      {"tcp:127.0.0.1:99999", "port 99999 is not 1 to 65535"},
      {"tcp:127.0.0.1:65536", "port 65536 is not 1 to 65535"},
      {"tcp:127.0.0.1:0", "port 0 is not 1 to 65535"},
      {"tcp:127.0.0.1:000", "port 000 is not 1 to 65535"},
      {"exec:/nonexistent/prog", "the program cannot be run: command not found (status 127)"},
      {"exec:" + scratch.file("plain"), "the program cannot be run: not executable (status 126)"},
      {"unix:", "bad socket path"},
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

// A program that runs and ends is no failure of the attach; its end is
// told with its status when the line finds it.
TEST(DeviceTest, exec_program_that_ends_at_once_is_no_failure) {
  temp_dir root;
  root.write("brdslip.net", startup);
  pty_session t(options_for(root, "exec:exit 3"));
  EXPECT_TRUE(t.wait_for("COM1 (exec:exit 3): the program ended with status 3\r\n")) << t.screen();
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
