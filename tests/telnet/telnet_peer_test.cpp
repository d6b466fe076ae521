// Telnet sessions against the kernel's stack over the SLIP line: an echo
// server, the system's own telnetd with a shell, the kernel's telnet client
// calling tessary's server, the fifth call refused, and a large upload and
// a large recording carried byte for byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/pattern_bytes.h"
#include "tests/peer/peer_net.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

class TelnetPeerTest : public PeerTest {
 protected:
  pty_session& con() { return tsy->console(); }

  // F10 and the prompt it brings.
  void to_prompt() {
    con().mark();
    con().f10();
    expect_shown("tessary> ");
  }

  // Waits until the screen since the mark shows text; fails the test with
  // the screen otherwise.
  void expect_shown(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::string before = con().since_mark();
    EXPECT_TRUE(con().wait_for(text, timeout)) << "waiting for '" << text << "'; screen: " << before
                                               << con().since_mark();
  }

  // The system's telnetd on 10.0.0.1:23 with the options given; socat hands
  // each accepted connection to it as its standard input and output, as
  // inetd would. Returns socat's process.
  pid_t start_telnetd(const std::string& options) {
    pid_t server = net->spawn_in_ns({"socat", "TCP4-LISTEN:23,bind=10.0.0.1,reuseaddr",
                                     "EXEC:/usr/sbin/telnetd " + options + ",nofork"});
    EXPECT_GT(server, 0);
    if (server > 0) wait_listening(23);
    return server;
  }

  // No option bytes on the screen: only text and line control.
  static void expect_text_only(const std::string& screen) {
    std::size_t stray = screen.find_first_not_of(
        " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\r\n\b\a");
    unsigned stray_byte = stray < screen.size() ? static_cast<unsigned char>(screen[stray]) : 0u;
    EXPECT_EQ(stray, std::string::npos) << "stray byte " << stray_byte << " on the screen: " << screen;
  }

  // A TCP connection of the kernel's to tessary's port, made by the test;
  // -1 on failure.
  int connect_to_tessary(uint16_t port) {
    int fd = net->socket_in_ns(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, tessary_address, &to.sin_addr);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Everything the socket brings until the peer closes or the time is up.
  static std::string read_to_end(int fd, std::chrono::milliseconds timeout, bool* closed) {
    std::string got;
    *closed = false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = n == 0;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Waits until a program in the namespace listens on the TCP port, bounded;
  // fails the test otherwise.
  void wait_listening(uint16_t port) {
    if (!net->wait_listening(port)) ADD_FAILURE() << "nothing listens on port " << port;
  }

  // Waits until a file holds text, bounded.
  static bool file_shows(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (read_file(path).find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // About 1 MiB of printable text in lines: what an upload (read as text)
  // and the screen carry unchanged.
  static std::string big_text() { return printable_lines((1u << 20) - 64, 12345); }

  // The TCP payloads tessary sent to a port of the kernel's, one string a
  // segment, in the order captured.
  static std::vector<std::string> payloads_to(const LineCapture& capture, uint16_t port) {
    std::vector<std::string> out;
    for (const line_packet& p : capture.packets()) {
      ip_view ip(p.bytes);
      if (p.from_kernel || !ip.valid() || ip.protocol() != 6) continue;
      std::vector<uint8_t> seg = ip.payload();
      if (seg.size() < 20 || (unsigned{seg[2]} << 8 | seg[3]) != port) continue;
      std::size_t off = (seg[12] >> 4) * 4u;
      if (off < seg.size()) out.emplace_back(seg.begin() + static_cast<std::ptrdiff_t>(off), seg.end());
    }
    return out;
  }

};

TEST_F(TelnetPeerTest, an_echo_server_returns_each_typed_line_and_its_close_brings_back_the_prompt) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  pid_t echo = net->spawn_in_ns({"socat", "TCP4-LISTEN:7,bind=10.0.0.1,reuseaddr", "PIPE"});
  ASSERT_GT(echo, 0);
  ASSERT_NO_FATAL_FAILURE(wait_listening(7));
  con().mark();
  con().type_line("telnet 10.0.0.1 7");
  expect_shown("SYN sent\r\nEstablished\r\n");
  for (const char* line : {"first line", "second, longer line of text", "3"}) {
    // The editor echoes the line as it is typed; the server's copy follows,
    // its CR LF shown as it came.
    con().type_line(line);
    std::string twice = std::string(line) + "\r\n" + line + "\r\r\n";
    expect_shown(twice, 5s);
  }
  // The server goes away: the session shows the close and ends at the prompt.
  net->stop(echo);
  expect_shown("Close wait\r\nLast ACK\r\nClosed (Normal)\r\ntessary> ");
  EXPECT_EQ(tsy->command("session"), " #       &CB Type   Rcv-Q  State        Remote socket\r\n");
}

TEST_F(TelnetPeerTest, a_port_nobody_listens_on_resets_the_call_and_frees_the_session) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  con().mark();
  con().type_line("telnet 10.0.0.1 9");
  expect_shown("SYN sent\r\nClosed (Reset)\r\ntessary> ");
  EXPECT_EQ(tsy->command("session"), " #       &CB Type   Rcv-Q  State        Remote socket\r\n");
}

TEST_F(TelnetPeerTest, telnetd_negotiates_cleanly_and_carries_a_shell_with_remote_echo) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  // telnetd runs a shell instead of login.
  pid_t server = start_telnetd("-h -E /bin/sh");
  ASSERT_GT(server, 0);
  ASSERT_FALSE(HasFatalFailure()) << "telnetd is not listening";
  LineCapture capture(*net);
  ASSERT_TRUE(capture.ok());
  con().mark();
  con().type_line("telnet 10.0.0.1");
  expect_shown("Established\r\n");
  std::size_t from = con().screen().size();
  // The shell's prompt comes once the options are settled.
  expect_shown("# ");
  con().drain(200ms);
  // Typed now, keys go one by one and what shows is the shell's echo.
  con().type("echo tele$((6*7))\r");
  expect_shown("tele42", 5s);
  con().drain(300ms);
  std::string screen = con().screen().substr(from);
  // Shown once: the host's echo, with the editor's own echo off.
  std::size_t at = screen.find("echo tele$((6*7))");
  ASSERT_NE(at, std::string::npos) << "the host echoed the typed line: " << screen;
  EXPECT_EQ(screen.find("echo tele$((6*7))", at + 1), std::string::npos) << "echoed twice: " << screen;
  expect_text_only(screen);
  // On the wire: the echo offer was taken and nothing else asked for, and
  // with the host echoing, each key left on its own.
  capture.collect(100ms);
  std::string answers;
  bool single_key = false;
  for (const std::string& seg : payloads_to(capture, 23)) {
    if (!seg.empty() && static_cast<unsigned char>(seg[0]) == 255) answers += seg;
    single_key = single_key || seg == "e";
  }
  EXPECT_NE(answers.find("\xff\xfd\x01"), std::string::npos) << "DO ECHO";
  EXPECT_NE(answers.find("\xff\xfd\x03"), std::string::npos) << "DO SUPPRESS-GO-AHEAD";
  EXPECT_EQ(answers.find("\xff\xfe\x01"), std::string::npos) << "no DONT ECHO";
  EXPECT_EQ(answers.find("\xff\xfb"), std::string::npos) << "this side offers nothing";
  EXPECT_TRUE(single_key) << "the first key went alone";
  con().mark();
  con().type("exit\r");
  expect_shown("Closed (Normal)\r\ntessary> ");
  net->stop(server);
}

TEST_F(TelnetPeerTest, telnetd_with_its_login_shows_the_login_prompt_and_nothing_stray) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  pid_t server = start_telnetd("-h");
  ASSERT_GT(server, 0);
  ASSERT_FALSE(HasFatalFailure()) << "telnetd is not listening";
  con().mark();
  con().type_line("telnet 10.0.0.1");
  expect_shown("Established\r\n");
  std::size_t from = con().screen().size();
  expect_shown("login: ");
  con().drain(200ms);
  expect_text_only(con().screen().substr(from));
  to_prompt();
  con().mark();
  con().type_line("close");
  expect_shown("Time wait\r\n", 20s);
  net->stop(server);
}

TEST_F(TelnetPeerTest, the_kernels_telnet_client_becomes_a_session_both_sides_can_talk_in) {
  tessary_options opts;
  opts.extra_lines = "start telnet\n";
  ASSERT_NO_FATAL_FAILURE(start_peer({}, opts));
  // The client reads its keys from a FIFO the test writes, and writes what
  // it receives to a file.
  std::string fifo = tsy->root().file("keys");
  std::string shown = tsy->root().file("client.out");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t client = net->spawn_in_ns({"sh", "-c", "exec telnet 10.0.0.2 < " + fifo}, shown);
  ASSERT_GT(client, 0);
  // Opened without waiting, once the client has the other end.
  int keys_fd = -1;
  for (auto until = std::chrono::steady_clock::now() + 5s; keys_fd < 0 && std::chrono::steady_clock::now() < until;) {
    keys_fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (keys_fd < 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(keys_fd, 0) << "the client did not open its keys";
  FILE* keys = ::fdopen(keys_fd, "w");
  ASSERT_NE(keys, nullptr);
  con().mark();
  expect_shown("open Telnet\r\n\aIncoming Telnet session 0 from 10.0.0.1:");
  std::fputs("hello from the kernel side\n", keys);
  std::fflush(keys);
  std::string list = tsy->command("session");
  EXPECT_NE(list.find(" 0  "), std::string::npos) << list;
  EXPECT_NE(list.find(" Telnet  "), std::string::npos) << list;
  EXPECT_NE(list.find("Established  10.0.0.1:"), std::string::npos) << list;
  con().mark();
  con().type_line("session 0");
  expect_shown("hello from the kernel side");
  con().type_line("and hello from tessary");
  EXPECT_TRUE(file_shows(shown, "and hello from tessary", 5s)) << read_file(shown);
  // Tessary ends the call: the client sees the close, and kick ends the
  // wait that follows at once.
  to_prompt();
  con().type_line("close 0");
  expect_shown("FIN wait 1\r\n");
  EXPECT_TRUE(file_shows(shown, "Connection closed by foreign host.", 5s)) << read_file(shown);
  expect_shown("Time wait\r\n");
  con().type_line("kick 0");
  expect_shown("Closed (Normal)\r\ntessary> ");
  EXPECT_EQ(tsy->command("session"), " #       &CB Type   Rcv-Q  State        Remote socket\r\n");
  std::fclose(keys);
  int status = 0;
  EXPECT_TRUE(net->wait_pid(client, 5s, &status));
}

TEST_F(TelnetPeerTest, a_fifth_call_is_told_there_is_no_session_and_closed) {
  tessary_options opts;
  opts.extra_lines = "start telnet\n";
  ASSERT_NO_FATAL_FAILURE(start_peer({}, opts));
  std::vector<int> calls;
  con().mark();
  for (int i = 0; i < 4; ++i) {
    int fd = connect_to_tessary(23);
    ASSERT_GE(fd, 0) << "call " << i;
    calls.push_back(fd);
    expect_shown("Incoming Telnet session " + std::to_string(i) + " from 10.0.0.1:");
  }
  int fifth = connect_to_tessary(23);
  ASSERT_GE(fifth, 0);
  expect_shown("\aIncoming Telnet call from 10.0.0.1:");
  expect_shown(" refused; too many sessions\r\n");
  bool closed = false;
  EXPECT_EQ(read_to_end(fifth, 5s, &closed), "Call rejected; too many sessions on remote system\n");
  EXPECT_TRUE(closed);
  ::close(fifth);
  // The four sessions are still there and still carry data.
  std::string list = tsy->command("session");
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(list.find(" " + std::to_string(i) + "  "), std::string::npos) << list;
  ASSERT_EQ(::send(calls[2], "still here\r\n", 12, 0), 12);
  con().mark();
  con().type_line("session 2");
  expect_shown("still here");
  for (int fd : calls) ::close(fd);
}

TEST_F(TelnetPeerTest, an_upload_reaches_a_kernel_sink_byte_for_byte) {
  tessary_options opts;
  const std::string text = big_text();
  opts.files["big.txt"] = text;
  ASSERT_NO_FATAL_FAILURE(start_peer({}, opts));
  std::string sink = tsy->root().file("sink.out");
  pid_t server =
      net->spawn_in_ns({"socat", "-u", "TCP4-LISTEN:9000,bind=10.0.0.1,reuseaddr", "CREATE:" + sink});
  ASSERT_GT(server, 0);
  ASSERT_NO_FATAL_FAILURE(wait_listening(9000));
  con().mark();
  con().type_line("telnet 10.0.0.1 9000");
  expect_shown("Established\r\n");
  to_prompt();
  EXPECT_EQ(tsy->command("upload big.txt"), "Uploading big.txt\r\n");
  // The upload ends by itself at the end of the file.
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = tsy->command("upload", 5s) == "Uploading off\r\n";
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended);
  con().mark();
  con().type_line("close");
  expect_shown("Time wait\r\n", 20s);
  int status = -1;
  EXPECT_TRUE(net->wait_pid(server, 5s, &status));
  std::string got = read_file(sink);
  EXPECT_TRUE(got == text) << describe_difference(got, text);
}

TEST_F(TelnetPeerTest, a_kernel_source_fills_the_record_file_byte_for_byte) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  const std::string text = big_text();
  // The source holds its data back until the record has started: the
  // session is in front from "Established" until F10, and whatever came in
  // that time would be shown but not recorded.
  KernelSource source(*net, 9001, text);
  ASSERT_TRUE(source.ok()) << std::strerror(errno);
  con().mark();
  con().type_line("telnet 10.0.0.1 9001");
  expect_shown("Established\r\n");
  // While the shell is at the prompt the data waits in TCP; the record
  // starts before the session is shown again.
  to_prompt();
  EXPECT_EQ(tsy->command("record rec.txt"), "Recording into rec.txt\r\n");
  ASSERT_TRUE(source.release()) << "the call was not taken";
  con().mark();
  con().type_line("");
  expect_shown("Closed (Normal)\r\ntessary> ", 60s);
  EXPECT_TRUE(source.wait_done(5s)) << "the source did not send everything";
  std::string got = read_file(tsy->root().file("rec.txt"));
  EXPECT_TRUE(got == text) << describe_difference(got, text);
}

}  // namespace
}  // namespace tessary::test
