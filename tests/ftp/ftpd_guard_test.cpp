// The FTP server's caps on calls and its log-in and idle timeouts, with
// time passing tick by tick.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/timer.h"
#include "ftp/ftp_state.h"
#include "ftp/ftpd_guard.h"
#include "services/server_guard.h"
#include "tests/ftp/ftpd_fixture.h"

namespace tessary {
namespace {

using test::FtpdFixture;

constexpr ipaddr other_addr = 0x0a000003;  // 10.0.0.3
constexpr ipaddr third_addr = 0x0a000004;  // 10.0.0.4

class FtpdGuardTest : public FtpdFixture {
 protected:
  void SetUp() override {
    FtpdFixture::SetUp();
    saved_ = ftp_layer.limit;
    root_.write("ftpusers", "joe x \\ 7\n");
    root_.write("a.txt", std::string(4000, 'a'));
  }
  void TearDown() override {
    ftp_layer.limit = saved_;
    FtpdFixture::TearDown();
  }
  // Time passes: n clock ticks, each as clock_pass gives it.
  void ticks(uint32_t n) { pass_ticks(n); }
  // Sets the limits as a start line would.
  void limits(std::vector<const char*> words) {
    std::vector<char*> argv{const_cast<char*>("ftp")};
    for (const char* w : words) argv.push_back(const_cast<char*>(w));
    uint16_t port = 21;
    std::string out = test::capture_stdout(
        [&] { ASSERT_TRUE(ftpd_limit_words(static_cast<int>(argv.size()), argv.data(), &port)); });
    EXPECT_EQ(out, "");
  }
  ftpd_limits saved_{};
};

// Calls are taken while both caps allow: the server's and the address's.
TEST_F(FtpdGuardTest, calls_past_either_cap_are_told_421_and_closed) {
  limits({"calls", "3", "each", "2"});
  struct call_case {
    uint16_t port;
    ipaddr from;
    const char* reply;  // the start of the first reply
    const char* log;
  };
  const call_case cases[] = {
      {4000, test::client_addr, "220 ", "10.0.0.1:4000 - open FTP\n"},
      {4001, test::client_addr, "220 ", "10.0.0.1:4001 - open FTP\n"},
      {4002, test::client_addr, "421 Too many calls from your address; try again later\r\n",
       "10.0.0.1:4002 - FTP call refused; too many calls from that address\n"},
      {4003, other_addr, "220 ", "10.0.0.3:4003 - open FTP\n"},
      {4004, third_addr, "421 Too many calls; try again later\r\n",
       "10.0.0.4:4004 - FTP call refused; too many calls\n"},
  };
  std::vector<tcb*> taken;
  for (const call_case& c : cases) {
    log_.clear();
    tcb* t = call(c.port, c.from);
    std::string r = replies(t);
    EXPECT_EQ(r.substr(0, std::strlen(c.reply)), c.reply) << c.port;
    EXPECT_NE(log_.find(c.log), std::string::npos) << log_;
    if (r.substr(0, 4) == "421 ") {
      EXPECT_EQ(rec(t), nullptr) << c.port;
      EXPECT_EQ(t->state, tcps_fin_wait_1) << c.port;
    } else {
      EXPECT_NE(rec(t), nullptr) << c.port;
      taken.push_back(t);
    }
  }
  EXPECT_EQ(ftpd_calls_now(), 3);
  // A caller that closes its side no longer counts: its address may call
  // again.
  logged([&] { tcp_set_state(taken[0], tcps_close_wait); });
  tcb* again = call(4005, test::client_addr);
  EXPECT_EQ(replies(again).substr(0, 4), "220 ");
}

// A refused call whose caller neither reads nor closes is reset after the
// grace; one that goes in time leaves nothing behind either.
TEST_F(FtpdGuardTest, a_refused_call_that_lingers_is_reset_after_the_grace) {
  limits({"calls", "1"});
  tcb* first = call(4000);
  tcb* lingering = call(4001);
  ASSERT_EQ(lingering->state, tcps_fin_wait_1);
  logged([&] { tcp_set_state(lingering, tcps_fin_wait_2); });  // our FIN acknowledged, and no more
  uint32_t grace = server_seconds_to_ticks(server_close_grace_s);
  ticks(grace - 1);
  EXPECT_TRUE(tcb_valid(lingering));
  ticks(1);
  EXPECT_FALSE(tcb_valid(lingering));
  EXPECT_NE(log_.find("10.0.0.1:4001 - call not gone 10 s after its close; reset\n"), std::string::npos) << log_;
  EXPECT_NE(rec(first), nullptr);
  tcb* gone = call(4002);
  logged([&] { tcb_force_close(gone, close_normal); });
  EXPECT_FALSE(tcb_valid(gone));  // its watch went with it (the arena check sees it)
}

TEST_F(FtpdGuardTest, a_call_that_does_not_log_in_in_time_is_told_and_closed) {
  limits({"login", "2", "idle", "5"});
  uint32_t login = server_seconds_to_ticks(2);
  tcb* t = call();
  replies(t);
  // Lines before log-in do not lengthen the time, nor does USER.
  ticks(login / 2);
  EXPECT_EQ(say(t, "USER joe\r\n"), "331 Enter PASS command\r\n");
  EXPECT_EQ(say(t, "PASS wrong\r\n"), "550 Permission denied\r\n");
  ticks(login - login / 2 - 1);
  EXPECT_EQ(t->state, tcps_established);
  ticks(1);
  EXPECT_EQ(replies(t), "421 Not logged in after 2 seconds; closing control connection\r\n");
  EXPECT_EQ(t->state, tcps_fin_wait_1);
  EXPECT_NE(log_.find("10.0.0.1:4000 - FTP call not logged in after 2 s; closed\n"), std::string::npos) << log_;
  // What still comes is not read: no log-in after the close.
  EXPECT_EQ(say(t, "USER joe\r\nPASS x\r\n"), "");
  EXPECT_EQ(t->rcv_count, 0);
  // The caller never closes: reset after the grace, record and all.
  logged([&] { tcp_set_state(t, tcps_fin_wait_2); });
  ticks(server_seconds_to_ticks(server_close_grace_s));
  EXPECT_FALSE(tcb_valid(t));
  EXPECT_EQ(ftpd_calls_now(), 0);
}

TEST_F(FtpdGuardTest, a_logged_in_call_lives_while_commands_or_a_transfer_go_on) {
  limits({"login", "2", "idle", "5"});
  uint32_t idle = server_seconds_to_ticks(5);
  tcb* t = call();
  // Logging in just before the log-in time ends starts the idle time.
  ticks(server_seconds_to_ticks(2) - 1);
  login(t, "joe", "x");
  ticks(idle - 1);
  EXPECT_EQ(say(t, "PWD\r\n"), "257 \"\\\" is current directory\r\n");
  ticks(idle - 1);
  EXPECT_EQ(t->state, tcps_established);
  // A transfer that runs past the idle time keeps the call.
  EXPECT_EQ(say(t, "RETR a.txt\r\n").substr(0, 4), "150 ");
  tcb* d = data_of(t);
  logged([&] { tcp_set_state(d, tcps_established); });
  ticks(3 * idle);
  EXPECT_EQ(t->state, tcps_established);
  EXPECT_EQ(replies(t), "");
  std::string sent = run_send(d);
  EXPECT_EQ(sent.size(), 4000u);
  EXPECT_EQ(replies(t), "226 File sent OK\r\n");
  // Its end starts the idle time again.
  ticks(idle - 1);
  EXPECT_EQ(t->state, tcps_established);
  ticks(1);
  EXPECT_EQ(replies(t), "421 No command for 5 seconds; closing control connection\r\n");
  EXPECT_NE(log_.find("10.0.0.1:4000 - FTP call idle 5 s; closed\n"), std::string::npos) << log_;
  EXPECT_EQ(t->state, tcps_fin_wait_1);
  // A caller that closes at once goes the ordinary way.
  logged([&] { tcp_set_state(t, tcps_time_wait); });
  ticks(server_seconds_to_ticks(server_close_grace_s));
  EXPECT_TRUE(tcb_valid(t)) << "TIME_WAIT is left to run out";
}

// USER from a logged-in call logs it out: the log-in time starts anew.
TEST_F(FtpdGuardTest, user_after_log_in_starts_the_log_in_time_again) {
  limits({"login", "2", "idle", "50"});
  uint32_t login_ticks = server_seconds_to_ticks(2);
  tcb* t = call();
  login(t, "joe", "x");
  ticks(3 * login_ticks);
  EXPECT_EQ(say(t, "USER joe\r\n"), "331 Enter PASS command\r\n");
  ticks(login_ticks - 1);
  EXPECT_EQ(t->state, tcps_established);
  ticks(1);
  EXPECT_EQ(replies(t), "421 Not logged in after 2 seconds; closing control connection\r\n");
}

TEST_F(FtpdGuardTest, a_timeout_of_0_is_none) {
  limits({"login", "0"});
  tcb* t = call();
  ticks(server_seconds_to_ticks(600));
  EXPECT_EQ(t->state, tcps_established);
  EXPECT_NE(rec(t), nullptr);
}

// The start line's words: the port first or not at all, then settings;
// every start begins from the defaults.
TEST_F(FtpdGuardTest, start_words_set_the_limits_and_wrong_ones_are_refused) {
  struct words_case {
    std::vector<const char*> words;
    bool ok;
    const char* printed;
    uint16_t port, calls, each, login, idle, pasv_low, pasv_ports;
  };
  const words_case cases[] = {
      {{}, true, "", 21, 32, 16, 60, 300, 50000, 100},
      {{"2121"}, true, "", 2121, 32, 16, 60, 300, 50000, 100},
      {{"2121", "calls", "8", "each", "2", "login", "30", "idle", "0"}, true, "", 2121, 8, 2, 30, 0, 50000, 100},
      {{"idle", "900"}, true, "", 21, 32, 16, 60, 900, 50000, 100},
      {{"login", "65535"}, true, "", 21, 32, 16, 65535, 300, 50000, 100},
      {{"calls", "0"}, false, "Invalid calls 0\n", 21, 32, 16, 60, 300, 50000, 100},
      {{"each", "x"}, false, "Invalid each x\n", 21, 32, 16, 60, 300, 50000, 100},
      {{"idle", "65536"}, false, "Invalid idle 65536\n", 21, 32, 16, 60, 300, 50000, 100},
      {{"login"}, false, "Invalid login\n", 21, 32, 16, 60, 300, 50000, 100},
      {{"2121", "calls", "4", "speed", "3"}, false, "Invalid setting speed\n", 2121, 32, 16, 60, 300, 50000, 100},
      {{"2121", "2122"}, false, "Invalid setting 2122\n", 2121, 32, 16, 60, 300, 50000, 100},
      {{"ftp"}, false, "Invalid port ftp\n", 21, 32, 16, 60, 300, 50000, 100},
      // The passive range: its first port and how many it holds.
      {{"2121", "passive", "2122", "ports", "8"}, true, "", 2121, 32, 16, 60, 300, 2122, 8},
      {{"passive", "65535", "ports", "1"}, true, "", 21, 32, 16, 60, 300, 65535, 1},
      {{"passive", "1023"}, false, "Invalid passive 1023\n", 21, 32, 16, 60, 300, 50000, 100},
      {{"ports", "0"}, false, "Invalid ports 0\n", 21, 32, 16, 60, 300, 50000, 100},
      {{"passive", "65535", "ports", "2"}, false, "Invalid ports 2\n", 21, 32, 16, 60, 300, 50000, 100},
      {{"calls", "3", "passive", "60000", "ports", "5537"}, false, "Invalid ports 5537\n", 21, 32, 16, 60, 300, 50000,
       100},
  };
  for (const words_case& c : cases) {
    ftp_layer.limit = {1, 1, 1, 1, 1, 1};
    std::vector<char*> argv{const_cast<char*>("ftp")};
    for (const char* w : c.words) argv.push_back(const_cast<char*>(w));
    uint16_t port = 21;
    bool ok = false;
    std::string out =
        test::capture_stdout([&] { ok = ftpd_limit_words(static_cast<int>(argv.size()), argv.data(), &port); });
    std::string shown = c.words.empty() ? "(none)" : c.words[0];
    EXPECT_EQ(ok, c.ok) << shown;
    EXPECT_EQ(out, c.printed) << shown;
    EXPECT_EQ(port, c.port) << shown;
    EXPECT_EQ(ftp_layer.limit.calls, c.calls) << shown;
    EXPECT_EQ(ftp_layer.limit.each, c.each) << shown;
    EXPECT_EQ(ftp_layer.limit.login, c.login) << shown;
    EXPECT_EQ(ftp_layer.limit.idle, c.idle) << shown;
    EXPECT_EQ(ftp_layer.limit.pasv_low, c.pasv_low) << shown;
    EXPECT_EQ(ftp_layer.limit.pasv_ports, c.pasv_ports) << shown;
  }
}

// A call that is ending the ordinary way (QUIT, or the caller's close
// answered with ours) but never finishes is reset too, and told nothing
// more.
TEST_F(FtpdGuardTest, a_call_that_quits_or_closes_and_lingers_is_reset) {
  limits({"login", "2", "idle", "5"});
  uint32_t grace = server_seconds_to_ticks(server_close_grace_s);
  tcb* quits = call(4000);
  login(quits, "joe", "x");
  root_.write("keep.txt", "kept");
  EXPECT_EQ(say(quits, "QUIT\r\nDELE keep.txt\r\n"), "221 Goodbye!\r\n");
  EXPECT_EQ(root_.read("keep.txt"), "kept") << "nothing after QUIT is carried out";
  EXPECT_EQ(quits->state, tcps_fin_wait_1);
  logged([&] { tcp_set_state(quits, tcps_fin_wait_2); });
  tcb* closes = call(4001);
  replies(closes);
  logged([&] { tcp_set_state(closes, tcps_close_wait); });
  EXPECT_EQ(closes->state, tcps_last_ack);
  ticks(server_seconds_to_ticks(2));
  EXPECT_EQ(replies(closes), "") << "a closing call is told nothing";
  EXPECT_EQ(log_.find("not logged in after"), std::string::npos) << log_;
  ticks(grace);
  EXPECT_FALSE(tcb_valid(quits));
  EXPECT_FALSE(tcb_valid(closes));
  EXPECT_NE(log_.find("10.0.0.1:4000 - call not gone 10 s after its close; reset\n"), std::string::npos) << log_;
  EXPECT_NE(log_.find("10.0.0.1:4001 - call not gone 10 s after its close; reset\n"), std::string::npos) << log_;
  EXPECT_EQ(ftpd_calls_now(), 0);
}

// A call that ends gives its passive port back at once: by QUIT, by the
// caller's close, by its idle time; not when its TIME_WAIT is over.
TEST_F(FtpdGuardTest, an_ended_call_closes_its_passive_listener_at_once) {
  limits({"idle", "2"});
  const char* const ends[] = {"quit", "close", "idle"};
  uint16_t from = 4000;
  for (const char* end : ends) {
    tcb* t = call(from++);
    login(t, "joe", "x");
    ASSERT_EQ(say(t, "PASV\r\n").substr(0, 4), "227 ") << end;
    ASSERT_NE(rec(t)->pasv, nullptr) << end;
    socket port = rec(t)->pasv->conn.local;
    if (std::strcmp(end, "quit") == 0)
      EXPECT_EQ(say(t, "QUIT\r\n"), "221 Goodbye!\r\n");
    else if (std::strcmp(end, "close") == 0)
      logged([&] { tcp_set_state(t, tcps_close_wait); });
    else
      ticks(server_seconds_to_ticks(2));
    ASSERT_TRUE(tcb_valid(t)) << end << ": the call itself is still closing";
    EXPECT_EQ(rec(t)->pasv, nullptr) << end;
    EXPECT_EQ(tcb_find(sockpair{port, {0, 0}}), nullptr) << end;
  }
}

}  // namespace
}  // namespace tessary
