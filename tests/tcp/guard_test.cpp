// Guards against hostile and vanished peers: the challenge ACKs' rate, the
// cap on a listener's half-open calls and the heap's reserve, keep-alive
// probes, and the reset of a connection whose output stays stuck.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_state.h"
#include "tcp/tcp_layer_state.h"
#include "tests/tcp/tcp_fixture.h"

namespace tessary::test {
namespace {

class GuardTest : public TcpTest {
 protected:
  // Runs the clock until the TCB is closed or the limit is reached; the
  // ticks it took, or -1.
  static int ticks_until_closed(const tcb* t, int limit) {
    for (int n = 1; n <= limit; ++n) {
      tick();
      if (t->state == tcps_closed) return n;
    }
    return -1;
  }
  // A server call from the port, with the handshake done.
  tcb* server_call(uint16_t sport, uint32_t seq = 100) {
    in({.flags = tcp_syn, .seq = seq, .sport = sport});
    tcb* c = tcb_find(pair_of(our_port, sport));
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    in({.seq = seq + 1, .ack = c->iss.raw + 1, .sport = sport});
    EXPECT_EQ(c->state, tcps_established);
    return c;
  }
};

TEST_F(GuardTest, established_rst_in_window_challenge_acks_are_rate_limited) {
  const uint16_t limits[] = {1, 3, 10};
  for (uint16_t limit : limits) {
    tcp_layer.guard.challenge_max = limit;
    tcb* t = drive_to(tcps_established);
    ASSERT_TRUE(t);
    captured.clear();
    uint16_t held = tcp_layer.guard_counters.challenges_held;
    for (int i = 0; i < 25; ++i) in({.flags = tcp_rst, .seq = peer_nxt + 1 + static_cast<uint32_t>(i)});
    EXPECT_EQ(t->state, tcps_established) << limit;
    ASSERT_EQ(captured.size(), limit);
    for (const sent_segment& s : captured) {
      EXPECT_EQ(s.h.flags, tcp_ack);
      EXPECT_EQ(s.h.ack.raw, peer_nxt) << "the challenge tells where this end is";
      EXPECT_EQ(s.h.seq.raw, our_iss + 1);
    }
    EXPECT_EQ(tcp_layer.guard_counters.challenges_held - held, 25 - limit);
    // A second later the next one goes out again.
    for (uint32_t i = 0; i < seconds_to_ticks(1); ++i) tick();
    captured.clear();
    in({.flags = tcp_rst, .seq = peer_nxt + 7});
    EXPECT_EQ(captured.size(), 1u) << limit;
    // The exact next number still resets.
    in({.flags = tcp_rst, .seq = peer_nxt});
    EXPECT_EQ(t->state, tcps_closed);
    EXPECT_EQ(t->close_reason, close_reset);
    tcp_delete(t);
  }
}

// Each connection has its own share of challenge ACKs: a flood of ACKs of
// unsent data on one uses up its share only, and a blind in-window reset
// on another in the same second is still answered.
TEST_F(GuardTest, established_challenge_flood_on_one_connection_leaves_another_answered) {
  tcp_layer.guard.challenge_max = 10;
  ASSERT_TRUE(open_listener(tcp_server));
  tcb* flooded = server_call(4001);
  tcb* other = server_call(4002);
  ASSERT_TRUE(flooded && other);
  struct {
    const char* what;
    seg_in flood;
  } floods[] = {
      {"ACKs of unsent data", {.seq = 101, .ack = flooded->iss.raw + 5000, .sport = 4001}},
      {"in-window resets", {.flags = tcp_rst, .seq = 150, .sport = 4001}},
      {"SYNs", {.flags = tcp_syn, .seq = 9000, .sport = 4001}},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.what);
    for (uint32_t i = 0; i <= seconds_to_ticks(1); ++i) tick();
    captured.clear();
    for (int i = 0; i < 3000; ++i) in(f.flood);
    EXPECT_EQ(captured.size(), 10u) << "the flooded connection's share";
    captured.clear();
    in({.flags = tcp_rst, .seq = 150, .sport = 4002});
    ASSERT_EQ(captured.size(), 1u) << "the other connection's challenge";
    EXPECT_EQ(captured[0].h.dest_port, 4002);
    EXPECT_EQ(captured[0].h.ack.raw, other->rcv_nxt.raw);
    EXPECT_EQ(flooded->state, tcps_established);
    EXPECT_EQ(other->state, tcps_established);
  }
  EXPECT_GE(tcp_layer.guard_counters.challenges_held, 3u * 2990u);
}

TEST_F(GuardTest, established_segment_acking_unsent_data_is_dropped_whole) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  captured.clear();
  uint16_t dropped = tcp_layer.guard_counters.ack_dropped;
  in({.seq = peer_nxt, .ack = our_iss + 1000, .data = "forged"});
  EXPECT_EQ(t->rcv_count, 0) << "the data of a segment with a forged ACK is not taken";
  EXPECT_EQ(t->rcv_nxt.raw, peer_nxt);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.flags, tcp_ack);
  EXPECT_EQ(captured[0].h.ack.raw, peer_nxt);
  EXPECT_EQ(tcp_layer.guard_counters.ack_dropped - dropped, 1);
  // The same data with a true ACK is taken.
  in({.seq = peer_nxt, .ack = our_iss + 1, .data = "honest"});
  EXPECT_EQ(take_all(t), "honest");
}

// Data sent and acknowledged moves the lower edge of acceptable ACKs along
// with snd_una, one largest window behind it.
TEST_F(GuardTest, established_old_ack_range_follows_snd_una_and_largest_window) {
  struct ack_case {
    const char* name;
    int32_t ack_off;  // from snd_una after 3000 bytes were acknowledged
    bool taken;
  };
  const ack_case cases[] = {
      {"duplicate_of_snd_una_and_snd_nxt", 0, true},
      {"one_window_back", -1000, true},
      {"just_past_one_window_back", -1001, false},
      {"past_snd_nxt", 1, false},
  };
  for (const auto& c : cases) {
    tcb* t = drive_to(tcps_established, 1000);
    ASSERT_TRUE(t);
    const uint32_t una = our_iss + 1 + 3000;
    ASSERT_EQ(tcp_send(t, chain_of(std::string(3000, 'x'))), 3000);
    for (int i = 0; i < 20 && t->snd_una.raw != una; ++i) in({.seq = peer_nxt, .ack = t->snd_nxt.raw, .wnd = 1000});
    ASSERT_EQ(t->snd_una.raw, una) << c.name;
    ASSERT_EQ(t->snd_nxt.raw, una) << c.name;
    captured.clear();
    uint16_t dropped = tcp_layer.guard_counters.ack_dropped;
    in({.seq = peer_nxt, .ack = una + static_cast<uint32_t>(c.ack_off), .data = "d", .wnd = 1000});
    EXPECT_EQ(t->rcv_count, c.taken ? 1 : 0) << c.name;
    EXPECT_EQ(tcp_layer.guard_counters.ack_dropped - dropped, c.taken ? 0 : 1) << c.name;
    tcp_reset(t);
    tcp_delete(t);
  }
}

TEST_F(GuardTest, listen_server_with_syn_max_half_open_drops_further_syns_unanswered) {
  const uint16_t caps[] = {1, 4, 32};
  for (uint16_t cap : caps) {
    tcp_layer.guard.syn_max = cap;
    tcb* l = open_listener(tcp_server);
    ASSERT_TRUE(l);
    const int callers = cap + 5;
    uint16_t dropped = tcp_layer.guard_counters.syn_dropped;
    captured.clear();
    for (int i = 0; i < callers; ++i) in({.flags = tcp_syn, .seq = 100, .sport = static_cast<uint16_t>(4000 + i)});
    // The first cap callers are answered, the rest hear nothing.
    EXPECT_EQ(captured.size(), cap) << cap;
    for (const sent_segment& s : captured) EXPECT_EQ(s.h.flags, tcp_syn | tcp_ack);
    for (int i = 0; i < callers; ++i) {
      tcb* c = tcb_find(pair_of(our_port, static_cast<uint16_t>(4000 + i)));
      if (i < cap) {
        ASSERT_TRUE(c) << cap << " caller " << i;
        EXPECT_EQ(c->state, tcps_syn_received);
      } else {
        EXPECT_EQ(c, nullptr) << cap << " caller " << i;
      }
    }
    EXPECT_EQ(count_tcbs(), cap + 1);
    EXPECT_EQ(tcp_layer.guard_counters.syn_dropped - dropped, 5);
    // An established call does not count: once one completes, a new
    // caller (or a refused one trying again) finds room.
    tcb* first = tcb_find(pair_of(our_port, 4000));
    in({.seq = 101, .ack = first->iss.raw + 1, .sport = 4000});
    EXPECT_EQ(first->state, tcps_established);
    in({.flags = tcp_syn, .seq = 100, .sport = static_cast<uint16_t>(4000 + cap)});
    tcb* again = tcb_find(pair_of(our_port, static_cast<uint16_t>(4000 + cap)));
    ASSERT_TRUE(again) << cap;
    EXPECT_EQ(again->state, tcps_syn_received);
    // Half-open calls abandoned by their listener make room as well.
    tcp_layer.guard.syn_max = 1;
    for (int n = 0; n < 20000 && again->state == tcps_syn_received; ++n) tick();
    EXPECT_EQ(again->state, tcps_closed);
    EXPECT_EQ(again->close_reason, close_timeout);
    in({.flags = tcp_syn, .seq = 100, .sport = 6000});
    tcb* later = tcb_find(pair_of(our_port, 6000));
    ASSERT_TRUE(later) << cap;
    EXPECT_EQ(later->state, tcps_syn_received);
    for (tcb*& head : tcp_layer.tcb_table)
      while (head) tcp_delete(head);
  }
}

TEST_F(GuardTest, listen_syn_with_heap_in_its_reserve_is_refused_and_established_calls_go_on) {
  tcb* l = open_listener(tcp_server);
  ASSERT_TRUE(l);
  tcb* up = server_call(3000);
  ASSERT_TRUE(up);
  const std::size_t saved = core_layer.heap.reserve;
  core_layer.heap.reserve = heap_free_bytes() + 1;
  captured.clear();
  in({.flags = tcp_syn, .seq = 100, .sport = 3001});
  EXPECT_EQ(tcb_find(pair_of(our_port, 3001)), nullptr);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.flags, tcp_rst | tcp_ack);
  // The call already up still takes data and answers from the reserve.
  in({.seq = 101, .ack = up->iss.raw + 1, .data = "still here", .sport = 3000});
  EXPECT_EQ(take_all(up), "still here");
  core_layer.heap.reserve = saved;
}

TEST_F(GuardTest, established_server_call_whose_peer_vanished_is_dropped_by_keepalive) {
  struct keep_case {
    uint32_t idle, interval;
    uint8_t count;
  };
  const keep_case cases[] = {{10, 2, 3}, {1, 1, 1}, {30, 5, 9}};
  for (const auto& c : cases) {
    tcp_layer.guard.keep_idle = c.idle;
    tcp_layer.guard.keep_interval = c.interval;
    tcp_layer.guard.keep_count = c.count;
    open_listener(tcp_server);
    tcb* t = server_call(3000);
    ASSERT_TRUE(t);
    captured.clear();
    // Quiet until the idle time is over; then a probe one below snd_una.
    int first = ticks_to_next_segment(static_cast<int>(seconds_to_ticks(c.idle)) + 5);
    EXPECT_EQ(first, static_cast<int>(seconds_to_ticks(c.idle))) << c.idle;
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].h.flags, tcp_ack);
    EXPECT_EQ(captured[0].h.seq.raw, t->snd_una.raw - 1);
    EXPECT_EQ(captured[0].h.ack.raw, t->rcv_nxt.raw);
    EXPECT_TRUE(captured[0].data.empty());
    // A live peer answers: the idle wait starts again.
    in({.seq = 101, .ack = t->iss.raw + 1, .sport = 3000});
    EXPECT_EQ(t->keep_probes, 0);
    captured.clear();
    EXPECT_EQ(ticks_to_next_segment(static_cast<int>(seconds_to_ticks(c.idle)) + 5),
              static_cast<int>(seconds_to_ticks(c.idle)));
    // Now the peer is gone: count more probes an interval apart, then a
    // reset and the close with reason "Timeout".
    const int budget = static_cast<int>(seconds_to_ticks(c.interval) * (c.count + 1)) + 5;
    int took = ticks_until_closed(t, budget);
    EXPECT_EQ(took, static_cast<int>(seconds_to_ticks(c.interval) * c.count));
    EXPECT_EQ(t->close_reason, close_timeout);
    ASSERT_EQ(captured.size(), std::size_t{c.count} + 1);
    for (std::size_t i = 0; i + 1 < captured.size(); ++i) EXPECT_EQ(captured[i].h.flags, tcp_ack);
    EXPECT_EQ(captured.back().h.flags, tcp_rst);
    EXPECT_EQ(captured.back().h.seq.raw, t->snd_nxt.raw);
    for (tcb*& head : tcp_layer.tcb_table)
      while (head) tcp_delete(head);
  }
}

TEST_F(GuardTest, established_client_connection_probes_only_when_asked) {
  tcp_layer.guard.keep_idle = 2;
  tcp_layer.guard.keep_interval = 1;
  tcp_layer.guard.keep_count = 2;
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  captured.clear();
  EXPECT_EQ(ticks_to_next_segment(static_cast<int>(seconds_to_ticks(20))), -1);
  EXPECT_EQ(t->state, tcps_established);
  tcp_keepalive(t, true);
  EXPECT_EQ(ticks_to_next_segment(static_cast<int>(seconds_to_ticks(20))), static_cast<int>(seconds_to_ticks(2)));
  tcp_keepalive(t, false);
  captured.clear();
  EXPECT_EQ(ticks_to_next_segment(static_cast<int>(seconds_to_ticks(20))), -1);
}

TEST_F(GuardTest, established_output_stuck_is_reset_after_stuck_time) {
  struct stuck_case {
    const char* name;
    uint16_t peer_wnd;
    uint16_t cap;
    std::size_t queued;
    bool asked;  // the connection asked for the reset of stuck output
    bool reset;
  };
  const stuck_case cases[] = {
      {"zero_window", 0, 4096, 10, true, true},
      {"queue_at_the_cap_never_acked", 4096, 100, 300, true, true},
      {"below_the_cap_never_acked", 4096, 4096, 300, true, false},
      {"zero_window_not_asked", 0, 4096, 10, false, false},
  };
  for (const auto& c : cases) {
    tcp_layer.guard.send_cap = c.cap;
    tcp_layer.guard.stuck_time = 5;
    tcp_layer.defaults.irtt = 1000;
    tcb* t = drive_to(tcps_established, c.peer_wnd);
    ASSERT_TRUE(t);
    tcp_guard_stuck(t, c.asked);
    ASSERT_EQ(tcp_send(t, chain_of(std::string(c.queued, 'q'))), static_cast<int32_t>(c.queued));
    EXPECT_EQ(tcp_send_backlog(t), c.queued >= c.cap) << c.name;
    captured.clear();
    int took = ticks_until_closed(t, static_cast<int>(seconds_to_ticks(20)));
    if (c.reset) {
      EXPECT_EQ(took, static_cast<int>(seconds_to_ticks(5))) << c.name;
      EXPECT_EQ(t->close_reason, close_timeout) << c.name;
      ASSERT_FALSE(captured.empty());
      EXPECT_EQ(captured.back().h.flags, tcp_rst) << c.name;
    } else {
      EXPECT_EQ(took, -1) << c.name;
      EXPECT_EQ(t->state, tcps_established) << c.name;
      tcp_reset(t);
    }
    tcp_delete(t);
  }
}

TEST_F(GuardTest, established_stuck_output_that_moves_waits_again) {
  tcp_layer.guard.stuck_time = 5;
  tcb* t = drive_to(tcps_established, 0);
  ASSERT_TRUE(t);
  tcp_guard_stuck(t, true);
  ASSERT_EQ(tcp_send(t, chain_of("abcdef")), 6);
  const int wait = static_cast<int>(seconds_to_ticks(5));
  for (int i = 0; i < wait - 10; ++i) tick();
  // The peer takes one byte and closes its window again.
  in({.seq = peer_nxt, .ack = our_iss + 2, .wnd = 0});
  ASSERT_EQ(t->snd_una.raw, our_iss + 2);
  int took = ticks_until_closed(t, 4 * wait);
  EXPECT_GT(took, 10) << "the wait began again when the peer moved";
  EXPECT_LE(took, 2 * wait);
  EXPECT_EQ(t->close_reason, close_timeout);
}

// A server's calls have the keep-alive and the stuck reset from the start.
TEST_F(GuardTest, listen_server_calls_have_the_guards_and_client_connections_not) {
  open_listener(tcp_server);
  tcb* call = server_call(3000);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->guard_flags, keep_alive | stuck_reset);
  EXPECT_EQ(call->keep_timer.state, timer_running);
  tcb* client = open_active();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->guard_flags, 0);
  EXPECT_EQ(client->keep_timer.state, timer_stopped);
}

// The FTP server's replies are short texts: each takes a segment of its
// own length, so a queue of them pins little more than its bytes.
TEST_F(GuardTest, established_queued_text_replies_pin_about_their_bytes) {
  tcb* t = drive_to(tcps_established, 0);
  ASSERT_TRUE(t);
  const std::size_t before = heap_free_bytes();
  const std::string reply = "500 Unknown command\r\n";
  for (int i = 0; i < 200; ++i) ASSERT_EQ(tcp_send_text(t, "%s", reply.c_str()), static_cast<int>(reply.size()));
  const std::size_t pinned = before - heap_free_bytes();
  EXPECT_LE(pinned, 200 * (reply.size() + 96)) << pinned << " bytes for " << 200 * reply.size();
  EXPECT_TRUE(tcp_send_backlog(t) == (t->snd_count >= tcp_layer.guard.send_cap));
}

}  // namespace
}  // namespace tessary::test
