// The servers against callers on the kernel's side of the line that never
// speak, and the FTP server's files behind links, fetched with curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/kernel_socket.h"
#include "tests/peer/peer_net.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const char* const users =
    "joe secret \\pub 1\n"
    "pubonly x \\pub 7\n";

class ServerGuardPeerTest : public PeerTest {
 protected:
  void start(const std::string& lines) {
    tessary_options o;
    o.extra_lines = lines;
    o.files["ftpusers"] = users;
    ASSERT_NO_FATAL_FAILURE(start_peer({}, o));
    std::filesystem::create_directories(tsy->root().file("pub"));
    std::filesystem::create_directories(tsy->root().file("public"));
    tsy->root().write("pub/a.txt", "plain file\n");
    tsy->root().write("public/b.txt", "not for pubonly\n");
  }
  // A call of the test's own from the address to tessary's port; -1 when
  // it cannot be made.
  int connect_from(const char* from, uint16_t port) {
    int fd = net->socket_in_ns(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in local = ipv4_address(from, 0);
    sockaddr_in to = ipv4_address(tessary_address, port);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // What the call brings until tessary closes it or the time is up.
  static std::string read_to_end(int fd, std::chrono::milliseconds timeout, bool* closed) {
    std::string got;
    *closed = false;
    auto deadline = steady::now() + timeout;
    while (steady::now() < deadline) {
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
  // Waits (bounded) until tessary holds no call on the servers' ports but
  // the listeners and those in TIME_WAIT, which runs out on its own in 30 s.
  bool calls_gone(std::chrono::seconds limit) {
    auto until = steady::now() + limit;
    std::string s;
    while (steady::now() < until) {
      s = tsy->command("tcp status");
      bool busy = false;
      std::size_t at = 0;
      for (std::size_t end; (end = s.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = s.substr(at, end - at);
        bool ours = line.find("10.0.0.2:21 ") != std::string::npos || line.find("10.0.0.2:23 ") != std::string::npos ||
                    line.find("10.0.0.2:20 ") != std::string::npos;
        if (ours && line.find("Listen") == std::string::npos && line.find("Time wait") == std::string::npos &&
            line.find("TIME_WAIT") == std::string::npos)
          busy = true;
      }
      if (!busy) return true;
      usleep(500000);
    }
    ADD_FAILURE() << s;
    return false;
  }
  // memstat's total once it is back at the figure, or the last one seen.
  unsigned long memstat_back_to(unsigned long figure, std::chrono::seconds limit) {
    auto until = steady::now() + limit;
    unsigned long now = tsy->memstat_total();
    while (now != figure && steady::now() < until) {
      usleep(200000);
      now = tsy->memstat_total();
    }
    return now;
  }
  void add_address(const char* address) {
    ns_result r = net->run_in_ns({"ip", "addr", "add", std::string(address) + "/32", "dev", net->tun_name()});
    ASSERT_EQ(r.status, 0) << r.out;
  }
};

// Password guesses, pipelined a hundred at once on one call and meanwhile
// on a second call from the same address: in 20 s the address gets at
// most six answers (1, 2, 4, 8 s apart, then 16), each refusal logged with
// its address, while another address logs in at once.
TEST_F(ServerGuardPeerTest, ftp_password_guesses_are_slowed_and_logged) {
  ASSERT_NO_FATAL_FAILURE(start("start ftp\n"));
  ASSERT_NO_FATAL_FAILURE(add_address("10.0.0.3"));
  tsy->console().mark();
  int guesser = connect_from(kernel_address, 21);
  int second = connect_from(kernel_address, 21);
  ASSERT_GE(guesser, 0);
  ASSERT_GE(second, 0);
  std::string got, got2;
  ASSERT_EQ(read_line(guesser, got, 10s).substr(0, 4), "220 ");
  ASSERT_EQ(read_line(second, got2, 10s).substr(0, 4), "220 ");
  ASSERT_EQ(say_line(guesser, got, "USER joe", 10s), "331 Enter PASS command");
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += "PASS guess" + std::to_string(i) + "\r\n";
  ASSERT_EQ(::write(guesser, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  ASSERT_EQ(read_line(guesser, got, 10s), "550 Permission denied");
  auto began = steady::now();
  // The second call's USER waits behind the first refusal, then guesses in lockstep.
  ASSERT_EQ(say_line(second, got2, "USER joe", 10s), "331 Enter PASS command");
  int answers = 1;
  while (steady::now() - began < 20s && answers < 100) {
    std::string a = read_line(guesser, got, 500ms);
    if (!a.empty()) {
      EXPECT_EQ(a, "550 Permission denied");
      ++answers;
    }
    std::string b = say_line(second, got2, "PASS other", 100ms);
    if (!b.empty()) {
      EXPECT_EQ(b, "550 Permission denied");
      ++answers;
    }
  }
  std::printf("password guesses answered in 20 s from one address on two calls: %d\n", answers);
  EXPECT_GE(answers, 4);
  EXPECT_LE(answers, 6);
  // Another address is not held.
  int other = connect_from("10.0.0.3", 21);
  ASSERT_GE(other, 0);
  std::string got3;
  ASSERT_EQ(read_line(other, got3, 10s).substr(0, 4), "220 ");
  EXPECT_EQ(say_line(other, got3, "USER joe", 5s), "331 Enter PASS command");
  EXPECT_EQ(say_line(other, got3, "PASS secret", 5s), "230 Logged in");
  for (int fd : {guesser, second, other}) ::close(fd);
  tsy->command("tcp status");  // what was logged is on the screen by now
  std::string screen = tsy->console().screen();
  EXPECT_TRUE(std::regex_search(
      screen, std::regex("10\\.0\\.0\\.1:[0-9]+ - FTP log-in as joe refused; failure 1 from this address, next "
                         "command read in 1 s")))
      << screen;
  EXPECT_NE(screen.find("refused; failure 4 from this address, next command read in 8 s"), std::string::npos)
      << screen;
}

// Eight callers that never speak, four on each server, while a real FTP
// client fetches a file; they are closed at their time, the sessions are
// free for a caller that speaks, and every byte of memory comes back.
TEST_F(ServerGuardPeerTest, eight_silent_callers_are_released_while_real_calls_get_through) {
  ASSERT_NO_FATAL_FAILURE(start("start ftp login 3\nstart telnet silent 3\n"));
  unsigned long before = tsy->memstat_total();
  tsy->console().mark();
  struct silent_call {
    uint16_t port;
    int fd;
    steady::time_point opened;
  };
  std::vector<silent_call> calls;
  for (int i = 0; i < 8; ++i) {
    uint16_t port = i % 2 ? 21 : 23;
    int fd = connect_from(kernel_address, port);
    ASSERT_GE(fd, 0) << "call " << i;
    calls.push_back({port, fd, steady::now()});
  }
  ASSERT_TRUE(tsy->console().wait_for("Incoming Telnet session 3 from 10.0.0.1:", 10s)) << tsy->console().since_mark();
  unsigned long held = tsy->memstat_total();
  std::printf("memstat free: %lu before, %lu with 8 silent callers (%lu bytes each)\n", before, held,
              (before - held) / 8);
  // A real client is served meanwhile.
  ns_result r = net->run_in_ns({"curl", "-sS", "-P", kernel_address, "--user", "joe:secret",
                                "ftp://10.0.0.2/%5Cpub/a.txt"},
                               30s);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "plain file\n");
  for (silent_call& c : calls) {
    bool closed = false;
    std::string got = read_to_end(c.fd, 20s, &closed);
    double secs = std::chrono::duration<double>(steady::now() - c.opened).count();
    EXPECT_TRUE(closed) << c.port << ": " << got;
    EXPECT_LE(secs, 15.0) << c.port;
    if (c.port == 21) {
      EXPECT_EQ(got.substr(0, 4), "220 ") << got;
      EXPECT_NE(got.find("\r\n421 Not logged in after 3 seconds; closing control connection\r\n"), std::string::npos)
          << got;
    } else {
      EXPECT_EQ(got, "Call closed; nothing received in 3 seconds\n");
    }
    std::printf("port %u: closed %.1f s after the call\n", c.port, secs);
  }
  // A caller that speaks takes a session and its words reach the screen.
  tsy->console().mark();
  int talker = connect_from(kernel_address, 23);
  ASSERT_GE(talker, 0);
  ASSERT_EQ(::send(talker, "hello there\r\n", 13, 0), 13);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(getsockname(talker, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  // The screen is read as it is waited on: the text names this call's port
  // so that older lines are never taken for it.
  std::string taken = "Incoming Telnet session 0 from 10.0.0.1:" + std::to_string(ntohs(mine.sin_port)) + "\r\n";
  ASSERT_TRUE(tsy->console().wait_for(taken, 10s)) << tsy->console().since_mark();
  tsy->console().mark();
  tsy->console().type_line("session 0");
  EXPECT_TRUE(tsy->console().wait_for("hello there", 10s)) << tsy->console().since_mark();
  tsy->console().f10();
  ASSERT_TRUE(tsy->console().wait_for("tessary> ", 5s));
  // Our silent callers never close: tessary resets them after the grace.
  ASSERT_TRUE(tsy->console().wait_for("call not gone 10 s after its close; reset", 30s)) << tsy->console().screen();
  for (const char* line : {"FTP call not logged in after 3 s; closed", "Telnet call silent 3 s; closed"})
    EXPECT_NE(tsy->console().screen().find(line), std::string::npos) << line;
  ::close(talker);
  for (silent_call& c : calls) ::close(c.fd);
  EXPECT_TRUE(calls_gone(60s));
  unsigned long after = memstat_back_to(before, 30s);
  std::printf("memstat free: %lu after they were released\n", after);
  EXPECT_EQ(after, before);
}

// Hundreds of callers from one address that log in to nothing take no
// more than the caps allow, and a caller from another address is served
// all the while.
TEST_F(ServerGuardPeerTest, hundreds_of_idle_ftp_callers_are_held_to_the_caps) {
  ASSERT_NO_FATAL_FAILURE(start("start ftp login 20\n"));
  ASSERT_NO_FATAL_FAILURE(add_address("10.0.0.3"));
  unsigned long before = tsy->memstat_total();
  constexpr int callers = 200;
  std::vector<int> fds;
  int greeted = 0, refused = 0;
  unsigned long least = before;
  for (int i = 0; i < callers; ++i) {
    int fd = connect_from("10.0.0.3", 21);
    ASSERT_GE(fd, 0) << "call " << i;
    bool closed = false;
    // The first reply tells which: the greeting, or a refusal and the close.
    std::string got;
    auto until = steady::now() + 10s;
    while (got.find("\r\n") == std::string::npos && steady::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.rfind("220 ", 0) == 0) {
      ++greeted;
      fds.push_back(fd);
    } else {
      EXPECT_EQ(got, "421 Too many calls from your address; try again later\r\n") << i;
      read_to_end(fd, 5s, &closed);
      EXPECT_TRUE(closed) << i;
      ::close(fd);
      ++refused;
    }
    if (i % 50 == 49) least = std::min(least, tsy->memstat_total());
  }
  least = std::min(least, tsy->memstat_total());
  EXPECT_EQ(greeted, 16);
  EXPECT_EQ(refused, callers - 16);
  std::printf("memstat free: %lu before, %lu at least with %d callers (%d held)\n", before, least, callers, greeted);
  EXPECT_GT(least, before / 2) << "the callers took more than half the heap";
  // Another address is served, with a real client.
  ns_result r = net->run_in_ns({"curl", "-sS", "-P", kernel_address, "--user", "joe:secret",
                                "ftp://10.0.0.2/%5Cpub/a.txt"},
                               30s);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "plain file\n");
  // The held ones are told when the log-in time is up.
  for (int fd : fds) {
    bool closed = false;
    std::string got = read_to_end(fd, 40s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(got.find("421 Not logged in after 20 seconds"), std::string::npos) << got;
    ::close(fd);
  }
  EXPECT_TRUE(calls_gone(60s));
  unsigned long after = memstat_back_to(before, 30s);
  std::printf("memstat free: %lu after they were released\n", after);
  EXPECT_EQ(after, before);
}

// The headline case with a real client: a user held to '\pub' fetches
// nothing through links to a sibling directory, to the root or to the
// users file, replaces nothing and removes nothing, and the users file
// stays as it was.
TEST_F(ServerGuardPeerTest, curl_reaches_nothing_through_links_inside_the_root) {
  ASSERT_NO_FATAL_FAILURE(start("start ftp\n"));
  std::string root = tsy->root().path();
  ASSERT_EQ(symlink("../public", (root + "/pub/up").c_str()), 0);
  ASSERT_EQ(symlink("..", (root + "/pub/rootdir").c_str()), 0);
  ASSERT_EQ(symlink("../ftpusers", (root + "/pub/users").c_str()), 0);
  ASSERT_EQ(link((root + "/ftpusers").c_str(), (root + "/pub/hard").c_str()), 0);
  temp_dir work;
  work.write("evil", "pubonly x \\ 7\n");
  struct curl_case {
    std::vector<std::string> args;
  };
  const curl_case cases[] = {
      {{"ftp://10.0.0.2/%5Cpub/up/b.txt"}},
      {{"ftp://10.0.0.2/%5Cpub/rootdir/public/b.txt"}},
      {{"ftp://10.0.0.2/%5Cpub/rootdir/ftpusers"}},
      {{"ftp://10.0.0.2/%5Cpub/users"}},
      {{"ftp://10.0.0.2/%5Cpub/hard"}},
      {{"ftp://10.0.0.2/%5Cpub/up/"}},
      {{"-T", work.file("evil"), "ftp://10.0.0.2/%5Cpub/users"}},
      {{"-T", work.file("evil"), "ftp://10.0.0.2/%5Cpub/hard"}},
      {{"-T", work.file("evil"), "ftp://10.0.0.2/%5Cpub/rootdir/ftpusers"}},
      {{"-Q", "DELE \\pub\\users", "ftp://10.0.0.2/%5Cpub/"}},
      {{"-Q", "DELE \\pub\\hard", "ftp://10.0.0.2/%5Cpub/"}},
      {{"-Q", "DELE \\pub\\rootdir\\ftpusers", "ftp://10.0.0.2/%5Cpub/"}},
  };
  for (const curl_case& c : cases) {
    std::vector<std::string> argv{"curl", "-sS", "-P", kernel_address, "--user", "pubonly:x"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ns_result r = net->run_in_ns(argv, 30s);
    std::string what = c.args.size() > 1 ? c.args[c.args.size() - 2] + " " + c.args.back() : c.args.back();
    EXPECT_NE(r.status, 0) << what << ": " << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << what;
    EXPECT_EQ(r.out.find("not for pubonly"), std::string::npos) << what;
  }
  EXPECT_EQ(read_file(tsy->root().file("ftpusers")), users);
  EXPECT_EQ(read_file(tsy->root().file("public/b.txt")), "not for pubonly\n");
  // The plain file beside the links is served as ever.
  ns_result r = net->run_in_ns({"curl", "-sS", "-P", kernel_address, "--user", "pubonly:x",
                                "ftp://10.0.0.2/%5Cpub/a.txt"},
                               30s);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "plain file\n");
}

// Each cap, on each server, refuses with its own clear line and closes;
// calls within the caps are served as ever.
TEST_F(ServerGuardPeerTest, each_cap_refuses_with_a_clear_line_and_closes) {
  ASSERT_NO_FATAL_FAILURE(start("start ftp calls 3 each 2\nstart telnet calls 3 each 2 silent 0\n"));
  ASSERT_NO_FATAL_FAILURE(add_address("10.0.0.3"));
  ASSERT_NO_FATAL_FAILURE(add_address("10.0.0.4"));
  struct cap_case {
    const char* from;
    uint16_t port;
    const char* first;  // how the caller's first line begins
    bool closed;
  };
  const cap_case cases[] = {
      {kernel_address, 21, "220 ", false},
      {kernel_address, 21, "220 ", false},
      {kernel_address, 21, "421 Too many calls from your address; try again later\r\n", true},
      {"10.0.0.3", 21, "220 ", false},
      {"10.0.0.4", 21, "421 Too many calls; try again later\r\n", true},
      {kernel_address, 23, "", false},
      {kernel_address, 23, "", false},
      {kernel_address, 23, "Call rejected; too many calls from your address\n", true},
      {"10.0.0.3", 23, "", false},
      {"10.0.0.4", 23, "Call rejected; too many sessions on remote system\n", true},
  };
  std::vector<int> held;
  tsy->console().mark();
  for (const cap_case& c : cases) {
    int fd = connect_from(c.from, c.port);
    ASSERT_GE(fd, 0) << c.from << ":" << c.port;
    bool closed = false;
    // A taken Telnet call hears nothing, so the wait is short there.
    std::string got = read_to_end(fd, *c.first ? 10s : 2s, &closed);
    if (c.port == 21 && !c.closed) got = got.substr(0, 4);
    EXPECT_EQ(got, c.first) << c.from << ":" << c.port;
    EXPECT_EQ(closed, c.closed) << c.from << ":" << c.port;
    if (c.closed)
      ::close(fd);
    else
      held.push_back(fd);
  }
  for (const char* line : {"FTP call refused; too many calls from that address", "FTP call refused; too many calls",
                           "Telnet call refused; too many calls from that address",
                           "Telnet call refused; too many sessions"})
    EXPECT_TRUE(tsy->console().wait_for(line, 5s)) << line << ": " << tsy->console().since_mark();
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(calls_gone(60s));
}

}  // namespace
}  // namespace tessary::test
