// The Telnet server's caps on calls and the end of calls that never speak,
// with time passing tick by tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/timer.h"
#include "services/server_guard.h"
#include "services/services_state.h"
#include "telnet/server_guard.h"
#include "telnet/telnet_state.h"
#include "tests/telnet/telnet_fixture.h"

namespace tessary {
namespace {

using test::chain_text;
using test::TelnetFixture;

// Drives the server's limits on calls with hand-made connections and a clock that moves only when
// a test calls ticks(). A test first sets the limits with limits(), which goes through the
// server's own word parser, and then incoming() moves a connection to established, which runs
// telnet_accept and either takes or refuses the call. Output printed during these steps collects
// in log_ for later searches. The limits are global, so SetUp saves them and TearDown restores
// them.
class TelnetGuardTest : public TelnetFixture {
 protected:
  void SetUp() override {
    TelnetFixture::SetUp();
    saved_ = telnet_layer.limit;
  }
  void TearDown() override {
    telnet_layer.limit = saved_;
    TelnetFixture::TearDown();
  }
  // A call the listener spawned from the address, as TCP hands it over
  // once the handshake is done: the caller's SYN taken and nothing more.
  tcb* incoming(uint16_t remote_port, ipaddr from = 0x0a000001) {
    sockpair pair{{0x0a000002, 23}, {from, remote_port}};
    tcb* t = test::tcb_in_state(pair, tcps_syn_received, 2048, telnet_on_recv, nullptr, telnet_accept);
    EXPECT_NE(t, nullptr);
    // A SYN uses up one sequence number, so a caller that has sent no data stands at 70001, one
    // past irs. speak() with "x" moves rcv_nxt to 70002.
    t->irs = tcp_seq{70000};
    t->rcv_nxt = t->irs + 1;
    // The change of state is what sets off telnet_accept, so the upcalls and addresses have to be
    // in place before it. Whatever it prints is kept in log_.
    log_ += printed([&] { tcp_set_state(t, tcps_established); });
    return t;
  }
  // Bytes from the caller, as TCP input takes them in.
  static void speak(tcb* t, const std::string& bytes) {
    arrive(t, bytes);
    // Advanced by hand to match the bytes queued, as the sequence space would move with real
    // segments.
    t->rcv_nxt += static_cast<uint32_t>(bytes.size());
  }
  void ticks(uint32_t n) {
    log_ += printed([&] {
      // Ticks one at a time, so that a timer fires at its own tick and a test can look at the
      // state one tick before.
      for (uint32_t i = 0; i < n; ++i) timer_tick();
    });
  }
  void limits(std::vector<const char*> words) {
    // The first word stands for the command name, as in a real argument list. The port is a local
    // that is thrown away, since only the limits matter here.
    std::vector<char*> argv{const_cast<char*>("telnet")};
    for (const char* w : words) argv.push_back(const_cast<char*>(w));
    uint16_t port = 23;
    EXPECT_EQ(printed([&] { EXPECT_TRUE(telnetd_limit_words(static_cast<int>(argv.size()), argv.data(), &port)); }),
              "");
  }
  telnetd_limits saved_{};
  std::string log_;
};

// A silent call that is not taken is closed when its time is up, whatever
// else the other calls do; a call that spoke or was taken stays.
TEST_F(TelnetGuardTest, a_call_silent_and_not_taken_is_closed_when_its_time_is_up) {
  limits({"silent", "3"});
  uint32_t silent = server_seconds_to_ticks(3);
  struct silent_case {
    const char* what;
    bool speaks, taken, closed;
  };
  const silent_case cases[] = {
      {"silent", false, false, true},
      {"speaks", true, false, false},
      {"taken", false, true, false},
      {"silent too", false, false, true},
  };
  std::vector<tcb*> calls;
  // Calls are taken in order, so call i gets session i; the loops below use the same index for the
  // case, the call and the session.
  for (int i = 0; i < 4; ++i) calls.push_back(incoming(static_cast<uint16_t>(5000 + i)));
  ASSERT_EQ(telnetd_calls_now(), 4);
  ticks(silent / 2);
  for (int i = 0; i < 4; ++i) {
    if (cases[i].speaks) speak(calls[i], "x");
    // Makes the session current while the clock runs on, which is how a call counts as taken. Only
    // case 2 does so, so no later case overwrites it.
    if (cases[i].taken) services_layer.current = &services_layer.sessions[i];
  }
  // Brings the total to one tick short of the limit, for odd values too: with 7 ticks, 3 have
  // passed, 3 pass here and 1 is left. All four calls must still be open.
  ticks(silent - silent / 2 - 1);
  services_layer.current = nullptr;  // taken once is taken
  for (tcb* t : calls) EXPECT_EQ(t->state, tcps_established);
  ticks(1);
  for (int i = 0; i < 4; ++i) {
    const silent_case& c = cases[i];
    std::string port = std::to_string(5000 + i);
    if (c.closed) {
      // The notice is queued and the connection then closed in the normal way, not reset, so the
      // caller can still read why.
      EXPECT_EQ(calls[i]->state, tcps_fin_wait_1) << c.what;
      EXPECT_EQ(chain_text(calls[i]->snd_queue), "Call closed; nothing received in 3 seconds\n") << c.what;
      EXPECT_NE(log_.find("10.0.0.1:" + port + " - Telnet call silent 3 s; closed\n"), std::string::npos) << log_;
      EXPECT_NE(log_.find("\aIncoming Telnet session " + std::to_string(i) + " from 10.0.0.1:" + port +
                          " closed; nothing received\n"),
                std::string::npos)
          << log_;
    } else {
      EXPECT_EQ(calls[i]->state, tcps_established) << c.what;
      EXPECT_EQ(chain_text(calls[i]->snd_queue), "") << c.what;
    }
  }
  // The closed ones' sessions are free at once for the next caller.
  EXPECT_EQ(services_layer.sessions[0].type, sess_free);
  EXPECT_EQ(services_layer.sessions[3].type, sess_free);
  // The connection outlives its session while the close finishes, so it must no longer point at
  // the session's record.
  EXPECT_EQ(calls[0]->user_data, nullptr);
  EXPECT_EQ(telnetd_calls_now(), 2);
  tcb* next = incoming(6000);
  ASSERT_NE(next->user_data, nullptr);
  // Session 0 is the lowest free one and is given out again, although the old connection from that
  // session still exists.
  EXPECT_EQ(next->user_data, services_layer.sessions[0].cb);
  speak(next, "hi");
  // Ten times the limit passes, and neither the calls that spoke nor the one that was taken is
  // closed later on.
  ticks(10 * silent);
  EXPECT_EQ(calls[1]->state, tcps_established);
  EXPECT_EQ(calls[2]->state, tcps_established);
  EXPECT_EQ(next->state, tcps_established);
  // The closed ones whose callers go quiet are reset after the grace.
  log_ += printed([&] { tcp_set_state(calls[0], tcps_fin_wait_2); });
  // The states are moved by hand to where our FIN is acknowledged but the caller has not sent its
  // own. Only the grace timer can end such a connection, and tcb_valid then shows that it is gone.
  log_ += printed([&] { tcp_set_state(calls[3], tcps_fin_wait_2); });
  ticks(server_seconds_to_ticks(server_close_grace_s));
  EXPECT_FALSE(tcb_valid(calls[0]));
  EXPECT_FALSE(tcb_valid(calls[3]));
}

// Four callers that say nothing no longer hold every session for good.
TEST_F(TelnetGuardTest, four_silent_callers_give_way_to_a_fifth) {
  limits({"silent", "2"});
  std::vector<tcb*> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(incoming(static_cast<uint16_t>(5000 + i), 0x0a000001 + i));
  tcb* fifth = incoming(5100, 0x0a000009);
  EXPECT_EQ(chain_text(fifth->snd_queue), "Call rejected; too many sessions on remote system\n");
  log_ += printed([&] { tcb_force_close(fifth, close_normal); });
  ticks(server_seconds_to_ticks(2));
  for (tcb* t : calls) EXPECT_EQ(t->state, tcps_fin_wait_1);
  // The count drops to 0 while all four connections are still in fin_wait_1, so a closing
  // connection does not hold a place.
  EXPECT_EQ(telnetd_calls_now(), 0);
  tcb* sixth = incoming(5101, 0x0a000009);
  ASSERT_NE(sixth->user_data, nullptr);
  EXPECT_EQ(services_layer.sessions[0].type, sess_telnet);
  EXPECT_EQ(chain_text(sixth->snd_queue), "");
  // The callers acknowledge and close too, as a plain client does.
  for (tcb* t : calls) {
    log_ += printed([&] { tcb_force_close(t, close_normal); });
    EXPECT_FALSE(tcb_valid(t));
  }
}

TEST_F(TelnetGuardTest, calls_past_either_cap_are_told_in_one_line_and_closed) {
  limits({"calls", "3", "each", "2", "silent", "0"});
  struct call_case {
    uint16_t port;
    ipaddr from;
    const char* caller_line;  // "" when taken
    const char* log;
  };
  const call_case cases[] = {
      {5000, 0x0a000001, "", "10.0.0.1:5000 - open Telnet\n"},
      {5001, 0x0a000001, "", "10.0.0.1:5001 - open Telnet\n"},
      {5002, 0x0a000001, "Call rejected; too many calls from your address\n",
       "10.0.0.1:5002 - Telnet call refused; too many calls from that address\n"
       "\aIncoming Telnet call from 10.0.0.1:5002 refused; too many calls from that address\n"},
      {5003, 0x0a000003, "", "10.0.0.3:5003 - open Telnet\n"},
      {5004, 0x0a000004, "Call rejected; too many sessions on remote system\n",
       "10.0.0.4:5004 - Telnet call refused; too many sessions\n"
       "\aIncoming Telnet call from 10.0.0.4:5004 refused; too many sessions\n"},
  };
  for (const call_case& c : cases) {
    // Cleared for each call, so that the search below cannot match a line printed for an earlier
    // one.
    log_.clear();
    tcb* t = incoming(c.port, c.from);
    EXPECT_EQ(chain_text(t->snd_queue), c.caller_line) << c.port;
    EXPECT_NE(log_.find(c.log), std::string::npos) << log_;
    // An empty line marks a call that should be taken; a refused one must be closing and have no
    // record attached.
    if (*c.caller_line) {
      EXPECT_EQ(t->state, tcps_fin_wait_1) << c.port;
      EXPECT_EQ(t->user_data, nullptr) << c.port;
      log_ += printed([&] { tcb_force_close(t, close_normal); });
      EXPECT_FALSE(tcb_valid(t)) << c.port;
    } else {
      EXPECT_NE(t->user_data, nullptr) << c.port;
    }
  }
  EXPECT_EQ(telnetd_calls_now(), 3);
  ticks(server_seconds_to_ticks(600));  // silent 0: nobody is closed for silence
  // The three calls taken hold sessions 0 to 2; the refused ones left no gap between them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<telnet*>(services_layer.sessions[i].cb)->tcb->state, tcps_established);
}

TEST_F(TelnetGuardTest, start_words_set_the_limits_and_wrong_ones_are_refused) {
  struct words_case {
    std::vector<const char*> words;
    bool ok;
    const char* printed;
    // The values expected after the call, for refused words as well.
    uint16_t port, calls, each, silent;
  };
  const words_case cases[] = {
      {{}, true, "", 23, 4, 4, 60},
      {{"2323", "calls", "2", "each", "1", "silent", "5"}, true, "", 2323, 2, 1, 5},
      {{"silent", "0"}, true, "", 23, 4, 4, 0},
      {{"each", "0"}, false, "Invalid each 0\n", 23, 4, 4, 60},
      {{"silent", "-1"}, false, "Invalid silent -1\n", 23, 4, 4, 60},
      {{"login", "5"}, false, "Invalid port login\n", 23, 4, 4, 60},
      {{"23", "silent"}, false, "Invalid silent\n", 23, 4, 4, 60},
  };
  for (const words_case& c : cases) {
    // Starts from 1, 1, 1, which no row expects, so the 4, 4 and 60 in the table show that parsing
    // sets the defaults itself, even when it then refuses a word. In the second row the words
    // replace them with 2, 1 and 5.
    telnet_layer.limit = {1, 1, 1};
    std::vector<char*> argv{const_cast<char*>("telnet")};
    for (const char* w : c.words) argv.push_back(const_cast<char*>(w));
    uint16_t port = 23;
    bool ok = false;
    std::string out = printed([&] { ok = telnetd_limit_words(static_cast<int>(argv.size()), argv.data(), &port); });
    std::string shown = c.words.empty() ? "(none)" : c.words[0];
    EXPECT_EQ(ok, c.ok) << shown;
    EXPECT_EQ(out, c.printed) << shown;
    EXPECT_EQ(port, c.port) << shown;
    EXPECT_EQ(telnet_layer.limit.calls, c.calls) << shown;
    EXPECT_EQ(telnet_layer.limit.each, c.each) << shown;
    EXPECT_EQ(telnet_layer.limit.silent, c.silent) << shown;
  }
}

}  // namespace
}  // namespace tessary
