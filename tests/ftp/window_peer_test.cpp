// Every window the tcp command takes carries every byte, each way, over an
// unpaced line to the kernel: RETR and STOR by curl against tessary's FTP
// server, tessary's client get and put against vsftpd, and the session
// upload into a kernel socket. A transfer that ends short must be reported
// as failed; none may be reported complete.
//
// Sizes: 16 MiB where the window is large enough to keep the line busy
// (16384 and up); 4 MiB at 2048, where each round trip carries only one
// window and 16 MiB would take minutes on a loaded machine in the
// sanitizer build. On a lossy line (1e-5 per byte of drop and of
// corruption) 128 KiB at the smallest and the largest window: every lost
// segment there waits for a retransmission timeout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/harness/pattern_bytes.h"
#include "tests/peer/peer_net.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

struct window_case {
  uint16_t window;
  std::size_t size;
  double loss = 0;  // per line byte, each of drop and corruption, both ways
};

void PrintTo(const window_case& c, std::ostream* os) {
  *os << "window " << c.window << ", " << c.size << " bytes, loss " << c.loss;
}

std::string case_name(const testing::TestParamInfo<window_case>& info) {
  return "window_" + std::to_string(info.param.window) + (info.param.loss > 0 ? "_lossy" : "");
}

// Text lines that are numbered, with no CR and no Ctrl-Z, for the upload
// (which reads its file in text mode).
std::string numbered_text(std::size_t n) {
  std::string s;
  s.reserve(n + 64);
  for (unsigned i = 0; s.size() < n; ++i) {
    std::string line = std::to_string(i) + " " + std::string(20 + i % 40, static_cast<char>('a' + i % 26)) + "\n";
    s += line;
  }
  s.resize(n);
  s.back() = '\n';
  return s;
}

// Where two byte strings first part, for the failure message.
std::string difference(const std::string& got, const std::string& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         "; first difference at " + std::to_string(i);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WindowPeerTest : public PeerTest, public testing::WithParamInterface<window_case> {
 protected:
  void TearDown() override {
    if (net && vsftpd_ > 0) net->stop(vsftpd_);
    PeerTest::TearDown();
  }

  // tessary with the window under test, its FTP server started.
  void start(const std::map<std::string, std::string>& files) {
    tessary_options o;
    o.extra_lines = "tcp window " + std::to_string(GetParam().window) + "\nstart ftp\n";
    o.files["ftpusers"] = "joe secret \\ 7\n";
    for (const auto& [name, content] : files) o.files[name] = content;
    bridge_options b;
    if (GetParam().loss > 0) {
      b.drop_rate = b.corrupt_rate = GetParam().loss;
      b.drop_seed = GetParam().window;
      b.corrupt_seed = GetParam().window + 1u;
      o.link_timeout = 30s;
    }
    ASSERT_NO_FATAL_FAILURE(start_peer(b, o));
    EXPECT_EQ(tsy->command("tcp window"), std::to_string(GetParam().window) + "\r\n");
  }

  pty_session& con() { return tsy->console(); }

  // Types a line and waits for a text that follows it; shown_ is what the
  // screen showed from the line on.
  void say(const std::string& line, const std::string& until, std::chrono::milliseconds timeout = 10s) {
    from_ = con().screen().size();
    con().mark();
    con().type_line(line);
    bool seen = con().wait_for(until, timeout);
    shown_ = con().screen().substr(from_);
    ASSERT_TRUE(seen) << "after '" << line << "' no '" << until << "' in: " << shown_;
  }

  static uid_t ftp_uid() {
    std::ifstream in("/etc/passwd");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("ftp:", 0) == 0) {
        std::size_t a = line.find(':', 4), b = line.find(':', a + 1);
        return static_cast<uid_t>(std::stoul(line.substr(a + 1, b - a - 1)));
      }
    return 0;
  }

  // vsftpd on 10.0.0.1:21, anonymous, active mode, uploads into pub/.
  void start_vsftpd() {
    if (access("/usr/sbin/vsftpd", X_OK) != 0 || ftp_uid() == 0) GTEST_SKIP() << "vsftpd and its user ftp are needed";
    ::chmod(ftp_root_.path().c_str(), 0755);
    std::filesystem::create_directory(ftp_root_.file("pub"));
    ASSERT_EQ(::chown(ftp_root_.file("pub").c_str(), ftp_uid(), static_cast<gid_t>(-1)), 0);
    std::string conf = work_.file("vsftpd.conf");
    std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=10.0.0.1\nbackground=NO\n"
                           "anonymous_enable=YES\nno_anon_password=YES\nlocal_enable=NO\n"
                           "anon_root=" << ftp_root_.path() << "\n"
                           "write_enable=YES\nanon_upload_enable=YES\nanon_umask=022\n"
                           "port_enable=YES\nconnect_from_port_20=YES\npasv_enable=NO\n"
                           "dirmessage_enable=NO\nxferlog_enable=NO\n"
                           "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                           "idle_session_timeout=60\ndata_connection_timeout=60\n";
    vsftpd_ = net->spawn_in_ns({"/usr/sbin/vsftpd", conf}, work_.file("vsftpd.out"));
    ASSERT_GT(vsftpd_, 0);
    ASSERT_TRUE(net->wait_listening(21, 5s)) << "vsftpd did not listen: " << file_text(work_.file("vsftpd.out"));
  }

  temp_dir ftp_root_, work_;
  pid_t vsftpd_ = -1;
  std::string shown_;
  std::size_t from_ = 0;
};

TEST_P(WindowPeerTest, curl_fetches_the_whole_file_from_tessarys_server) {
  const std::string data = pattern_bytes(GetParam().size, 1);
  ASSERT_NO_FATAL_FAILURE(start({{"big.bin", data}}));
  ns_result r = net->run_in_ns({"curl", "-sS", "-P", kernel_address, "--user", "joe:secret", "-o", work_.file("got.bin"),
                                "ftp://10.0.0.2/big.bin"},
                               100s);
  std::string got = file_text(work_.file("got.bin"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(got == data) << "curl " << (r.status == 0 ? "reported success over a wrong file: " : "") << difference(got, data);
}

TEST_P(WindowPeerTest, curl_stores_the_whole_file_on_tessarys_server) {
  const std::string data = pattern_bytes(GetParam().size, 2);
  ASSERT_NO_FATAL_FAILURE(start({}));
  std::ofstream(work_.file("up.bin"), std::ios::binary) << data;
  ns_result r = net->run_in_ns({"curl", "-sS", "-P", kernel_address, "--user", "joe:secret", "-T", work_.file("up.bin"),
                                "ftp://10.0.0.2/up.bin"},
                               100s);
  EXPECT_EQ(r.status, 0) << r.out;
  std::string got = file_text(tsy->root().file("up.bin"));
  EXPECT_TRUE(got == data) << difference(got, data);
}

TEST_P(WindowPeerTest, the_client_gets_and_puts_the_whole_file_against_vsftpd) {
  const std::size_t size = GetParam().size;
  const std::string down = pattern_bytes(size, 3), up = pattern_bytes(size, 4);
  ASSERT_NO_FATAL_FAILURE(start({{"up.bin", up}}));
  std::ofstream(ftp_root_.file("big.bin"), std::ios::binary) << down;
  ASSERT_NO_FATAL_FAILURE(start_vsftpd());
  if (IsSkipped()) return;
  say("ftp kernel", "Enter user name: ");
  say("anonymous", "230 ");
  say("type i", "200 ");
  // Either report names its byte count; only the whole file's count passes.
  say("get big.bin", "Get ", 100s);
  con().wait_for("\r\n", 5s);  // the rest of the report's line
  shown_ = con().screen().substr(from_);
  EXPECT_NE(shown_.find("Get complete, " + std::to_string(size) + " bytes received, binary\r\n"), std::string::npos) << shown_;
  std::string got = file_text(tsy->root().file("big.bin"));
  EXPECT_TRUE(got == down) << difference(got, down);
  say("put up.bin pub/up.bin", "Put ", 100s);
  ASSERT_TRUE(con().wait_for("226 ", 20s)) << con().since_mark();
  shown_ = con().screen().substr(from_);
  EXPECT_NE(shown_.find("Put complete, " + std::to_string(size) + " bytes sent, binary\r\n"), std::string::npos) << shown_;
  got = file_text(ftp_root_.file("pub/up.bin"));
  EXPECT_TRUE(got == up) << difference(got, up);
  say("quit", "221 ");
}

TEST_P(WindowPeerTest, an_upload_reaches_a_kernel_socket_whole) {
  const std::string text = numbered_text(GetParam().size);
  ASSERT_NO_FATAL_FAILURE(start({{"big.txt", text}}));
  std::string sink = work_.file("sink.out");
  pid_t server = net->spawn_in_ns({"socat", "-u", "TCP4-LISTEN:9000,bind=10.0.0.1,reuseaddr", "CREATE:" + sink});
  ASSERT_GT(server, 0);
  ASSERT_TRUE(net->wait_listening(9000, 5s));
  say("telnet 10.0.0.1 9000", "Established\r\n");
  con().f10();
  ASSERT_TRUE(con().wait_for("tessary> ", 5s));
  EXPECT_EQ(tsy->command("upload big.txt"), "Uploading big.txt\r\n");
  // The upload ends by itself at the end of the file; the close then
  // follows the last byte.
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + 100s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = tsy->command("upload", 5s) == "Uploading off\r\n";
    if (!ended) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(ended) << "the upload did not end";
  say("close", "Time wait\r\n", 60s);
  int status = -1;
  EXPECT_TRUE(net->wait_pid(server, 10s, &status));
  std::string got = file_text(sink);
  EXPECT_TRUE(got == text) << difference(got, text);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowPeerTest,
                         testing::Values(window_case{2048, 4u << 20}, window_case{16384, 16u << 20},
                                         window_case{32767, 16u << 20}, window_case{65534, 16u << 20},
                                         window_case{65535, 16u << 20}, window_case{2048, 128u << 10, 1e-5},
                                         window_case{65535, 128u << 10, 1e-5}),
                         case_name);

}  // namespace
}  // namespace tessary::test

namespace tessary::test {
namespace {

// What a window costs in arena memory: one connection with both queues
// full, a window of received data that no one takes (the session is not
// shown) and a window queued for sending to a peer that reads nothing. The
// arena's free total (memstat) falls by about three windows, never more
// than four and a little.
class WindowMemoryPeerTest : public PeerTest, public testing::WithParamInterface<uint16_t> {
 protected:
  int listen_on(uint16_t port) {
    int fd = net->socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1, small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // the peer's window closes soon
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kernel_address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // The free total once it has stopped moving (bounded).
  long settled_total() {
    long last = -1;
    for (int i = 0; i < 40; ++i) {
      long now = static_cast<long>(tsy->memstat_total());
      if (now == last) return now;
      last = now;
      std::this_thread::sleep_for(300ms);
    }
    return last;
  }
};

TEST_P(WindowMemoryPeerTest, a_connection_with_full_queues_costs_about_three_windows) {
  const uint16_t window = GetParam();
  tessary_options o;
  o.extra_lines = "tcp window " + std::to_string(window) + "\n";
  o.files["big.txt"] = numbered_text(1u << 20);
  ASSERT_NO_FATAL_FAILURE(start_peer({}, o));
  int l = listen_on(9003);
  ASSERT_GE(l, 0);
  const long before = settled_total();
  pty_session& con = tsy->console();
  con.mark();
  con.type_line("telnet 10.0.0.1 9003");
  pollfd p{l, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "no call from tessary";
  int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(con.wait_for("Established\r\n", 10s)) << con.since_mark();
  con.f10();
  ASSERT_TRUE(con.wait_for("tessary> ", 5s));
  // Received data waits in TCP while the session is not shown.
  const std::string text = numbered_text(1u << 20);
  std::size_t sent = 0;
  for (int i = 0; i < 200; ++i) {
    ssize_t w = send(c, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (w > 0) sent += static_cast<std::size_t>(w);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(tsy->command("upload big.txt"), "Uploading big.txt\r\n");
  const long during = settled_total();
  const long used = before - during;
  std::printf("window %u: %ld bytes of arena with both queues full\n", window, used);
  EXPECT_GT(used, 2L * window) << "both queues should be full";
  EXPECT_LT(used, 4L * window + 16384) << "more than the window accounts for";
  close(c);
  close(l);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowMemoryPeerTest, testing::Values(2048, 32767, 65535));

class ConsoleFlushPeerTest : public PeerTest {};

// What the program prints outside a command (the FTP server's log lines)
// reaches the screen within a pass of the main loop, with no key pressed
// and far less than a buffer's worth of it: a call that logs in and then
// stays quiet.
TEST_F(ConsoleFlushPeerTest, a_server_log_line_shows_without_a_key) {
  tessary_options o;
  o.extra_lines = "start ftp\n";
  o.files["ftpusers"] = "joe secret \\ 7\n";
  ASSERT_NO_FATAL_FAILURE(start_peer({}, o));
  tsy->console().mark();
  int fd = net->socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(21);
  inet_pton(AF_INET, tessary_address, &a.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char login[] = "USER joe\r\nPASS secret\r\n";
  ASSERT_EQ(send(fd, login, sizeof login - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof login - 1));
  EXPECT_TRUE(tsy->console().wait_for("joe logged in\r\n", 5s)) << tsy->console().since_mark();
  close(fd);
}

}  // namespace
}  // namespace tessary::test
