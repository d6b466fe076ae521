// tessary's TCP against the kernel's stack over the SLIP line: a flood of
// SYNs at the Telnet server, half of them from an address that never
// answers, and a connection whose peer vanishes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/kernel_socket.h"
#include "tests/harness/pattern_bytes.h"
#include "tests/peer/peer_net.h"
#include "tests/peer/raw_datagram.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

class TcpPeerTest : public PeerTest {
 protected:
  // memstat's total of free memory.
  unsigned long free_memory() { return tsy->memstat_total(); }
  unsigned long settled_free_memory() { return tsy->settled_memstat_total(); }
  std::vector<std::string> tcbs() { return tsy->tcb_lines(); }
  unsigned long counter(const char* name) {
    std::string shown = tsy->command("tcp status");
    std::smatch m;
    std::regex r(std::string(name) + " (\\d+)");
    if (!std::regex_search(shown, m, r)) {
      ADD_FAILURE() << "no " << name << " in: " << shown;
      return 0;
    }
    return std::stoul(m[1]);
  }
};

// A SYN from source:sport to tessary's Telnet port, as a whole datagram.
std::vector<uint8_t> syn_datagram(const uint8_t (&source)[4], uint16_t sport, uint32_t seq) {
  return tcp_datagram(source, sport, 23, seq, 0, 0x02);
}

// 10,000 SYNs at a cloning listener on a small heap: half from the kernel's
// own address (the kernel resets each SYN+ACK, having sent no SYN), half
// from an address nobody answers for. tessary keeps running, gives the
// half-open calls up, returns to the memory it had, and takes a real call.
TEST_F(TcpPeerTest, syn_flood_on_telnet_server_leaves_memory_as_before) {
  tessary_options opts;
  // 768 steps of 256 bytes after the allocator's first unit: the arena is
  // handed to the free list whole at start-up and never grows afterwards.
  opts.env["TESSARY_HEAP"] = "196624";
  // No cap on the half-open calls: the heap itself, and its reserve, is
  // what the flood runs into here.
  opts.extra_lines = "tcp irtt 100\ntcp synmax 65535\nstart telnet\n";
  ASSERT_NO_FATAL_FAILURE(start_peer({}, opts));
  ASSERT_EQ(tcbs().size(), 1u);
  int fd = net->socket_in_ns(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, tessary_address, &to.sin_addr);
  const uint8_t kernel[] = {10, 0, 0, 1}, nobody[] = {10, 0, 0, 3};
  // Sends SYNs numbered from..to-1, alternately from the kernel's address
  // and from nobody's, each from a port of its own.
  auto flood = [&](int from, int to_n) {
    int sent = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int i = from; i < to_n && std::chrono::steady_clock::now() < deadline; i++) {
      std::vector<uint8_t> d = syn_datagram(i % 2 ? nobody : kernel, static_cast<uint16_t>(20000 + i / 2),
                                            0x01000000u * static_cast<uint32_t>(i));
      if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 40) sent++;
      // A short pause now and then; the flood still outruns the line.
      if (i % 200 == 199) std::this_thread::sleep_for(10ms);
    }
    return sent;
  };
  // Waits until only the listener is left; what else is left otherwise.
  auto settle = [&] {
    std::vector<std::string> left;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      left = tcbs();
      if (left.size() == 1) break;
      std::this_thread::sleep_for(250ms);
    }
    return left;
  };
  // A first wave, after which the count is taken: anything that is only
  // set up the first time memory runs out is set up by then.
  EXPECT_EQ(flood(0, 2000), 2000);
  ASSERT_EQ(settle().size(), 1u);
  unsigned long free_before = settled_free_memory();
  ASSERT_GT(free_before, 0u);
  unsigned long conin_before = counter("conin");

  EXPECT_EQ(flood(2000, 10000), 8000);
  close(fd);
  // Still there, and the half-open calls go away by themselves.
  std::vector<std::string> left = settle();
  ASSERT_EQ(left.size(), 1u) << "first of those left: " << (left.size() > 1 ? left[1] : "");
  EXPECT_NE(left[0].find("Listen (S)"), std::string::npos) << left[0];
  EXPECT_GT(counter("conin"), conin_before + 100) << "the flood reached the listener";
  EXPECT_EQ(settled_free_memory(), free_before);

  // A real call is taken afterwards.
  int c = net->socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  timeval tv{5, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in srv{};
  srv.sin_family = AF_INET;
  srv.sin_port = htons(23);
  inet_pton(AF_INET, tessary_address, &srv.sin_addr);
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&srv), sizeof srv), 0) << std::strerror(errno);
  EXPECT_TRUE(tsy->console().wait_for("Incoming Telnet session", 5s)) << tsy->console().screen();
  close(c);
}

// The FTP server closes the control connection after QUIT, so tessary holds
// the pair in TIME_WAIT; the kernel calls again at once from the same port.
// Its new SYN (a newer timestamp, a higher initial number) is taken at
// at once, three times running: not refused until the 30 s wait is over,
// nor ended by a reset from the kernel.
TEST_F(TcpPeerTest, time_wait_kernel_calls_again_from_the_same_port_at_once) {
  tessary_options opts;
  opts.extra_lines = "start ftp\n";
  opts.files["ftpusers"] = "anon * \\ 1\n";
  ASSERT_NO_FATAL_FAILURE(start_peer({}, opts));
  const uint16_t port = 40123;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    int fd = net->socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The kernel's SYN goes again after 1 s, 3 s, 7 s: a call that waits
    // for the old wait to run out takes 30 s and fails here.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from = ipv4_address(kernel_address, port);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
    sockaddr_in srv = ipv4_address(tessary_address, 21);
    LineCapture cap(*net);
    ASSERT_TRUE(cap.ok());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&srv), sizeof srv), 0) << std::strerror(errno);
    std::string got;
    EXPECT_EQ(read_line(fd, got, 10s).substr(0, 4), "220 ");
    // The SYN is answered by a SYN+ACK: no challenge ACK that the kernel
    // would answer with a reset to end the old connection's wait.
    cap.collect(100ms);
    int syn_acks = 0, resets = 0;
    for (const line_packet& p : cap.packets()) {
      if (p.bytes.size() < 40 || p.bytes[9] != IPPROTO_TCP) continue;
      const uint8_t flags = p.bytes[(p.bytes[0] & 0x0f) * 4 + 13];
      if (!p.from_kernel && (flags & 0x12) == 0x12) syn_acks++;
      if (p.from_kernel && (flags & 0x04)) resets++;
    }
    EXPECT_EQ(syn_acks, 1);
    EXPECT_EQ(resets, 0) << "the kernel had to reset the old connection";
    EXPECT_EQ(say_line(fd, got, "QUIT", 10s).substr(0, 4), "221 ");
    char b;
    EXPECT_EQ(recv(fd, &b, 1, 0), 0) << "tessary closes first";
    close(fd);
    // tessary's end waits in TIME_WAIT once the kernel's FIN is acknowledged.
    const std::string port_text = ":" + std::to_string(port);
    bool waiting = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; !waiting && std::chrono::steady_clock::now() < until;) {
      for (const std::string& line : tcbs())
        if (line.find("Time wait") != std::string::npos && line.find(port_text) != std::string::npos)
          waiting = true;
      if (!waiting) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(waiting) << "no TIME_WAIT for the pair";
  }
}

// A connection to a kernel listener whose peer vanishes (its address taken
// away, so nothing answers any more): tessary retransmits with the timeout
// doubled each time, never gives up by itself, and a local reset closes it
// without a segment to the peer.
TEST_F(TcpPeerTest, established_peer_vanishes_retries_with_backoff_until_reset) {
  tessary_options opts;
  opts.extra_lines = "tcp irtt 100\n";
  ASSERT_NO_FATAL_FAILURE(start_peer({}, opts));
  int l = net->socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7000);
  inet_pton(AF_INET, kernel_address, &a.sin_addr);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(listen(l, 1), 0);

  tsy->console().mark();
  tsy->console().type_line("telnet 10.0.0.1 7000");
  ASSERT_TRUE(tsy->console().wait_for("Established", 5s)) << tsy->console().since_mark();
  pollfd p{l, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  int s = accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  tsy->console().type_line("hello");
  char buf[16] = {};
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_GT(recv(s, buf, sizeof buf, 0), 0) << "the line arrived";

  // The peer vanishes; tessary has more to say.
  LineCapture cap(*net);
  ASSERT_TRUE(cap.ok());
  ns_result r = net->run_in_ns({"ip", "addr", "flush", "dev", net->tun_name()});
  ASSERT_EQ(r.status, 0) << r.out;
  tsy->console().type_line("are you there");
  tsy->console().f10();
  ASSERT_TRUE(tsy->console().wait_for("tessary> ", 5s));

  std::string line;
  for (const std::string& t : tcbs())
    if (t.find("10.0.0.1:7000") != std::string::npos) line = t;
  ASSERT_FALSE(line.empty());
  std::string id = line.substr(0, line.find_first_not_of("0123456789abcdef", line.find_first_not_of(' ')));
  id = id.substr(id.find_first_not_of(' '));
  unsigned long resets_before = counter("reset out");

  // Retransmissions of the same bytes reach the line, further and further
  // apart, until five timeouts have gone (from the 200 ms floor, 6.2 s).
  std::smatch m;
  static const std::regex detail(
      "State: (\\S+)\r\n[\\s\\S]*Backoff (\\d+) Retrying Timer running \\((\\d+)/(\\d+) ms\\) SRTT (\\d+) ms Mean dev "
      "(\\d+) ms");
  std::string shown;
  unsigned long backoff = 0;
  for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;) {
    shown = tsy->command("tcp status " + id);
    if (std::regex_search(shown, m, detail) && (backoff = std::stoul(m[2])) >= 5) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(std::regex_search(shown, m, detail)) << shown;
  ASSERT_GE(backoff, 5u) << shown;
  EXPECT_EQ(m[1], "Established");
  unsigned long srtt = std::stoul(m[5]), dev = std::stoul(m[6]);
  const uint64_t base = std::max<uint64_t>(200, srtt + 4 * dev);
  EXPECT_EQ(std::stoul(m[4]), std::min<uint64_t>(60000, base << backoff)) << "doubled for each timeout";
  cap.collect(200ms);
  std::size_t again = 0;
  uint32_t seq = 0;
  for (const line_packet& pk : cap.packets()) {
    ip_view v(pk.bytes);
    if (pk.from_kernel || !v.valid() || v.protocol() != IPPROTO_TCP) continue;
    std::vector<uint8_t> t = v.payload();
    if (t.size() <= 20) continue;
    uint32_t s32 = (uint32_t{t[4]} << 24) | (uint32_t{t[5]} << 16) | (uint32_t{t[6]} << 8) | t[7];
    if (again == 0 || s32 == seq) {
      seq = s32;
      again++;
    }
  }
  EXPECT_GE(again, 4u) << "the same data sent again and again";

  // A local reset closes it; nothing goes to the peer.
  cap.collect(100ms);
  std::size_t before = cap.packets().size();
  EXPECT_EQ(tsy->command("tcp reset " + id).find("Not a valid"), std::string::npos);
  for (const std::string& t : tcbs()) EXPECT_EQ(t.find("10.0.0.1:7000"), std::string::npos) << t;
  EXPECT_EQ(counter("reset out"), resets_before);
  cap.collect(500ms);
  for (std::size_t i = before; i < cap.packets().size(); i++) {
    ip_view v(cap.packets()[i].bytes);
    if (cap.packets()[i].from_kernel || !v.valid() || v.protocol() != IPPROTO_TCP) continue;
    std::vector<uint8_t> t = v.payload();
    EXPECT_TRUE(t.size() < 14 || !(t[13] & 0x04)) << "a reset went to the peer";
  }
  EXPECT_EQ(tsy->command("tcp status " + id), "Not a valid control block\r\n");
  close(s);
  close(l);
}

// A line that loses bytes both ways (a frame in twenty or so): data still
// arrives whole and in order in both directions, through retransmissions
// and the segments held while a gap is filled.
TEST_F(TcpPeerTest, established_lossy_line_carries_data_whole_both_ways) {
  bridge_options b;
  b.drop_seed = 7;
  b.drop_rate = 0.0001;
  tessary_options opts;
  const std::string up = printable_lines(64 * 1024, 1), down = printable_lines(64 * 1024, 2);
  opts.files["up.txt"] = up;
  opts.extra_lines = "tcp irtt 200\n";
  opts.link_timeout = 20s;
  ASSERT_NO_FATAL_FAILURE(start_peer(b, opts));
  pty_session& con = tsy->console();

  // tessary sends: an upload into a kernel sink.
  std::string sink = tsy->root().file("sink.out");
  pid_t server = net->spawn_in_ns({"socat", "-u", "TCP4-LISTEN:9100,bind=10.0.0.1,reuseaddr", "CREATE:" + sink});
  ASSERT_GT(server, 0);
  ASSERT_TRUE(net->wait_listening(9100));
  con.mark();
  con.type_line("telnet 10.0.0.1 9100");
  ASSERT_TRUE(con.wait_for("Established\r\n", 20s)) << con.since_mark();
  con.f10();
  ASSERT_TRUE(con.wait_for("tessary> ", 5s));
  EXPECT_EQ(tsy->command("upload up.txt"), "Uploading up.txt\r\n");
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 40s; !ended && std::chrono::steady_clock::now() < until;) {
    ended = tsy->command("upload", 10s) == "Uploading off\r\n";
    if (!ended) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(ended) << "the upload did not finish";
  // Closing waits for everything queued to be acknowledged.
  con.mark();
  con.type_line("close");
  EXPECT_TRUE(con.wait_for("Time wait\r\n", 40s)) << con.since_mark();
  int status = -1;
  EXPECT_TRUE(net->wait_pid(server, 10s, &status));
  std::string got = read_file(sink);
  EXPECT_TRUE(got == up) << describe_difference(got, up);

  // tessary receives: a kernel source into a record file. The source
  // holds its data back until the record has started: from "Established"
  // until F10 the session is in front, and what came in then would be
  // shown but not recorded.
  KernelSource source(*net, 9101, down);
  ASSERT_TRUE(source.ok()) << std::strerror(errno);
  con.mark();
  con.type_line("telnet 10.0.0.1 9101");
  ASSERT_TRUE(con.wait_for("Established\r\n", 20s)) << con.since_mark();
  con.f10();
  ASSERT_TRUE(con.wait_for("tessary> ", 5s));
  EXPECT_EQ(tsy->command("record rec.txt"), "Recording into rec.txt\r\n");
  ASSERT_TRUE(source.release()) << "the call was not taken";
  con.mark();
  con.type_line("");
  EXPECT_TRUE(con.wait_for("Closed (Normal)\r\ntessary> ", 60s)) << con.since_mark().substr(0, 2000);
  EXPECT_TRUE(source.wait_done(10s)) << "the source did not send everything";
  got = read_file(tsy->root().file("rec.txt"));
  EXPECT_TRUE(got == down) << describe_difference(got, down);
  std::string counts = net->stop_bridge();
  EXPECT_NE(counts.find("bytes dropped "), std::string::npos) << counts;
  EXPECT_EQ(counts.find("bytes dropped 0"), std::string::npos) << "the line lost nothing: " << counts;
}

}  // namespace
}  // namespace tessary::test
