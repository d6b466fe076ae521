// The tcp command: counters and the connection list, one TCB in detail,
// the layer settings, and kick, reset and rtt on a TCB.
#include <gtest/gtest.h>

#include "core/alloc.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <sstream>

#include "core/core_state.h"
#include "tcp/tcp_cmd.h"
#include "tcp/tcp_layer_state.h"
#include "tests/harness/stdout_capture.h"
#include "tests/tcp/tcp_fixture.h"

namespace tessary::test {
namespace {

class TcpCmdTest : public TcpTest {
 protected:
  // Runs "tcp ..." and returns what it printed; the result in *result.
  static std::string run(const std::string& line, int* result = nullptr) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    int16_t r = 0;
    std::string text = run_command(cmd_tcp, std::move(words), &r);
    if (result) *result = r;
    return text;
  }
  static std::string id(const tcb* t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(tcb_ident(t)));
    return buf;
  }
  static std::string counters_line() {
    char buf[160];
    const tcp_counter_set& c = tcp_layer.counters;
    std::snprintf(buf, sizeof buf, "conout %u conin %u reset out %u runt %u chksum err %u bdcsts %u\ntimeouts %u\n",
                  c.conout, c.conin, c.reset_out, c.runt, c.chksum_err, c.bdcsts, c.timeouts);
    return buf;
  }
  static constexpr const char* heading =
      "&TCB Rcv-Q Snd-Q  Local socket           Remote socket          State\n";
};

TEST_F(TcpCmdTest, status_with_no_tcbs_shows_counters_and_heading) {
  EXPECT_EQ(run("tcp status"), counters_line() + heading);
  int r = -1;
  EXPECT_EQ(run("tcp st", &r), counters_line() + heading) << "any prefix";
  EXPECT_EQ(r, 0);
}

TEST_F(TcpCmdTest, status_lists_server_listener_with_mark_and_its_clone_without) {
  tcb* l = open_listener(tcp_server);
  in({.flags = tcp_syn, .seq = 100, .data = "hi", .sport = 3000});
  tcb* c = tcb_find(pair_of(our_port, 3000));
  ASSERT_TRUE(c);
  std::string out = run("tcp status");
  char line_l[160], line_c[160];
  std::snprintf(line_l, sizeof line_l, "%4s%6u%6u  %-23s%-23sListen (S)\n", id(l).c_str(), 0u, 0u, "10.0.0.2:1025",
                "0.0.0.0:0");
  std::snprintf(line_c, sizeof line_c, "%4s%6u%6u  %-23s%-23sSYN received\n", id(c).c_str(), 0u, 1u,
                "10.0.0.2:1025", "10.0.0.1:3000");
  EXPECT_NE(out.find(line_l), std::string::npos) << out;
  EXPECT_NE(out.find(line_c), std::string::npos) << out;
  EXPECT_EQ(out.rfind(counters_line() + heading, 0), 0u);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);
}

TEST_F(TcpCmdTest, status_detail_of_established_connection) {
  next_iss(0x1000, pair_of());
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  ASSERT_EQ(tcp_send(t, chain_of("0123456789")), 10);
  in({.seq = peer_nxt, .ack = our_iss + 11, .data = "abc"});
  ASSERT_EQ(tcp_send(t, chain_of("more")), 4);
  t->srtt = 1234;
  t->mean_dev = 56;
  std::string want =
      "Local: 10.0.0.2:1025 Remote: 10.0.0.1:23 State: Established\n"
      "      Init seq    Unack     Next Resent CWind Thrsh  Wind  MSS Queue      Total\n"
      "Send:     1000     100b     100f      0  5120 65535  4096  512     4         10\n"
      "Recv:    10000             10004      0              2045          3          3\n"
      "Timer running (0/";
  std::string out = run("tcp status " + id(t));
  EXPECT_EQ(out.substr(0, want.size()), want) << out;
  char tail[64];
  std::snprintf(tail, sizeof tail, "%u ms) SRTT 1234 ms Mean dev 56 ms\n", t->rto.length_ms);
  EXPECT_EQ(out.substr(want.size()), tail);
}

TEST_F(TcpCmdTest, status_detail_shows_held_segments_backoff_and_timer) {
  next_iss(0x1000, pair_of());
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  in({.seq = peer_nxt + 20, .ack = our_iss + 1, .data = "later"});
  in({.seq = peer_nxt + 10, .ack = our_iss + 1, .data = "sooner"});
  ASSERT_EQ(tcp_send(t, chain_of("x")), 1);
  tcp_kick(t);
  for (int i = 0; i < 3; i++) tick();
  std::string out = run("tcp status " + id(t));
  char timer[80];
  std::snprintf(timer, sizeof timer, "Backoff 1 Retrying Timer running (165/%u ms) SRTT ", t->rto.length_ms);
  EXPECT_NE(out.find("Reassembly queue:\n  seq x1000b 6 bytes\n  seq x10015 5 bytes\n"), std::string::npos) << out;
  EXPECT_NE(out.find(timer), std::string::npos) << out;
  // Once all is acknowledged the timer stops.
  in({.seq = peer_nxt, .ack = our_iss + 2});
  out = run("tcp status " + id(t));
  EXPECT_NE(out.find("\nBackoff 1 Timer stopped SRTT "), std::string::npos) << out;
}

TEST_F(TcpCmdTest, status_detail_totals_by_state) {
  // Ten bytes each way, then every state's totals.
  struct {
    tcp_state state;
    const char* sent;
    const char* received;
  } cases[] = {
      {tcps_syn_sent, "0", "0"},      {tcps_established, "10", "10"}, {tcps_fin_wait_1, "10", "10"},
      {tcps_fin_wait_2, "10", "10"},  {tcps_close_wait, "10", "10"},  {tcps_closing, "10", "10"},
      {tcps_time_wait, "10", "10"},   {tcps_last_ack, "10", "10"},    {tcps_closed, "11", "11"},
  };
  for (auto& c : cases) {
    tcb* t = drive_to(tcps_established);
    ASSERT_TRUE(t);
    if (c.state != tcps_syn_sent) {
      ASSERT_EQ(tcp_send(t, chain_of("0123456789")), 10);
      in({.seq = peer_nxt, .ack = our_iss + 11, .data = "9876543210"});
      peer_nxt += 10;
      our_iss += 10;  // so the driving segments below acknowledge the data too
    } else {
      tcp_delete(t);
      t = open_active();
    }
    switch (c.state) {
      case tcps_fin_wait_1: tcp_close(t); break;
      case tcps_fin_wait_2:
        tcp_close(t);
        in({.seq = peer_nxt, .ack = our_iss + 2});
        break;
      case tcps_close_wait:
        in({.flags = tcp_fin | tcp_ack, .seq = peer_nxt, .ack = our_iss + 1});
        break;
      case tcps_closing:
        tcp_close(t);
        in({.flags = tcp_fin | tcp_ack, .seq = peer_nxt, .ack = our_iss + 1});
        break;
      case tcps_time_wait:
        tcp_close(t);
        in({.flags = tcp_fin | tcp_ack, .seq = peer_nxt, .ack = our_iss + 2});
        break;
      case tcps_last_ack:
        in({.flags = tcp_fin | tcp_ack, .seq = peer_nxt, .ack = our_iss + 1});
        tcp_close(t);
        break;
      case tcps_closed: tcp_reset(t); break;
      default: break;
    }
    ASSERT_EQ(t->state, c.state) << tcp_state_name(c.state);
    std::string out = run("tcp status " + id(t));
    std::istringstream lines(out);
    std::string l1, l2, send, recv;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, send);
    std::getline(lines, recv);
    ASSERT_EQ(send.size(), 79u) << send;
    ASSERT_EQ(recv.size(), 79u) << recv;
    EXPECT_EQ(send.substr(79 - std::strlen(c.sent)), c.sent) << tcp_state_name(c.state) << "\n" << out;
    EXPECT_EQ(recv.substr(79 - std::strlen(c.received)), c.received) << tcp_state_name(c.state) << "\n" << out;
    tcp_delete(t);
  }
}

TEST_F(TcpCmdTest, status_detail_syn_received_counts_nothing_sent) {
  next_iss(0x1000, pair_of());
  tcb* t = drive_to(tcps_syn_received);
  ASSERT_TRUE(t);
  std::string out = run("tcp status " + id(t));
  EXPECT_NE(out.find("State: SYN received\n"), std::string::npos);
  EXPECT_NE(out.find("Send:     1000     1000     1001      0  5120 65535  4096  512     1          0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Recv:    10000             10001      0              2048          0          0\n"),
            std::string::npos)
      << out;
}

TEST_F(TcpCmdTest, subcommands_on_a_tcb_refuse_what_is_not_one) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  uint8_t backoff = t->backoff;
  // Its own name with a ninth digit in front would wrap into it; with a
  // letter after it, it is no name.
  char ident[16];
  std::snprintf(ident, sizeof ident, "%08lx", static_cast<unsigned long>(tcb_ident(t)));
  const std::string wrapped = std::string("tcp reset 1") + ident, trailed = std::string("tcp reset ") + ident + "g";
  for (const std::string& line :
       {std::string("tcp kick 1"), std::string("tcp reset 1"), std::string("tcp rtt 1 100"), std::string("tcp kick zz"),
        wrapped, trailed}) {
    int r = 0;
    EXPECT_EQ(run(line.c_str(), &r), "Not a valid control block\n") << line;
    EXPECT_EQ(r, 1) << line;
  }
  int r = -1;
  EXPECT_EQ(run("tcp status 1", &r), "Not a valid control block\n");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(t->backoff, backoff);
  EXPECT_EQ(t->state, tcps_established);
}

TEST_F(TcpCmdTest, kick_reset_and_rtt_act_on_the_named_tcb) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  int r = -1;
  EXPECT_EQ(run("tcp kick " + id(t), &r), "");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(t->backoff, 1);
  EXPECT_TRUE(t->flags & retrying);
  EXPECT_EQ(run("tcp rtt " + id(t) + " 777", &r), "");
  EXPECT_EQ(t->srtt, 777u);
  captured.clear();
  EXPECT_EQ(run("tcp reset " + id(t), &r), "");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(t->state, tcps_closed);
  EXPECT_EQ(t->close_reason, close_reset);
  EXPECT_TRUE(captured.empty());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, 'c');
  EXPECT_EQ(events.back().b, tcp_state_index(tcps_closed));
  EXPECT_NE(run("tcp status").find("10.0.0.1:23            Closed\n"), std::string::npos);
  // A kick in TIME_WAIT ends the wait.
  tcp_delete(t);
  tcb* w = drive_to(tcps_time_wait);
  ASSERT_TRUE(w);
  run("tcp kick " + id(w));
  EXPECT_EQ(w->state, tcps_closed);
  EXPECT_EQ(w->close_reason, close_normal);
}

TEST_F(TcpCmdTest, settings_show_and_set) {
  EXPECT_EQ(run("tcp irtt"), "5000\n");
  EXPECT_EQ(run("tcp mss"), "512\n");
  EXPECT_EQ(run("tcp window"), "2048\n");
  EXPECT_EQ(run("tcp irtt 2000"), "");
  EXPECT_EQ(run("tcp mss 536"), "");
  EXPECT_EQ(run("tcp window 4000"), "");
  EXPECT_EQ(run("tcp irtt"), "2000\n");
  EXPECT_EQ(run("tcp mss"), "536\n");
  EXPECT_EQ(run("tcp window"), "4000\n");
  EXPECT_EQ(run("tcp irtt 4294967295"), "");
  EXPECT_EQ(tcp_layer.defaults.irtt, 4294967295u);
  // Values that do not fit are refused with a message and change nothing.
  struct {
    const char* line;
    const char* shown;
  } bad[] = {
      {"tcp mss 0", "Bad value: 0 (1 to 65535)\n"},
      {"tcp mss 65536", "Bad value: 65536 (1 to 65535)\n"},
      {"tcp window 0", "Bad value: 0 (1 to 65535)\n"},
      {"tcp window 12x", "Bad value: 12x (1 to 65535)\n"},
      {"tcp irtt -5", "Bad value: -5 (0 to 4294967295)\n"},
      {"tcp irtt 4294967296", "Bad value: 4294967296 (0 to 4294967295)\n"},
      {"tcp irtt 18446744073709551616", "Bad value: 18446744073709551616 (0 to 4294967295)\n"},
  };
  for (auto& b : bad) {
    int r = 0;
    EXPECT_EQ(run(b.line, &r), b.shown);
    EXPECT_EQ(r, 1);
  }
  EXPECT_EQ(tcp_layer.defaults.irtt, 4294967295u);
  EXPECT_EQ(tcp_layer.defaults.mss, 536);
  EXPECT_EQ(tcp_layer.defaults.window, 4000);
}

// The guards' settings: their defaults, set and shown, bad values refused,
// and the short words that reached the first subcommands reach them still.
TEST_F(TcpCmdTest, guard_settings_show_and_set) {
  const std::size_t saved_reserve = core_layer.heap.reserve;
  struct setting_case {
    const char* word;
    const char* shown;  // the default
    const char* value;
    const char* too_small;  // refused, with its message
    const char* too_large;
  };
  const setting_case cases[] = {
      {"keepidle", "7200\n", "60", "Bad value: 0 (1 to 4294967295)\n", "Bad value: 4294967296 (1 to 4294967295)\n"},
      {"keepintvl", "75\n", "5", "Bad value: 0 (1 to 4294967295)\n", "Bad value: 4294967296 (1 to 4294967295)\n"},
      {"keepcnt", "9\n", "3", "Bad value: 0 (1 to 255)\n", "Bad value: 256 (1 to 255)\n"},
      {"sndcap", "4096\n", "1000", "Bad value: 0 (1 to 65535)\n", "Bad value: 65536 (1 to 65535)\n"},
      {"stuck", "120\n", "30", "Bad value: 0 (1 to 4294967295)\n", "Bad value: 4294967296 (1 to 4294967295)\n"},
      {"synmax", "32\n", "8", "Bad value: 0 (1 to 65535)\n", "Bad value: 65536 (1 to 65535)\n"},
      {"challenge", "10\n", "100", "Bad value: 0 (1 to 65535)\n", "Bad value: 65536 (1 to 65535)\n"},
  };
  for (const auto& c : cases) {
    std::string w = std::string("tcp ") + c.word;
    EXPECT_EQ(run(w), c.shown) << c.word;
    int r = -1;
    EXPECT_EQ(run(w + " " + c.value, &r), "") << c.word;
    EXPECT_EQ(r, 0);
    EXPECT_EQ(run(w), std::string(c.value) + "\n") << c.word;
    std::string small = c.too_small;
    std::string number = small.substr(11, small.find(' ', 11) - 11);
    EXPECT_EQ(run(w + " " + number, &r), c.too_small) << c.word;
    EXPECT_EQ(r, 1);
    std::string large = c.too_large;
    number = large.substr(11, large.find(' ', 11) - 11);
    EXPECT_EQ(run(w + " " + number, &r), c.too_large) << c.word;
    EXPECT_EQ(run(w), std::string(c.value) + "\n") << c.word << ": a bad value changes nothing";
  }
  EXPECT_EQ(tcp_layer.guard.keep_idle, 60u);
  EXPECT_EQ(tcp_layer.guard.keep_count, 3);
  EXPECT_EQ(tcp_layer.guard.send_cap, 1000);
  EXPECT_EQ(run("tcp reserve"), "262144\n");
  EXPECT_EQ(run("tcp reserve 0"), "");
  EXPECT_EQ(core_layer.heap.reserve, 0u);
  EXPECT_EQ(run("tcp reser 4096"), "") << "the shortest word that is not reset";
  EXPECT_EQ(core_layer.heap.reserve, 4096u);
  core_layer.heap.reserve = saved_reserve;
  // Prefixes that reached the first rows before still do.
  struct prefix_case {
    const char* line;
    const char* shown;
  };
  const prefix_case prefixes[] = {
      {"tcp k", "Usage: tcp kick <tcb>\n"},
      {"tcp rese", "Usage: tcp reset <tcb>\n"},
      {"tcp s", nullptr},  // status
      {"tcp st", nullptr},
      {"tcp ke", "60\n"},
      {"tcp keepi", "60\n"},
      {"tcp keepin", "5\n"},
      {"tcp sn", "1000\n"},
      {"tcp stu", "30\n"},
      {"tcp sy", "8\n"},
      {"tcp c", "100\n"},
  };
  for (const auto& p : prefixes) {
    int r = 0;
    std::string out = run(p.line, &r);
    if (p.shown)
      EXPECT_EQ(out, p.shown) << p.line;
    else
      EXPECT_EQ(out.compare(0, 7, "conout "), 0) << p.line << ": " << out;
  }
}

TEST_F(TcpCmdTest, settings_apply_to_new_connections) {
  run("tcp irtt 2000");
  run("tcp mss 300");
  run("tcp window 1000");
  tcb* t = open_active();
  ASSERT_TRUE(t);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.mss, 300);
  EXPECT_EQ(captured[0].h.wnd, 1000);
  EXPECT_EQ(t->mss, 300);
  EXPECT_EQ(t->cwind, 300);
  // 2000 ms is 36.4 ticks of 55 ms, so the SYN is repeated at the 37th.
  EXPECT_EQ(ticks_to_next_segment(), 37);
}

TEST_F(TcpCmdTest, unknown_and_short_subcommands) {
  int r = 0;
  EXPECT_EQ(run("tcp frob", &r),
            "tcp subcommands: irtt kick mss reset rtt status window keepidle keepintvl keepcnt sndcap stuck synmax "
            "challenge reserve\n");
  // Usage errors return a negative value, unlike the 1 for a bad TCB or a bad number.
  EXPECT_LT(r, 0);
  EXPECT_EQ(run("tcp kick", &r), "Usage: tcp kick <tcb>\n");
  EXPECT_EQ(run("tcp reset", &r), "Usage: tcp reset <tcb>\n");
  EXPECT_EQ(run("tcp rtt 12", &r), "Usage: tcp rtt <tcb> <val>\n");
  EXPECT_LT(r, 0);
  // r also fits rtt and reserve; reset stands first among them.
  EXPECT_EQ(run("tcp r", &r), "Usage: tcp reset <tcb>\n") << "the first row that matches wins";
}

}  // namespace
}  // namespace tessary::test
