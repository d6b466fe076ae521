// Loss recovery against the kernel's stack over a line that drops and
// corrupts bytes both ways: bulk data each way arrives whole at every
// window the tcp command takes, and on the wire a lost segment is resent
// after duplicate acknowledgments, with SACK blocks going both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/pattern_bytes.h"
#include "tests/peer/peer_net.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

class RecoveryPeerTest : public PeerTest {
 protected:
  // Starts the bed with the line's losses and tessary's window.
  void start_lossy(uint16_t window, double rate, const std::string& up, const std::string& pcap = "") {
    bridge_options b;
    b.drop_seed = 11;
    b.drop_rate = rate;
    b.corrupt_seed = 12;
    b.corrupt_rate = rate;
    b.pcap = pcap;
    tessary_options opts;
    opts.files["up.txt"] = up;
    opts.extra_lines = "tcp window " + std::to_string(window) + "\n";
    opts.link_timeout = 20s;
    ASSERT_NO_FATAL_FAILURE(start_peer(b, opts));
  }

  // tessary uploads up.txt into a kernel sink on port; what the sink got.
  std::string send_up(uint16_t port, std::chrono::seconds limit) {
    pty_session& con = tsy->console();
    std::string sink = tsy->root().file("sink" + std::to_string(port) + ".out");
    pid_t server = net->spawn_in_ns(
        {"socat", "-u", "TCP4-LISTEN:" + std::to_string(port) + ",bind=10.0.0.1,reuseaddr", "CREATE:" + sink});
    EXPECT_GT(server, 0);
    if (server <= 0 || !net->wait_listening(port)) return "";
    con.mark();
    con.type_line("telnet 10.0.0.1 " + std::to_string(port));
    if (!con.wait_for("Established\r\n", 20s)) {
      ADD_FAILURE() << "no call: " << con.since_mark();
      return "";
    }
    con.f10();
    EXPECT_TRUE(con.wait_for("tessary> ", 5s));
    EXPECT_EQ(tsy->command("upload up.txt"), "Uploading up.txt\r\n");
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + limit; !ended && std::chrono::steady_clock::now() < until;) {
      ended = tsy->command("upload", 10s) == "Uploading off\r\n";
      if (!ended) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(ended) << "the upload did not finish";
    con.mark();
    con.type_line("close");
    EXPECT_TRUE(con.wait_for("Time wait\r\n", limit)) << con.since_mark();
    int status = -1;
    EXPECT_TRUE(net->wait_pid(server, 10s, &status));
    return read_file(sink);
  }

  // A kernel source on port sends down to tessary, which records it.
  std::string receive_down(uint16_t port, const std::string& down, std::chrono::seconds limit) {
    pty_session& con = tsy->console();
    KernelSource source(*net, port, down);
    EXPECT_TRUE(source.ok()) << std::strerror(errno);
    if (!source.ok()) return "";
    std::string rec = "rec" + std::to_string(port) + ".txt";
    con.mark();
    con.type_line("telnet 10.0.0.1 " + std::to_string(port));
    if (!con.wait_for("Established\r\n", 20s)) {
      ADD_FAILURE() << "no call: " << con.since_mark();
      return "";
    }
    con.f10();
    EXPECT_TRUE(con.wait_for("tessary> ", 5s));
    EXPECT_EQ(tsy->command("record " + rec), "Recording into " + rec + "\r\n");
    EXPECT_TRUE(source.release()) << "the call was not taken";
    con.mark();
    con.type_line("");
    EXPECT_TRUE(con.wait_for("Closed (Normal)\r\ntessary> ", limit)) << con.since_mark().substr(0, 2000);
    EXPECT_TRUE(source.wait_done(10s)) << "the source did not send everything";
    return read_file(tsy->root().file(rec));
  }
};

// A window and how much goes each way through it.
struct window_case {
  uint16_t window;
  std::size_t bytes;
};

class WindowTest : public RecoveryPeerTest, public ::testing::WithParamInterface<window_case> {};

// 1 MiB each way with 1e-4 of the line's bytes dropped and 1e-4 corrupted
// in each direction (a frame in ten or so is lost); through a window of a
// single segment a quarter of that, and through a window smaller than a
// segment an eighth (more than the kernel's window, so that the upload
// is still going when its command returns), to keep within the time.
TEST_P(WindowTest, established_bulk_both_ways_on_a_lossy_line_arrives_whole) {
  const uint16_t window = GetParam().window;
  const std::string up = printable_lines(GetParam().bytes, 3), down = printable_lines(GetParam().bytes, 4);
  ASSERT_NO_FATAL_FAILURE(start_lossy(window, 0.0001, up));
  std::string got = send_up(9200, 150s);
  EXPECT_TRUE(got == up) << "window " << window << ": " << describe_difference(got, up);
  got = receive_down(9201, down, 150s);
  EXPECT_TRUE(got == down) << "window " << window << ": " << describe_difference(got, down);
  std::string counts = net->stop_bridge();
  EXPECT_EQ(counts.find("bytes dropped 0"), std::string::npos) << "the line lost nothing: " << counts;
  EXPECT_EQ(counts.find("corrupted 0"), std::string::npos) << "the line corrupted nothing: " << counts;
}

INSTANTIATE_TEST_SUITE_P(Tcp, WindowTest,
                         ::testing::Values(window_case{2048, 1 << 20}, window_case{16384, 1 << 20},
                                           window_case{32767, 1 << 20}, window_case{65534, 1 << 20},
                                           window_case{65535, 1 << 20}, window_case{512, 256 << 10},
                                           window_case{100, 128 << 10}),
                         [](const ::testing::TestParamInfo<window_case>& info) {
                           return "window_" + std::to_string(info.param.window);
                         });

// One TCP segment as tcpdump prints it.
struct dumped {
  double time = 0;
  bool from_tessary = false;
  uint32_t seq = 0, end = 0;  // data range (end == seq: none)
  uint32_t ack = 0;
  bool has_ack = false;
  int sack_blocks = 0;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;  // the SACK blocks, left and right
};

std::vector<dumped> read_dump(const std::string& text) {
  std::vector<dumped> out;
  std::istringstream in(text);
  std::string line;
  const std::regex head(R"(^(\d+\.\d+) IP 10\.0\.0\.(\d)\.\d+ > 10\.0\.0\.\d\.\d+: Flags \[[^\]]*\])");
  const std::regex seq(R"(seq (\d+):(\d+))"), ack(R"(ack (\d+))"), sack(R"(sack (\d) \{)");
  for (int n = 0; n < 200000 && std::getline(in, line); n++) {
    std::smatch m;
    if (!std::regex_search(line, m, head)) continue;
    dumped d;
    d.time = std::stod(m[1]);
    d.from_tessary = m[2] == "2";
    if (std::regex_search(line, m, seq)) {
      d.seq = static_cast<uint32_t>(std::stoul(m[1]));
      d.end = static_cast<uint32_t>(std::stoul(m[2]));
    }
    if (std::regex_search(line, m, ack)) {
      d.has_ack = true;
      d.ack = static_cast<uint32_t>(std::stoul(m[1]));
    }
    if (std::regex_search(line, m, sack)) {
      d.sack_blocks = std::stoi(m[1]);
      const std::regex block(R"(\{(\d+):(\d+)\})");
      for (auto it = std::sregex_iterator(line.begin(), line.end(), block); it != std::sregex_iterator(); ++it)
        d.blocks.emplace_back(static_cast<uint32_t>(std::stoul((*it)[1])), static_cast<uint32_t>(std::stoul((*it)[2])));
    }
    out.push_back(d);
  }
  return out;
}

// Retransmissions by one side that came after three duplicate
// acknowledgments of their sequence number, within a second of the third:
// resent by fast retransmit, not by the timer.
int fast_retransmits(const std::vector<dumped>& segs, bool by_tessary, int* resends) {
  std::map<uint32_t, int> dups;  // ack number -> duplicates seen
  std::map<uint32_t, double> third;
  uint32_t last_ack = 0, top = 0;
  bool any_ack = false, any_data = false;
  int fast = 0;
  *resends = 0;
  for (const dumped& d : segs) {
    if (d.from_tessary != by_tessary) {
      if (!d.has_ack || d.end != d.seq) continue;  // only pure acknowledgments
      if (any_ack && d.ack == last_ack && ++dups[d.ack] == 3) third[d.ack] = d.time;
      last_ack = d.ack;
      any_ack = true;
      continue;
    }
    if (d.end == d.seq) continue;
    if (any_data && static_cast<int32_t>(d.seq - top) < 0) {
      ++*resends;
      auto it = third.find(d.seq);
      if (it != third.end() && d.time - it->second < 1.0) ++fast;
    }
    if (!any_data || static_cast<int32_t>(d.end - top) > 0) top = d.end;
    any_data = true;
  }
  return fast;
}

TEST_F(RecoveryPeerTest, established_lossy_line_shows_sack_blocks_and_fast_retransmit) {
  std::string pcap = "/tmp/tsy_recovery_" + std::to_string(getpid()) + ".pcap";
  const std::string up = printable_lines(256 * 1024, 5), down = printable_lines(256 * 1024, 6);
  ASSERT_NO_FATAL_FAILURE(start_lossy(16384, 0.0002, up, pcap));
  std::string got = send_up(9300, 150s);
  EXPECT_TRUE(got == up) << describe_difference(got, up);
  got = receive_down(9301, down, 150s);
  EXPECT_TRUE(got == down) << describe_difference(got, down);
  net->stop_bridge();
  ns_result r = net->run_in_ns({"tcpdump", "-n", "-S", "-tt", "-r", pcap}, 30s);
  std::remove(pcap.c_str());
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 500);
  std::vector<dumped> segs = read_dump(r.out);
  ASSERT_GT(segs.size(), 500u) << r.out.substr(0, 500);
  int from_kernel_sack = 0, from_tessary_sack = 0;
  for (const dumped& d : segs) (d.from_tessary ? from_tessary_sack : from_kernel_sack) += d.sack_blocks > 0;
  EXPECT_GT(from_kernel_sack, 0) << "the kernel sent no SACK blocks";
  EXPECT_GT(from_tessary_sack, 0) << "tessary sent no SACK blocks";
  int resends = 0;
  int fast = fast_retransmits(segs, true, &resends);
  EXPECT_GT(resends, 0) << "tessary resent nothing: was anything lost?";
  EXPECT_GT(fast, 0) << "none of tessary's " << resends << " resends followed three duplicate acknowledgments";
}

// tcpdump -vv's two lines a segment joined into the one line read_dump
// takes, leaving out the frames the line corrupted (a checksum tcpdump
// finds incorrect): their numbers are not what either side sent.
std::string checked_frames(const std::string& text) {
  std::istringstream in(text);
  std::string line, head, out;
  for (int n = 0; n < 400000 && std::getline(in, line); n++) {
    if (line.rfind("    ", 0) != 0) {
      std::size_t at = line.find(" IP (");
      head = at == std::string::npos || line.find("bad") != std::string::npos ? "" : line.substr(0, at) + " IP ";
      continue;
    }
    if (head.empty() || line.find("incorrect") != std::string::npos) continue;
    out += head + line.substr(line.find_first_not_of(' ')) + "\n";
    head.clear();
  }
  return out;
}

// Cumulative acknowledgments from tessary that fall inside data it had
// reported in a SACK block before: data held, reported and then dropped.
int acks_inside_reported_blocks(const std::vector<dumped>& segs, std::string& first) {
  std::vector<std::pair<uint32_t, uint32_t>> reported;
  int inside = 0;
  for (const dumped& d : segs) {
    if (!d.from_tessary || !d.has_ack) continue;
    for (const auto& b : reported)
      if (static_cast<int32_t>(d.ack - b.first) > 0 && static_cast<int32_t>(b.second - d.ack) > 0 && inside++ == 0)
        first = "ack " + std::to_string(d.ack) + " inside " + std::to_string(b.first) + ":" + std::to_string(b.second);
    std::erase_if(reported, [&](const auto& b) { return static_cast<int32_t>(b.second - d.ack) <= 0; });
    for (const auto& b : d.blocks)
      if (reported.size() < 10000) reported.push_back(b);
  }
  return inside;
}

class HeldWindowTest : public RecoveryPeerTest, public ::testing::WithParamInterface<uint16_t> {};

// Receiving on a lossy line, tessary keeps every segment its window
// admits: once reported in a SACK block, data is never dropped, so no
// cumulative acknowledgment falls inside it (the kernel sender would take
// such data for lost and wait for its timer).
TEST_P(HeldWindowTest, established_receiving_on_a_lossy_line_never_drops_sacked_data) {
  const uint16_t window = GetParam();
  std::string pcap = "/tmp/tsy_held_" + std::to_string(getpid()) + "_" + std::to_string(window) + ".pcap";
  const std::string down = printable_lines(512 * 1024, 7);
  ASSERT_NO_FATAL_FAILURE(start_lossy(window, 0.0001, "", pcap));
  std::string got = receive_down(9302, down, 150s);
  EXPECT_TRUE(got == down) << describe_difference(got, down);
  net->stop_bridge();
  ns_result r = net->run_in_ns({"tcpdump", "-n", "-S", "-tt", "-vv", "-r", pcap}, 30s);
  std::remove(pcap.c_str());
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 500);
  std::vector<dumped> segs = read_dump(checked_frames(r.out));
  ASSERT_GT(segs.size(), 500u) << r.out.substr(0, 500);
  int with_blocks = 0;
  for (const dumped& d : segs) with_blocks += d.from_tessary && !d.blocks.empty();
  EXPECT_GT(with_blocks, 0) << "tessary reported no SACK blocks: was anything lost?";
  std::string first;
  EXPECT_EQ(acks_inside_reported_blocks(segs, first), 0) << "first: " << first;
}

INSTANTIATE_TEST_SUITE_P(Tcp, HeldWindowTest, ::testing::Values(2048, 32767, 65535),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return "window_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace tessary::test
