// The resolver against name servers in the kernel's namespace: dnsmasq with
// a name, an alias, a name that does not exist and a name whose answer does
// not fit a UDP reply; a server that never answers; a responder of the
// test's own that forges replies before the true one. Then telnet, ftp and
// ping by names that only the server knows. And UDP itself: checksums good,
// bad and zero from a raw socket, and the port unreachable the kernel gets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/kernel_socket.h"
#include "tests/peer/peer_net.h"
#include "tests/peer/raw_datagram.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* second_address = "10.0.0.3";  // another address of the kernel's, for forgeries

// The counters of "dns status".
struct dns_counts {
  unsigned long queries = 0, tcp = 0, answers = 0, ignored = 0, timeouts = 0, failures = 0;
};

dns_counts parse_dns_status(const std::string& shown) {
  static const std::regex line(
      "DNS: queries (\\d+) tcp (\\d+) answers (\\d+) ignored (\\d+) timeouts (\\d+) failures (\\d+)");
  std::smatch m;
  dns_counts c;
  if (!std::regex_search(shown, m, line)) {
    ADD_FAILURE() << "no DNS line in: " << shown;
    return c;
  }
  c.queries = std::stoul(m[1]);
  c.tcp = std::stoul(m[2]);
  c.answers = std::stoul(m[3]);
  c.ignored = std::stoul(m[4]);
  c.timeouts = std::stoul(m[5]);
  c.failures = std::stoul(m[6]);
  return c;
}

class ResolverPeerTest : public PeerTest {
 protected:
  pty_session& con() { return tsy->console(); }

  void start_with_server(const std::string& more = "", const bridge_options& b = {}) {
    tessary_options o;
    o.extra_lines = "dns server 10.0.0.1\n" + more;
    ASSERT_NO_FATAL_FAILURE(start_peer(b, o));
  }

  // dnsmasq on 10.0.0.1:53, in the foreground, with only the records given.
  void start_dnsmasq() {
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq (dnsmasq-base) is needed";
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-daemon",
                                     "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                     "--listen-address=10.0.0.1", "--bind-interfaces", "--pid-file=",
                                     "--user=root", "--local-ttl=300", "--local=/test/",
                                     "--host-record=host.test,10.0.0.1", "--cname=alias.test,host.test",
                                     "--address=/wild.test/10.0.0.1",
                                     "--log-queries", "--log-facility=-"};
    // Forty addresses for one name: more than a 512-byte reply holds.
    for (int i = 1; i <= 40; ++i) argv.push_back("--host-record=big.test,10.0.1." + std::to_string(i));
    dnsmasq_ = net->spawn_in_ns(argv, log_file());
    ASSERT_GT(dnsmasq_, 0);
    ASSERT_TRUE(net->wait_listening(53, 5s, true)) << "dnsmasq did not listen";
    ASSERT_TRUE(net->wait_listening(53, 5s, false)) << "dnsmasq did not listen on TCP";
  }
  std::string log_file() { return tsy->root().path() + "/../dnsmasq.log"; }

  void TearDown() override {
    if (net && dnsmasq_ > 0) net->stop(dnsmasq_);
    PeerTest::TearDown();
  }

  dns_counts counts() { return parse_dns_status(tsy->command("dns status")); }

  pid_t dnsmasq_ = -1;
};

// A UDP socket of the test's own on the kernel's side, bound to address:port.
int bound_udp(PeerNet& net, const char* address, uint16_t port) {
  int fd = net.socket_in_ns(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = ipv4_address(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for one datagram on fd; its bytes and sender, or empty at the limit.
std::vector<uint8_t> receive(int fd, sockaddr_in* from, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  std::vector<uint8_t> buf(1500);
  socklen_t len = sizeof *from;
  ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// The reply to a query: its ID and question kept (or the ID changed, or
// the question's first letter changed), one A record of the address.
std::vector<uint8_t> reply_to(const std::vector<uint8_t>& query, uint32_t address, int id_delta = 0,
                              bool other_question = false) {
  std::vector<uint8_t> r = query;
  put16(&r[0], static_cast<uint16_t>(((r[0] << 8) | r[1]) + id_delta));
  r[2] = 0x81;
  r[3] = 0x80;
  put16(&r[6], 1);
  if (other_question) r[13] = r[13] == 'x' ? 'y' : 'x';
  const uint8_t rr[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
  r.insert(r.end(), rr, rr + sizeof rr);
  uint8_t a[4];
  put32(a, address);
  r.insert(r.end(), a, a + 4);
  return r;
}

TEST_F(ResolverPeerTest, dnsmasq_answers_names_aliases_and_nxdomain_and_the_cache_keeps_them) {
  ASSERT_NO_FATAL_FAILURE(start_with_server());
  ASSERT_NO_FATAL_FAILURE(start_dnsmasq());
  struct lookup_case {
    const char* line;
    const char* shown;  // a pattern for the whole answer
  } cases[] = {
      {"lookup host.test", "host\\.test is 10\\.0\\.0\\.1, from name server 10\\.0\\.0\\.1 \\(kept 300 s\\)\r\n"},
      {"lookup HOST.test", "HOST\\.test is 10\\.0\\.0\\.1, from the cache \\(\\d+ s left\\)\r\n"},
      {"lookup alias.test",
       "alias\\.test is 10\\.0\\.0\\.1 \\(host\\.test\\), from name server 10\\.0\\.0\\.1 \\(kept 300 s\\)\r\n"},
      {"lookup alias.test", "alias\\.test is 10\\.0\\.0\\.1 \\(host\\.test\\), from the cache \\(\\d+ s left\\)\r\n"},
      {"lookup nosuch.test", "Unknown host nosuch\\.test\r\n"},
      {"lookup kernel", "kernel is 10\\.0\\.0\\.1, from hosts\\.net\r\n"},
      {"lookup [10.0.0.7]", "\\[10\\.0\\.0\\.7\\] is 10\\.0\\.0\\.7, an address in brackets\r\n"},
  };
  for (const auto& c : cases) {
    std::string shown = tsy->command(c.line);
    EXPECT_TRUE(std::regex_match(shown, std::regex(c.shown))) << c.line << ": '" << shown << "'";
  }
  std::string status = tsy->command("dns status");
  EXPECT_NE(status.find("Name servers: 10.0.0.1\r\n"), std::string::npos) << status;
  EXPECT_TRUE(std::regex_search(status, std::regex("host\\.test +10\\.0\\.0\\.1 +\\d+ s\r\n"))) << status;
  dns_counts c = parse_dns_status(status);
  EXPECT_EQ(c.queries, 3u) << "the cache answered twice";
  EXPECT_EQ(c.ignored, 0u);
  EXPECT_EQ(c.timeouts, 0u);
}

TEST_F(ResolverPeerTest, a_search_domain_is_tried_and_a_truncated_answer_is_asked_again_over_tcp) {
  ASSERT_NO_FATAL_FAILURE(start_with_server("dns domain test\n"));
  ASSERT_NO_FATAL_FAILURE(start_dnsmasq());
  EXPECT_TRUE(std::regex_match(tsy->command("lookup host"),
                               std::regex("host is 10\\.0\\.0\\.1 \\(host\\.test\\), from name server .*\r\n")));
  std::string big = tsy->command("lookup big.test", 20s);
  EXPECT_TRUE(std::regex_match(big, std::regex("big\\.test is 10\\.0\\.1\\.\\d+, from name server 10\\.0\\.0\\.1 .*\r\n")))
      << big;
  dns_counts c = counts();
  EXPECT_EQ(c.tcp, 1u) << "the truncated reply was not asked again over TCP";
  // big.test has a dot: it is asked as given first, and found.
  EXPECT_EQ(c.queries, 2u);
  // The TCP exchange ends cleanly: no TCB is left but the one in TIME_WAIT
  // or already gone.
  for (const std::string& l : tsy->tcb_lines()) EXPECT_EQ(l.find("Established"), std::string::npos) << l;
}

// On a line that loses bytes, each lookup still ends within its bound: in
// the true answer (over UDP, or over TCP for the truncated one) or in the
// timeout message, never in a wrong address or a wait without end.
TEST_F(ResolverPeerTest, on_a_lossy_line_every_lookup_ends_in_the_answer_or_the_timeout_message) {
  bridge_options b;
  b.drop_seed = 7;
  b.drop_rate = 0.001;
  ASSERT_NO_FATAL_FAILURE(start_with_server("", b));
  ASSERT_NO_FATAL_FAILURE(start_dnsmasq());
  // Names the cache has not seen: each is asked of the server.
  const char* names[] = {"host.test", "alias.test", "big.test", "one.wild.test", "two.wild.test", "three.wild.test"};
  int answered = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string shown = tsy->command(std::string("lookup ") + name, 40s);
    std::string n = std::regex_replace(name, std::regex("\\."), "\\.");
    std::regex answer(n + " is 10\\.0\\.(0\\.1|1\\.\\d+)( \\(host\\.test\\))?, from name server 10\\.0\\.0\\.1 .*\r\n");
    if (std::regex_match(shown, answer)) {
      ++answered;
      if (std::string(name).rfind("big", 0) == 0) {
        EXPECT_NE(shown.find(" is 10.0.1."), std::string::npos) << shown;
      } else {
        EXPECT_NE(shown.find(" is 10.0.0.1"), std::string::npos) << shown;
      }
    } else {
      EXPECT_EQ(shown, std::string("No answer from the name servers for ") + name + "\r\n");
    }
  }
  EXPECT_GT(answered, 0) << "not one lookup got through";
  std::printf("lossy line: %d of %zu lookups answered; %s\n", answered, std::size(names),
              tsy->command("dns status").c_str());
  // Whatever the line lost, no exchange over TCP is left open.
  for (const std::string& l : tsy->tcb_lines()) EXPECT_EQ(l.find("Established"), std::string::npos) << l;
}

// Every command that takes a host name takes one the server knows.
TEST_F(ResolverPeerTest, ping_telnet_and_ftp_reach_hosts_by_names_from_the_server) {
  ASSERT_NO_FATAL_FAILURE(start_with_server());
  ASSERT_NO_FATAL_FAILURE(start_dnsmasq());
  con().mark();
  con().type_line("ping host.test");
  EXPECT_TRUE(con().wait_for("10.0.0.1: echo reply id 0", 10s)) << con().since_mark();

  pid_t echo = net->spawn_in_ns({"socat", "TCP4-LISTEN:7,bind=10.0.0.1,reuseaddr", "PIPE"});
  ASSERT_GT(echo, 0);
  ASSERT_TRUE(net->wait_listening(7));
  con().mark();
  con().type_line("telnet alias.test 7");
  EXPECT_TRUE(con().wait_for("SYN sent\r\nEstablished\r\n", 10s)) << con().since_mark();
  con().type_line("through a name");
  EXPECT_TRUE(con().wait_for("through a name\r\nthrough a name\r\r\n", 10s)) << con().since_mark();
  con().mark();
  con().f10();
  EXPECT_TRUE(con().wait_for("tessary> ", 5s));
  EXPECT_NE(tsy->command("session").find("alias.test"), std::string::npos) << "the session is named as typed";

  KernelSource greeter(*net, 21, "220 greetings from a name\r\n");
  ASSERT_TRUE(greeter.ok());
  con().mark();
  con().type_line("ftp host.test");
  EXPECT_TRUE(greeter.release(10s)) << "no call came: " << con().since_mark();
  EXPECT_TRUE(con().wait_for("220 greetings from a name", 10s)) << con().since_mark();
  // The server has closed its side: the session ends and the prompt is back.
  EXPECT_TRUE(con().wait_for("Closed (Normal)\r\ntessary> ", 10s)) << con().since_mark();
  EXPECT_TRUE(greeter.wait_done(10s));

  EXPECT_EQ(tsy->command("ip address host.test"), "");
  EXPECT_EQ(tsy->command("ip address"), "10.0.0.1\r\n") << "ip address takes a name from the server too";
  EXPECT_EQ(tsy->command("ip address [10.0.0.2]"), "");
  net->stop(echo);
}

TEST_F(ResolverPeerTest, a_server_that_never_answers_ends_in_a_message_and_f10_gives_up_the_wait) {
  ASSERT_NO_FATAL_FAILURE(start_with_server());
  int silent = bound_udp(*net, kernel_address, 53);
  ASSERT_GE(silent, 0) << std::strerror(errno);
  auto started = std::chrono::steady_clock::now();
  std::string shown = tsy->command("telnet quiet.test", 30s);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(shown, "No answer from the name servers for quiet.test\r\n");
  // Two rounds of one try of 2 s each.
  EXPECT_GE(took, 3500ms);
  dns_counts c = counts();
  EXPECT_EQ(c.queries, 2u);
  EXPECT_EQ(c.timeouts, 2u);
  EXPECT_EQ(c.failures, 1u);
  // Every try came from a port of its own, with an identifier of its own.
  std::vector<std::vector<uint8_t>> queries;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 2; ++i) {
    sockaddr_in from{};
    std::vector<uint8_t> q = receive(silent, &from, 1s);
    ASSERT_GE(q.size(), 12u);
    queries.push_back(q);
    ports.push_back(ntohs(from.sin_port));
  }
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_NE(std::vector<uint8_t>(queries[0].begin(), queries[0].begin() + 2),
            std::vector<uint8_t>(queries[1].begin(), queries[1].begin() + 2));

  // The prompt does not come back while the name is awaited; F10 gives up.
  con().mark();
  con().type_line("ping quiet.test");
  EXPECT_FALSE(con().wait_for("tessary> ", 1s)) << "the prompt came back during the wait";
  con().f10();
  EXPECT_TRUE(con().wait_for("Lookup of quiet.test given up\r\ntessary> ", 5s)) << con().since_mark();
  EXPECT_EQ(tsy->command("session"), " #       &CB Type   Rcv-Q  State        Remote socket\r\n");
  close(silent);
}

// A name server that is not there: the kernel's port unreachable ends the
// try at once, and the lookup fails without waiting out its timers.
TEST_F(ResolverPeerTest, a_server_port_unreachable_fails_the_lookup_at_once) {
  ASSERT_NO_FATAL_FAILURE(start_with_server());
  auto started = std::chrono::steady_clock::now();
  std::string shown = tsy->command("lookup absent.test", 30s);
  EXPECT_EQ(shown, "The name servers could not look up absent.test\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << tsy->command("dns status") << tsy->command("ip status");
}

// A responder of the test's own sends forgeries before the true reply:
// the wrong ID, the wrong question, from the wrong port and from the wrong
// address. Only the true one is taken.
TEST_F(ResolverPeerTest, forged_replies_are_ignored_and_the_true_one_is_taken) {
  ASSERT_NO_FATAL_FAILURE(start_with_server());
  ns_result r = net->run_in_ns({"ip", "addr", "add", std::string(second_address) + "/32", "dev", net->tun_name()});
  ASSERT_EQ(r.status, 0) << r.out;
  int server = bound_udp(*net, kernel_address, 53);
  int wrong_port = bound_udp(*net, kernel_address, 5353);
  int wrong_address = bound_udp(*net, second_address, 53);
  ASSERT_GE(server, 0);
  ASSERT_GE(wrong_port, 0);
  ASSERT_GE(wrong_address, 0);
  std::atomic<bool> answered{false};
  std::thread responder([&] {
    sockaddr_in from{};
    std::vector<uint8_t> q = receive(server, &from, 10s);
    if (q.size() < 12) return;
    auto send_from = [&](int fd, const std::vector<uint8_t>& m) {
      sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      std::this_thread::sleep_for(50ms);  // in this order on the line
    };
    send_from(server, reply_to(q, 0x01010101, 1));
    send_from(server, reply_to(q, 0x02020202, 0, true));
    send_from(wrong_port, reply_to(q, 0x03030303));
    send_from(wrong_address, reply_to(q, 0x04040404));
    send_from(server, reply_to(q, 0x0A000001));
    answered = true;
  });
  std::string shown = tsy->command("lookup forged.test", 15s);
  responder.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(shown, "forged.test is 10.0.0.1, from name server 10.0.0.1 (kept 60 s)\r\n");
  dns_counts c = counts();
  EXPECT_EQ(c.ignored, 4u);
  EXPECT_EQ(c.answers, 1u);
  EXPECT_EQ(c.timeouts, 0u) << "the true reply came within the first try";
  close(server);
  close(wrong_port);
  close(wrong_address);
}

// UDP from a raw socket to a port nobody uses: a correct checksum and
// none (0) draw a port unreachable; a wrong one is dropped and counted.
TEST_F(ResolverPeerTest, udp_checksums_and_port_unreachable_seen_by_the_kernel) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  int raw = net->socket_in_ns(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(raw, 0) << std::strerror(errno);
  struct sum_case {
    const char* what;
    int checksum;  // -1: correct
    bool unreachable;
  } cases[] = {
      {"correct checksum", -1, true},
      {"no checksum", 0, true},
      {"wrong checksum", 0x1234, false},
  };
  uint16_t sport = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineCapture cap(*net);
    ASSERT_TRUE(cap.ok());
    std::string before = tsy->command("ip status");
    std::vector<uint8_t> d(20 + 8 + 5, 0);
    d[0] = 0x45;
    put16(&d[2], static_cast<uint32_t>(d.size()));
    d[8] = 64;
    d[9] = IPPROTO_UDP;
    const uint8_t src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
    std::memcpy(&d[12], src, 4);
    std::memcpy(&d[16], dst, 4);
    uint8_t* u = &d[20];
    put16(u, ++sport);
    put16(u + 2, 4444);
    put16(u + 4, 13);
    std::memcpy(u + 8, "hello", 5);
    uint32_t pseudo = 0x0A00 + 0x0001 + 0x0A00 + 0x0002 + IPPROTO_UDP + 13;
    uint16_t sum = checksum(u, 13, pseudo);
    put16(u + 6, c.checksum < 0 ? (sum ? sum : 0xFFFF) : static_cast<uint32_t>(c.checksum));
    sockaddr_in to = ipv4_address(tessary_address, 0);
    ASSERT_EQ(sendto(raw, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
    const line_packet* icmp = cap.wait_for(
        [](const line_packet& p) {
          ip_view v(p.bytes);
          return !p.from_kernel && v.valid() && v.protocol() == 1;
        },
        c.unreachable ? 3s : 700ms);
    if (c.unreachable) {
      ASSERT_TRUE(icmp) << "no ICMP error came back";
      std::vector<uint8_t> m = ip_view(icmp->bytes).payload();
      ASSERT_GE(m.size(), 8u + 20 + 8);
      EXPECT_EQ(m[0], 3);
      EXPECT_EQ(m[1], 3) << "port unreachable";
      EXPECT_EQ(std::vector<uint8_t>(m.begin() + 8 + 20, m.begin() + 8 + 28),
                std::vector<uint8_t>(d.begin() + 20, d.begin() + 28))
          << "the UDP header is quoted";
    } else {
      EXPECT_FALSE(icmp) << "a datagram with a wrong checksum was answered";
    }
    std::string after = tsy->command("ip status");
    std::smatch mb, ma;
    std::regex udp("UDP: rcvd \\d+ sent \\d+ chksum err (\\d+) len err \\d+ no port (\\d+)");
    ASSERT_TRUE(std::regex_search(before, mb, udp)) << before;
    ASSERT_TRUE(std::regex_search(after, ma, udp)) << after;
    EXPECT_EQ(std::stoul(ma[1]) - std::stoul(mb[1]), c.unreachable ? 0u : 1u);
    EXPECT_EQ(std::stoul(ma[2]) - std::stoul(mb[2]), c.unreachable ? 1u : 0u);
  }
  close(raw);
}

}  // namespace
}  // namespace tessary::test
