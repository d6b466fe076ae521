// What tessary says when nobody answers, against the kernel over the line:
// a one-shot ping that gets no reply, and a Telnet or FTP call that stays in
// SYN sent. Nobody has 10.0.0.3: tessary sends it down the line like any
// address, and the kernel, which forwards nothing in its namespace, drops
// what comes for it without a word.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tests/peer/peer_net.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr const char* nobody = "10.0.0.3";

// The kernel answered nothing for 10.0.0.3: nothing from that address, and
// no ICMP message but echo replies (for 10.0.0.1's own pings).
void expect_no_answer_from_the_kernel(const LineCapture& cap) {
  for (const line_packet& p : cap.packets()) {
    if (!p.from_kernel) continue;
    ip_view v(p.bytes);
    if (!v.valid()) continue;
    EXPECT_NE(v.source(), nobody) << "the kernel answered for 10.0.0.3";
    if (v.protocol() == 1) {
      std::vector<uint8_t> icmp = v.payload();
      EXPECT_TRUE(!icmp.empty() && icmp[0] == 0) << "the kernel sent ICMP type " << (icmp.empty() ? -1 : icmp[0]);
    }
  }
}

std::size_t sent_to_nobody(const LineCapture& cap) {
  std::size_t n = 0;
  for (const line_packet& p : cap.packets())
    if (!p.from_kernel && ip_view(p.bytes).valid() && ip_view(p.bytes).dest() == nobody) ++n;
  return n;
}

class UnansweredPeerTest : public PeerTest {};

// Two one-shot pings at once: 10.0.0.1 answers, 10.0.0.3 does not. After
// ten seconds the console says "No reply from 10.0.0.3", once, and nothing
// of the kind for the host that answered.
TEST_F(UnansweredPeerTest, one_shot_ping_without_a_reply_says_so) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  LineCapture cap(*net);
  ASSERT_TRUE(cap.ok());
  auto sent = clock_type::now();
  static const std::string reply = "10.0.0.1: echo reply id 0 seq ";
  EXPECT_EQ(tsy->command("ping 10.0.0.1"), "");
  // The first reply may reach the screen while the second line is typed,
  // ahead of its echo.
  std::string second = tsy->command("ping [10.0.0.3]");
  bool replied = second.rfind(reply, 0) == 0;
  if (replied) EXPECT_EQ(second.substr(second.find("\r\n") + 2), "ping [10.0.0.3]\r\n");
  else EXPECT_EQ(second, "");
  ASSERT_TRUE(cap.wait_for([](const line_packet& p) { return !p.from_kernel && ip_view(p.bytes).dest() == nobody; }, 5s))
      << "the request to 10.0.0.3 did not reach the line";
  ASSERT_TRUE(replied || tsy->console().wait_for(reply, 5s)) << tsy->console().screen();
  ASSERT_TRUE(tsy->console().wait_for("No reply from 10.0.0.3\r\n", 30s)) << tsy->console().screen();
  EXPECT_GE(clock_type::now() - sent, 9s) << "said before its ten seconds";
  // The answered request's wait ended with its reply; by now its time would
  // be up too.
  tsy->console().drain(1500ms);
  const std::string& screen = tsy->console().screen();
  EXPECT_EQ(screen.find("No reply from 10.0.0.1"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("No reply from 10.0.0.3"), screen.rfind("No reply from 10.0.0.3")) << "said once";
  cap.collect(100ms);
  EXPECT_EQ(sent_to_nobody(cap), 1u);
  expect_no_answer_from_the_kernel(cap);
  EXPECT_EQ(tsy->command("hostname"), "\r\n") << "the prompt takes commands as before";
}

// A call to 10.0.0.3 stays in SYN sent while TCP retries its SYN; after
// 30 seconds the client says so, the connection closes with the reason
// Timeout, the prompt comes back, and the session, its record and the TCB
// are gone: no SYN leaves after that and memory is back where it was.
struct call_case {
  const char* name;
  const char* command;
  const char* given_up;
};

void PrintTo(const call_case& c, std::ostream* os) { *os << c.name; }

class UnansweredCallTest : public PeerTest, public testing::WithParamInterface<call_case> {};

TEST_P(UnansweredCallTest, a_call_still_in_syn_sent_after_thirty_seconds_is_given_up) {
  const call_case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_peer());
  unsigned long free_before = tsy->memstat_total();
  LineCapture cap(*net);
  ASSERT_TRUE(cap.ok());
  auto called = clock_type::now();
  tsy->console().type_line(c.command);
  ASSERT_TRUE(tsy->console().wait_for("SYN sent\r\n", 5s)) << tsy->console().screen();
  ASSERT_TRUE(tsy->console().wait_for(c.given_up, 90s)) << tsy->console().screen();
  EXPECT_GE(clock_type::now() - called, 28s) << "given up before its 30 seconds";
  // The capture kept what came while the test waited; read it now.
  cap.collect(200ms);
  std::size_t syns = sent_to_nobody(cap);
  EXPECT_GE(syns, 2u) << "TCP sent its SYN again while it waited";
  cap.collect(4s);
  EXPECT_EQ(sent_to_nobody(cap), syns) << "a SYN left after the call was given up";
  expect_no_answer_from_the_kernel(cap);
  std::string sessions = tsy->command("session");
  EXPECT_EQ(sessions.find(nobody), std::string::npos) << sessions;
  EXPECT_EQ(tsy->memstat_total(), free_before) << "the session, record or TCB was kept";
}

INSTANTIATE_TEST_SUITE_P(
    Clients, UnansweredCallTest,
    testing::Values(call_case{"telnet", "telnet [10.0.0.3]", "No answer from 10.0.0.3:23\r\nClosed (Timeout)\r\ntessary> "},
                    call_case{"ftp", "ftp [10.0.0.3] 2121", "No answer from 10.0.0.3:2121\r\nClosed (Timeout)\r\ntessary> "}),
    [](const testing::TestParamInfo<call_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessary::test
