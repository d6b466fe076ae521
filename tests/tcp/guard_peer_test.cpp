// tessary against hostile callers on the kernel's side of the line: blind
// resets, callers that never read their replies, callers whose host
// vanishes, and floods of SYNs and of fragments that never complete. The
// memstat figures of each case are printed for the record.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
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

const char* const users =
    "anon * \\pub 1\n"
    "all x \\ 7\n";

// The first fragment of an echo request that never completes.
std::vector<uint8_t> first_fragment(uint16_t id, std::size_t payload) {
  std::vector<uint8_t> d(20 + payload, 0x5a);
  d[0] = 0x45;
  d[1] = 0;
  put16(&d[2], static_cast<uint32_t>(d.size()));
  put16(&d[4], id);
  put16(&d[6], 0x2000);  // more fragments, offset 0
  d[8] = 64;
  d[9] = IPPROTO_ICMP;
  d[20] = 8;  // echo request
  const uint8_t source[] = {10, 0, 0, 1}, dest[] = {10, 0, 0, 2};
  std::memcpy(&d[12], source, 4);
  std::memcpy(&d[16], dest, 4);
  d[10] = d[11] = 0;
  put16(&d[10], checksum(d.data(), 20));
  return d;
}

class GuardPeerTest : public PeerTest {
 protected:
  void start(const std::string& lines, const std::map<std::string, std::string>& env = {}) {
    tessary_options o;
    o.extra_lines = lines;
    o.files["ftpusers"] = users;
    o.env = env;
    ASSERT_NO_FATAL_FAILURE(start_peer({}, o));
    std::filesystem::create_directories(tsy->root().file("pub"));
    tsy->root().write("pub/a.txt", "a file for the legitimate caller\n");
  }
  unsigned long free_memory() { return tsy->memstat_total(); }
  unsigned long settled_free_memory() { return tsy->settled_memstat_total(); }
  std::vector<std::string> tcbs() { return tsy->tcb_lines(); }
  // Waits (bounded) until only listeners are left; the time it took, or
  // -1 s with the lines left reported.
  std::chrono::milliseconds until_only_listeners(std::chrono::seconds limit) {
    auto start_time = std::chrono::steady_clock::now();
    std::vector<std::string> left;
    while (std::chrono::steady_clock::now() - start_time < limit) {
      left = tcbs();
      bool others = false;
      for (const std::string& l : left)
        if (l.find("Listen") == std::string::npos) others = true;
      if (!others) return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_time);
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << left.size() << " TCBs left, first " << (left.empty() ? "" : left.back());
    return std::chrono::milliseconds(-1);
  }
  // A kernel socket connected to tessary's FTP server whose greeting has
  // been read; -1 when that failed.
  int ftp_call(int rcvbuf = 0) {
    int c = net->socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return -1;
    if (rcvbuf) setsockopt(c, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in srv = ipv4_address(tessary_address, 21);
    if (connect(c, reinterpret_cast<sockaddr*>(&srv), sizeof srv) != 0) {
      close(c);
      return -1;
    }
    char buf[256];
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n < 4 || std::strncmp(buf, "220 ", 4) != 0) {
      close(c);
      return -1;
    }
    return c;
  }
  // Pings tessary three times from the namespace; the replies received.
  int pings_answered() {
    ns_result r = net->run_in_ns({"ping", "-c", "3", "-i", "0.5", "-W", "3", tessary_address}, 30s);
    std::smatch m;
    static const std::regex received("(\\d+) received");
    if (!std::regex_search(r.out, m, received)) {
      ADD_FAILURE() << r.out;
      return 0;
    }
    return std::stoi(m[1]);
  }
  // A legitimate FTP call: anonymous log-in and a file fetched whole.
  bool legitimate_ftp_fetch() {
    ns_result r = net->run_in_ns({"curl", "-sS", "--max-time", "25", "-P", kernel_address, "--user", "anon:x",
                                  "ftp://10.0.0.2/a.txt"},
                                 30s);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status == 0 && r.out == "a file for the legitimate caller\n";
  }
  int raw_socket() { return net->socket_in_ns(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); }
  static bool send_raw(int fd, const std::vector<uint8_t>& d) {
    sockaddr_in to = ipv4_address(tessary_address, 0);
    return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
  }
  static void figure(const char* what, unsigned long before, unsigned long during, unsigned long after) {
    std::printf("memstat %s: before %lu during %lu after %lu bytes free\n", what, before, during, after);
    std::fflush(stdout);
  }
};

// A reset with the right ports and a number in the window but not the next
// one, with ACK and without, leaves the call up and draws challenge ACKs;
// one at the exact next number ends it.
TEST_F(GuardPeerTest, established_blind_rst_in_window_leaves_the_connection_up) {
  ASSERT_NO_FATAL_FAILURE(start("start ftp\n"));
  const unsigned long before_call = settled_free_memory();
  LineCapture cap(*net);
  ASSERT_TRUE(cap.ok());
  int c = ftp_call();
  ASSERT_GE(c, 0);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ASSERT_EQ(getsockname(c, reinterpret_cast<sockaddr*>(&me), &len), 0);
  const uint16_t port = ntohs(me.sin_port);
  // Where the kernel's sequence stands, and what tessary has sent.
  uint32_t next = 0, their_next = 0;
  cap.collect(300ms);
  bool seen = false;
  for (const line_packet& p : cap.packets()) {
    ip_view v(p.bytes);
    if (!v.valid() || v.protocol() != IPPROTO_TCP) continue;
    std::vector<uint8_t> t = v.payload();
    if (t.size() < 20) continue;
    if (p.from_kernel && (unsigned{t[0]} << 8 | t[1]) == port) {
      next = get32(&t[4]) + static_cast<uint32_t>(t.size() - (t[12] >> 4) * 4u) + ((t[13] & 0x02) ? 1 : 0);
      seen = true;
    } else if (!p.from_kernel && (unsigned{t[2]} << 8 | t[3]) == port) {
      their_next = get32(&t[4]) + static_cast<uint32_t>(t.size() - (t[12] >> 4) * 4u) + ((t[13] & 0x02) ? 1 : 0);
    }
  }
  ASSERT_TRUE(seen);
  int raw = raw_socket();
  ASSERT_GE(raw, 0) << std::strerror(errno);
  const uint8_t kernel[] = {10, 0, 0, 1};
  const std::size_t before = cap.packets().size();
  struct blind_case {
    uint32_t off;
    uint8_t flags;
  };
  const blind_case blind[] = {{1, 0x04}, {100, 0x04}, {1000, 0x14}, {2000, 0x14}};
  for (const auto& b : blind)
    ASSERT_TRUE(send_raw(raw, tcp_datagram(kernel, port, 21, next + b.off, their_next, b.flags)));
  // Challenge ACKs come back: bare ACKs that tell the next number expected.
  int challenges = 0;
  cap.wait_for(
      [&](const line_packet& p) {
        ip_view v(p.bytes);
        if (p.from_kernel || !v.valid() || v.protocol() != IPPROTO_TCP) return false;
        std::vector<uint8_t> t = v.payload();
        // A bare ACK: no data past its header, which may carry options
        // (timestamps) when the call agreed on them.
        if (t.size() >= 20 && t.size() == (t[12] >> 4) * 4u && (unsigned{t[2]} << 8 | t[3]) == port &&
            t[13] == 0x10 && get32(&t[8]) == next)
          ++challenges;
        return challenges == static_cast<int>(std::size(blind));
      },
      5s);
  (void)before;
  EXPECT_EQ(challenges, static_cast<int>(std::size(blind)));
  bool listed = false;
  for (const std::string& l : tcbs())
    if (l.find("10.0.0.1:" + std::to_string(port) + " ") != std::string::npos) {
      listed = true;
      EXPECT_NE(l.find("Established"), std::string::npos) << l;
    }
  EXPECT_TRUE(listed);
  const unsigned long during = free_memory();
  // The call still works.
  ASSERT_EQ(send(c, "JUNK\r\n", 6, 0), 6);
  char buf[128] = {};
  ssize_t n = recv(c, buf, sizeof buf - 1, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "500 Unknown command\r\n");
  // A reset at the exact next number is taken.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(send_raw(raw, tcp_datagram(kernel, port, 21, next + 6, 0, 0x04)));
  EXPECT_GE(until_only_listeners(10s).count(), 0);
  figure("blind resets on one call", before_call, during, settled_free_memory());
  close(raw);
  close(c);
}

// Six callers that send junk commands and never read their replies, each
// with a small receive buffer: each pins no more than the cap and its
// window, a legitimate FTP call and a ping go through meanwhile, and the
// stuck callers are reset after the stuck time.
TEST_F(GuardPeerTest, callers_that_do_not_read_stay_within_the_cap_and_are_reset_when_stuck) {
  ASSERT_NO_FATAL_FAILURE(start("start ftp\ntcp stuck 10\n"));
  const unsigned long before = settled_free_memory();
  std::vector<int> callers;
  for (int i = 0; i < 6; ++i) {
    int c = ftp_call(4096);
    ASSERT_GE(c, 0) << "caller " << i;
    fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
    callers.push_back(c);
  }
  // Junk commands, up to 66,000 bytes each, until every caller's sending
  // is held up; bounded in time.
  std::string junk;
  for (int i = 0; i < 100; ++i) junk += "JUNK\r\n";
  std::vector<std::size_t> sent(callers.size(), 0);
  auto until = std::chrono::steady_clock::now() + 20s;
  for (bool more = true; more && std::chrono::steady_clock::now() < until;) {
    more = false;
    for (std::size_t i = 0; i < callers.size(); ++i) {
      if (sent[i] >= 66000) continue;
      ssize_t n = send(callers[i], junk.data(), junk.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<std::size_t>(n);
        more = true;
      }
    }
    if (!more) {
      // Nobody could send: let the line carry what is queued, then try once more.
      std::this_thread::sleep_for(1s);
      for (std::size_t i = 0; i < callers.size(); ++i)
        if (sent[i] < 66000 && send(callers[i], junk.data(), 6, MSG_NOSIGNAL) > 0) {
          sent[i] += 6;
          more = true;
        }
    }
  }
  for (std::size_t i = 0; i < callers.size(); ++i) EXPECT_LT(sent[i], 66000u) << "caller " << i << " was read from to the end";
  const unsigned long during = settled_free_memory();
  const long pinned = static_cast<long>(before) - static_cast<long>(during);
  EXPECT_LE(pinned, 6L * 64 * 1024) << "six non-readers pinned " << pinned << " bytes";
  EXPECT_TRUE(legitimate_ftp_fetch());
  EXPECT_EQ(pings_answered(), 3);
  // Stuck past the stuck time (10 s, and the window probes' timeout): reset.
  EXPECT_GE(until_only_listeners(60s).count(), 0);
  const unsigned long after = settled_free_memory();
  figure("six callers that do not read", before, during, after);
  EXPECT_EQ(after, before);
  for (int c : callers) {
    char b[64];
    ssize_t n = 0;
    for (int i = 0; i < 10000 && (n = recv(c, b, sizeof b, 0)) > 0; ++i) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET || errno == EAGAIN) << std::strerror(errno);
    close(c);
  }
}

// Twenty callers whose host vanishes after the handshake are found by the
// keep-alive probes and released within idle + count x interval.
TEST_F(GuardPeerTest, established_callers_whose_host_vanished_are_released_by_keepalive) {
  ASSERT_NO_FATAL_FAILURE(start("start ftp 21 each 32\ntcp keepidle 3\ntcp keepintvl 1\ntcp keepcnt 3\n"));
  const unsigned long before = settled_free_memory();
  std::vector<int> callers;
  for (int i = 0; i < 20; ++i) {
    int c = ftp_call();
    ASSERT_GE(c, 0) << "caller " << i;
    callers.push_back(c);
  }
  EXPECT_EQ(tcbs().size(), 21u);
  const unsigned long during = free_memory();
  ns_result r = net->run_in_ns({"ip", "addr", "flush", "dev", net->tun_name()});
  ASSERT_EQ(r.status, 0) << r.out;
  auto took = until_only_listeners(40s);
  ASSERT_GE(took.count(), 0);
  // 3 s of quiet, three probes a second apart, and the time the last
  // greeting's acknowledgment took: allow the polling its slack.
  EXPECT_LE(took.count(), 15000) << "released after " << took.count() << " ms";
  const unsigned long after = settled_free_memory();
  std::printf("twenty vanished callers released %lld ms after the address went\n",
              static_cast<long long>(took.count()));
  figure("twenty vanished callers", before, during, after);
  EXPECT_EQ(after, before);
  for (int c : callers) close(c);
}

// A SYN flood from an address nobody answers for, and then 20,000 first
// fragments that never complete: ping is answered while each lasts, and
// the memory comes back afterwards.
TEST_F(GuardPeerTest, syn_flood_and_fragment_flood_leave_ping_answered) {
  ASSERT_NO_FATAL_FAILURE(start("tcp irtt 500\nstart ftp\nstart telnet\n"));
  const unsigned long before = settled_free_memory();
  int raw = raw_socket();
  ASSERT_GE(raw, 0) << std::strerror(errno);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  unsigned long lowest = before;
  std::string held_during;  // ip status as ping ran
  auto run_flood = [&](auto make, int count) {
    lowest = free_memory();
    std::thread flood([&] {
      auto until = std::chrono::steady_clock::now() + 25s;
      for (int i = 0; i < count && !stop && std::chrono::steady_clock::now() < until; ++i) {
        if (send_raw(raw, make(i))) ++sent;
        if (i % 20 == 19) std::this_thread::sleep_for(5ms);
      }
    });
    std::this_thread::sleep_for(500ms);
    int answered = pings_answered();
    unsigned long now = free_memory();
    held_during = tsy->command("ip status");
    if (now < lowest) lowest = now;
    stop = true;
    flood.join();
    stop = false;
    return answered;
  };
  const uint8_t nobody[] = {10, 0, 0, 3};
  sent = 0;
  int answered = run_flood(
      [&](int i) {
        return tcp_datagram(nobody, static_cast<uint16_t>(10000 + i % 50000), i % 2 ? 21 : 23,
                            0x01000000u * static_cast<uint32_t>(i), 0, 0x02);
      },
      20000);
  EXPECT_EQ(answered, 3) << "during a SYN flood (" << sent << " SYNs sent)";
  const unsigned long lowest_syn = lowest;
  EXPECT_GT(sent, 1000);
  sent = 0;
  answered = run_flood([&](int i) { return first_fragment(static_cast<uint16_t>(i + 1), 200); }, 20000);
  EXPECT_EQ(answered, 3) << "during a fragment flood (" << sent << " fragments sent)";
  EXPECT_NE(held_during.find("Reassembly fragments:"), std::string::npos) << "the fragments were held: " << held_during;
  const unsigned long lowest_fragments = lowest;
  EXPECT_GT(sent, 1000);
  close(raw);
  EXPECT_TRUE(legitimate_ftp_fetch());
  // Half-open calls give up by themselves and the fragments expire (30 s).
  EXPECT_GE(until_only_listeners(60s).count(), 0);
  unsigned long after = 0;
  for (auto until = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < until;) {
    after = settled_free_memory();
    if (after == before) break;
    std::this_thread::sleep_for(1s);
  }
  figure("SYN flood (during: as ping ran)", before, lowest_syn, after);
  figure("fragment flood (during: as ping ran)", before, lowest_fragments, after);
  EXPECT_EQ(after, before);
}

// The guards at their most eager (probes after a second of quiet, four
// probes two seconds apart: a test machine's load may hold tessary up a
// few seconds, and its clock then catches up at once; a stuck time of
// 10 s, one challenge ACK a second) on a line that loses bytes
// both ways: files go through the FTP server whole in both directions at
// every size of window from one byte to the largest, and no call is reset.
TEST_F(GuardPeerTest, lossy_line_transfers_whole_at_every_window_with_eager_guards) {
  bridge_options b;
  b.drop_seed = 11;
  b.drop_rate = 0.0001;
  tessary_options o;
  o.extra_lines =
      "tcp irtt 200\ntcp keepidle 1\ntcp keepintvl 2\ntcp keepcnt 4\ntcp stuck 10\ntcp challenge 1\nstart ftp\n";
  o.files["ftpusers"] = users;
  o.link_timeout = 20s;
  ASSERT_NO_FATAL_FAILURE(start_peer(b, o));
  std::filesystem::create_directories(tsy->root().file("pub"));
  temp_dir work;
  const uint16_t windows[] = {1, 64, 512, 2048, 16384, 65535};
  for (uint16_t w : windows) {
    SCOPED_TRACE("window " + std::to_string(w));
    // A window of one byte carries a byte each time the kernel's persist
    // timer lets it (about 200 ms): a file of a line.
    const std::size_t size = w < 64 ? 64 : 32 * 1024;
    tsy->command("tcp window " + std::to_string(w));  // log lines of the last calls may come first
    const std::string shown = tsy->command("tcp window");
    EXPECT_NE(shown.find(std::to_string(w) + "\r\n"), std::string::npos) << shown;
    const std::string down = printable_lines(size, w), up = printable_lines(size, w + 1u);
    tsy->root().write("pub/down.txt", down);
    ns_result r = net->run_in_ns({"curl", "-sS", "--max-time", "60", "-P", kernel_address, "--user", "all:x",
                                  "ftp://10.0.0.2/pub/down.txt"},
                                 70s);
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
    EXPECT_TRUE(r.out == down) << "fetched " << r.out.size() << " of " << down.size() << " bytes";
    work.write("up.txt", up);
    r = net->run_in_ns({"curl", "-sS", "--max-time", "60", "-P", kernel_address, "--user", "all:x", "-T",
                        work.file("up.txt"), "ftp://10.0.0.2/pub/up.txt"},
                       70s);
    EXPECT_EQ(r.status, 0) << r.out;
    std::string stored;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      stored = read_file(tsy->root().file("pub/up.txt"));
      if (stored.size() >= up.size()) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(stored == up) << "stored " << stored.size() << " of " << up.size() << " bytes";
  }
  std::string counts = net->stop_bridge();
  EXPECT_EQ(counts.find("bytes dropped 0"), std::string::npos) << "the line lost nothing: " << counts;
}

}  // namespace
}  // namespace tessary::test
