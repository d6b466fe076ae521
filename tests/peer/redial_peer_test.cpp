// A unix: line whose far end (the bridge, standing for an emulator's serial
// port) is not there when tessary starts, and goes away and comes back in
// the middle of a Telnet session: tessary waits, calls again, and the
// session goes on with nothing lost.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/peer/peer_net.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::size_t count_of(const std::string& screen, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + text.size())) ++n;
  return n;
}

class RedialPeerTest : public PeerTest {
 protected:
  pty_session& con() { return tsy->console(); }
  std::string com() const { return "COM1 (" + net->pty_path() + "): "; }

  void expect_shown(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::string before = con().since_mark();
    EXPECT_TRUE(con().wait_for(text, timeout)) << "waiting for '" << text << "'; screen: " << before
                                               << con().since_mark();
  }

  // Waits until the bridge's log shows text (its line toggled).
  bool bridge_says(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    for (auto until = steady::now() + timeout; steady::now() < until; std::this_thread::sleep_for(20ms))
      if (net->bridge_log().find(text) != std::string::npos) return true;
    return false;
  }

  // A typed line and the echo server's copy of it.
  void echo_line(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    con().mark();
    con().type_line(line);
    expect_shown(line + "\r\n" + line + "\r\r\n", timeout);
  }
};

TEST_F(RedialPeerTest, tessary_started_before_its_peer_listens_comes_up_when_it_does) {
  bridge_options b;
  b.listen = true;
  net = std::make_unique<PeerNet>(b);
  ASSERT_TRUE(net->ok()) << net->error();
  ASSERT_TRUE(net->toggle_line());
  ASSERT_TRUE(bridge_says("line taken away")) << net->bridge_log();
  tessary_options t;
  t.wait_link = false;
  tsy = std::make_unique<PeerTessary>(*net, t);
  ASSERT_TRUE(tsy->ok()) << tsy->error();
  EXPECT_NE(con().screen().find(com() + "No such file or directory; waiting for the peer\r\n"), std::string::npos)
      << con().screen();
  con().drain(5s);
  ASSERT_TRUE(net->toggle_line());
  con().mark();
  expect_shown(com() + "connected\r\n", 15s);
  ns_result r = net->run_in_ns({"ping", "-n", "-q", "-c", "1", "-w", "10", tessary_address}, 15s);
  EXPECT_EQ(r.status, 0) << r.out;
  con().mark();
  con().type_line("ping 10.0.0.1");
  EXPECT_TRUE(con().wait_for("10.0.0.1: echo reply", 10s)) << con().since_mark();
  EXPECT_EQ(count_of(con().screen(), "COM1 ("), 2u) << "one line for each change: " << con().screen();
  EXPECT_EQ(tsy->exit(), 0);
}

struct line_case {
  const char* name;
  long baud;
  double drop_rate;
};

TEST_F(RedialPeerTest, telnet_session_goes_on_while_the_line_is_taken_away_and_brought_back) {
  const line_case cases[] = {{"unpaced", 0, 0}, {"19200 baud, lossy", 19200, 0.002}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_options b;
    b.listen = true;
    b.baud = c.baud;
    b.drop_rate = c.drop_rate;
    b.drop_seed = 7;
    ASSERT_NO_FATAL_FAILURE(start_peer(b));
    pid_t echo = net->spawn_in_ns({"socat", "TCP4-LISTEN:7,bind=10.0.0.1,reuseaddr", "PIPE"});
    ASSERT_GT(echo, 0);
    ASSERT_TRUE(net->wait_listening(7));
    con().mark();
    con().type_line("telnet 10.0.0.1 7");
    expect_shown("Established\r\n", 20s);
    echo_line("before the outage", 30s);

    // The far end goes away in the middle of the session; a line typed
    // meanwhile is sent into the dead line, and TCP carries it once the
    // line is back.
    con().mark();
    ASSERT_TRUE(net->toggle_line());
    // (Closed or reset: a paced line still has bytes the bridge never read.)
    expect_shown("; waiting for the peer\r\n");
    EXPECT_EQ(count_of(con().screen(), com()), 1u) << con().screen();
    con().type_line("typed while the line was down");
    con().drain(2s);
    ASSERT_TRUE(net->toggle_line());
    expect_shown(com() + "connected\r\n", 15s);
    expect_shown("typed while the line was down\r\r\n", 60s);
    echo_line("after the outage", 30s);
    echo_line("and once more", 30s);

    // The session is the one it was: its close ends it as usual.
    con().mark();
    net->stop(echo);
    expect_shown("Closed (Normal)\r\ntessary> ", 30s);
    EXPECT_EQ(count_of(con().screen(), "; waiting for the peer"), 1u) << con().screen();
    EXPECT_EQ(count_of(con().screen(), "): connected"), 1u) << con().screen();
    EXPECT_EQ(tsy->exit(), 0);
    tsy.reset();
    net.reset();
  }
}

}  // namespace
}  // namespace tessary::test
