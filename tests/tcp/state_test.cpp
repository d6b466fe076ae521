// The state machine: each state meeting each kind of segment, resets for
// segments that belong to no connection, and cloning listeners.
#include <gtest/gtest.h>

#include "link/slip.h"
#include "tcp/tcp_layer_state.h"
#include "tests/tcp/tcp_fixture.h"

namespace tessary::test {
namespace {

// Where a segment's numbers come from: relative to the peer's next
// sequence number and to our initial sequence number.
struct transition_case {
  const char* name;
  tcp_state from;
  uint8_t flags;
  int32_t seq_off;   // seq = peer_nxt + seq_off
  int32_t ack_off;   // ack = our_iss + ack_off
  tcp_state to;      // state afterwards
  int reply;         // flags of the one segment sent in answer, -1 for none
  uint8_t reason;    // close_reason when to is CLOSED
};

// The offsets pick exact numbers. An ack_off of 1 acknowledges our SYN, and 2 our SYN and FIN,
// since each takes one number. With our 2048-byte window a reset at offset 2047 is the last one
// inside it and 2048 the first outside. Once our SYN is acknowledged snd_una is our_iss + 1, so 1
// - 4096 is the oldest acknowledgment taken, while -4096 is one below it and gets an ACK back.
// Flags of 0 stand for a segment without even an ACK, which is dropped in silence.
const transition_case transitions[] = {
    {"listen_syn", tcps_listen, tcp_syn, -1, 0, tcps_syn_received, tcp_syn | tcp_ack, 0},
    {"listen_ack", tcps_listen, tcp_ack, 0, 5, tcps_listen, tcp_rst, 0},
    {"listen_rst", tcps_listen, tcp_rst, 0, 0, tcps_listen, -1, 0},
    {"listen_syn_ack", tcps_listen, tcp_syn | tcp_ack, -1, 5, tcps_listen, tcp_rst, 0},
    {"listen_fin", tcps_listen, tcp_fin, 0, 0, tcps_listen, tcp_rst | tcp_ack, 0},
    {"syn_sent_syn_ack", tcps_syn_sent, tcp_syn | tcp_ack, -1, 1, tcps_established, tcp_ack, 0},
    // Simultaneous open: nothing goes out until our SYN is acknowledged.
    {"syn_sent_syn", tcps_syn_sent, tcp_syn, -1, 0, tcps_syn_received, -1, 0},
    {"syn_sent_syn_with_bad_ack", tcps_syn_sent, tcp_syn | tcp_ack, -1, 2, tcps_syn_sent, tcp_rst, 0},
    {"syn_sent_ack_of_iss", tcps_syn_sent, tcp_ack, -1, 0, tcps_syn_sent, tcp_rst, 0},
    {"syn_sent_rst_with_ack", tcps_syn_sent, tcp_rst | tcp_ack, -1, 1, tcps_closed, -1, close_reset},
    {"syn_sent_rst_with_bad_ack", tcps_syn_sent, tcp_rst | tcp_ack, -1, 7, tcps_syn_sent, -1, 0},
    {"syn_sent_rst_without_ack", tcps_syn_sent, tcp_rst, -1, 0, tcps_syn_sent, -1, 0},
    {"syn_sent_plain_ack_dropped", tcps_syn_sent, 0, -1, 0, tcps_syn_sent, -1, 0},
    {"syn_received_ack", tcps_syn_received, tcp_ack, 0, 1, tcps_established, -1, 0},
    {"syn_received_bad_ack", tcps_syn_received, tcp_ack, 0, 2, tcps_syn_received, tcp_rst, 0},
    {"syn_received_rst", tcps_syn_received, tcp_rst, 0, 0, tcps_listen, -1, 0},
    {"syn_received_fin", tcps_syn_received, tcp_fin | tcp_ack, 0, 1, tcps_close_wait, tcp_ack, 0},
    {"established_fin", tcps_established, tcp_fin | tcp_ack, 0, 1, tcps_close_wait, tcp_ack, 0},
    {"established_rst", tcps_established, tcp_rst, 0, 0, tcps_closed, -1, close_reset},
    {"established_rst_out_of_window", tcps_established, tcp_rst, 100000, 0, tcps_established, -1, 0},
    // A blind attacker's resets and SYNs are answered with a challenge ACK
    // and change nothing; only a reset at the exact next number is taken.
    {"established_syn_in_window_gets_challenge_ack", tcps_established, tcp_syn | tcp_ack, 0, 1, tcps_established, tcp_ack, 0},
    {"established_syn_out_of_window_gets_challenge_ack", tcps_established, tcp_syn, 100000, 0, tcps_established, tcp_ack, 0},
    {"established_rst_in_window_gets_challenge_ack", tcps_established, tcp_rst, 100, 0, tcps_established, tcp_ack, 0},
    {"established_rst_ack_in_window_gets_challenge_ack", tcps_established, tcp_rst | tcp_ack, 1, 1, tcps_established, tcp_ack, 0},
    {"established_rst_at_window_end_gets_challenge_ack", tcps_established, tcp_rst, 2047, 0, tcps_established, tcp_ack, 0},
    {"established_rst_past_window_end_dropped", tcps_established, tcp_rst, 2048, 0, tcps_established, -1, 0},
    {"established_rst_below_next_dropped", tcps_established, tcp_rst, -1, 0, tcps_established, -1, 0},
    {"established_rst_ack_at_next_closes", tcps_established, tcp_rst | tcp_ack, 0, 1, tcps_closed, -1, close_reset},
    // Acknowledgments are checked against what was sent: the peer offered
    // a window of 4096, so anything from snd_una - 4096 to snd_nxt is taken.
    {"established_ack_beyond_snd_nxt_dropped_with_ack", tcps_established, tcp_ack, 0, 2, tcps_established, tcp_ack, 0},
    {"established_ack_window_below_snd_una_taken", tcps_established, tcp_ack, 0, 1 - 4096, tcps_established, -1, 0},
    {"established_ack_beyond_window_below_snd_una_dropped_with_ack", tcps_established, tcp_ack, 0, -4096, tcps_established, tcp_ack, 0},
    // Before the handshake is done only our SYN may be outstanding: a
    // reset that is not at the next number is dropped unanswered.
    {"syn_received_rst_in_window_dropped", tcps_syn_received, tcp_rst, 10, 0, tcps_syn_received, -1, 0},
    {"established_old_segment", tcps_established, tcp_ack, -50000, 1, tcps_established, tcp_ack, 0},
    {"established_without_ack", tcps_established, 0, 0, 0, tcps_established, -1, 0},
    {"fin_wait_1_ack_of_fin", tcps_fin_wait_1, tcp_ack, 0, 2, tcps_fin_wait_2, -1, 0},
    {"fin_wait_1_ack_short_of_fin", tcps_fin_wait_1, tcp_ack, 0, 1, tcps_fin_wait_1, -1, 0},
    {"fin_wait_1_fin", tcps_fin_wait_1, tcp_fin | tcp_ack, 0, 1, tcps_closing, tcp_ack, 0},
    {"fin_wait_1_fin_with_ack_of_fin", tcps_fin_wait_1, tcp_fin | tcp_ack, 0, 2, tcps_time_wait, tcp_ack, 0},
    {"fin_wait_2_fin", tcps_fin_wait_2, tcp_fin | tcp_ack, 0, 2, tcps_time_wait, tcp_ack, 0},
    {"fin_wait_2_rst", tcps_fin_wait_2, tcp_rst, 0, 0, tcps_closed, -1, close_reset},
    {"fin_wait_2_rst_in_window_gets_challenge_ack", tcps_fin_wait_2, tcp_rst, 5, 0, tcps_fin_wait_2, tcp_ack, 0},
    {"close_wait_rst_in_window_gets_challenge_ack", tcps_close_wait, tcp_rst | tcp_ack, 3, 1, tcps_close_wait, tcp_ack, 0},
    {"close_wait_ack", tcps_close_wait, tcp_ack, 0, 1, tcps_close_wait, -1, 0},
    {"closing_ack_of_fin", tcps_closing, tcp_ack, 0, 2, tcps_time_wait, -1, 0},
    {"last_ack_ack_of_fin", tcps_last_ack, tcp_ack, 0, 2, tcps_closed, -1, close_normal},
    {"last_ack_rst", tcps_last_ack, tcp_rst, 0, 0, tcps_closed, -1, close_reset},
    {"time_wait_fin", tcps_time_wait, tcp_fin | tcp_ack, -1, 2, tcps_time_wait, tcp_ack, 0},
    {"time_wait_syn_gets_challenge_ack", tcps_time_wait, tcp_syn, 1000, 0, tcps_time_wait, tcp_ack, 0},
    {"closed_ack", tcps_closed, tcp_ack, 0, 2, tcps_closed, tcp_rst, close_normal},
};

class TransitionTest : public TcpTest, public ::testing::WithParamInterface<transition_case> {};

TEST_P(TransitionTest, state_and_reply) {
  const transition_case& c = GetParam();
  tcb* t = drive_to(c.from);
  ASSERT_TRUE(t);
  if (c.from == tcps_listen) peer_nxt = peer_iss + 1;
  captured.clear();
  uint16_t resets = tcp_layer.counters.reset_out;
  in({.flags = c.flags, .seq = peer_nxt + static_cast<uint32_t>(c.seq_off), .ack = our_iss + static_cast<uint32_t>(c.ack_off)});
  ASSERT_TRUE(tcb_valid(t));
  EXPECT_EQ(t->state, c.to) << tcp_state_name(t->state);
  if (c.to == tcps_closed) {
    EXPECT_EQ(t->close_reason, c.reason);
  }
  if (c.reply < 0) {
    EXPECT_TRUE(captured.empty()) << "sent flags " << int{captured.empty() ? 0 : captured[0].h.flags};
  } else {
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].h.flags, c.reply);
    EXPECT_TRUE(captured[0].checksum_ok);
    EXPECT_EQ(tcp_layer.counters.reset_out - resets, (c.reply & tcp_rst) ? 1 : 0);
  }
  if (c.to == tcps_time_wait) {
    EXPECT_EQ(t->retry_timer.state, timer_running);
    EXPECT_EQ(t->retry_timer.start, tcp_time_wait_ticks);
  }
}

INSTANTIATE_TEST_SUITE_P(Tcp, TransitionTest, ::testing::ValuesIn(transitions),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection driven through every state by real segments reports each
// change once, in order, old state first.
TEST_F(TcpTest, every_change_reaches_on_state) {
  tcb* t = drive_to(tcps_closed);
  ASSERT_TRUE(t);
  std::vector<std::pair<tcp_state, tcp_state>> seen;
  for (const upcall_event& e : events)
    if (e.kind == 'c') seen.emplace_back(static_cast<tcp_state>(e.a), static_cast<tcp_state>(e.b));
  std::vector<std::pair<tcp_state, tcp_state>> want = {{tcps_closed, tcps_syn_sent},
                                           {tcps_syn_sent, tcps_established},
                                           {tcps_established, tcps_close_wait},
                                           {tcps_close_wait, tcps_last_ack},
                                           {tcps_last_ack, tcps_closed}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(t->close_reason, close_normal);
}

TEST_F(TcpTest, syn_sent_syn_ack_carries_the_handshake) {
  tcb* t = open_active();
  ASSERT_EQ(captured.size(), 1u);
  const sent_segment& syn = captured[0];
  EXPECT_EQ(syn.h.flags, tcp_syn);
  // MSS, then SACK permitted and timestamps offered: 20 + 4 + 12.
  EXPECT_EQ(syn.hlen, 36);
  EXPECT_EQ(syn.h.mss, 512);
  EXPECT_EQ(syn.h.options, tcp_opt_sack_permitted | tcp_opt_timestamp);
  EXPECT_EQ(syn.h.ts_ecr, 0u);
  EXPECT_EQ(syn.h.wnd, 2048);
  EXPECT_EQ(syn.source, our_addr);
  EXPECT_EQ(syn.dest, peer_addr);
  EXPECT_TRUE(syn.checksum_ok);
  captured.clear();
  in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = our_iss + 1, .wnd = 3000, .mss = 400});
  EXPECT_EQ(t->state, tcps_established);
  EXPECT_EQ(t->irs.raw, peer_iss);
  EXPECT_EQ(t->rcv_nxt.raw, peer_iss + 1);
  EXPECT_EQ(t->snd_una.raw, our_iss + 1);
  EXPECT_EQ(t->snd_wnd, 3000);
  EXPECT_EQ(t->mss, 400);
  EXPECT_TRUE(t->flags & syn_acked);
  EXPECT_EQ(t->snd_count, 0);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.flags, tcp_ack);
  EXPECT_EQ(captured[0].h.seq.raw, our_iss + 1);
  EXPECT_EQ(captured[0].h.ack.raw, peer_iss + 1);
  EXPECT_EQ(captured[0].hlen, 20) << "a peer that offered no options gets none";
  EXPECT_EQ(t->opt_flags, 0);
  // Entering ESTABLISHED reports the room in the send queue.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, 's');
  EXPECT_EQ(events.back().a, 2048);
}

TEST_F(TcpTest, syn_received_rst_on_passive_listener_listens_again) {
  tcb* t = drive_to(tcps_syn_received);
  ASSERT_TRUE(t);
  in({.flags = tcp_rst, .seq = peer_nxt});
  EXPECT_EQ(t->state, tcps_listen);
  EXPECT_FALSE(t->rto.running);
  EXPECT_EQ(t->snd_count, 0) << "the SYN that was never acknowledged is forgotten";
  // The remote socket stays the first caller's: another caller is refused.
  captured.clear();
  in({.flags = tcp_syn, .seq = 777, .sport = 4000});
  EXPECT_EQ(t->state, tcps_listen);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.flags, tcp_rst | tcp_ack);
  // The first caller again is served as before, with one SYN counted.
  captured.clear();
  in({.flags = tcp_syn, .seq = 777});
  EXPECT_EQ(t->state, tcps_syn_received);
  EXPECT_EQ(t->snd_count, 1);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.flags, tcp_syn | tcp_ack);
}

TEST_F(TcpTest, listen_syn_with_data_is_answered_and_timed) {
  tcb* t = open_listener();
  in({.flags = tcp_syn | tcp_fin, .seq = peer_iss, .data = "early"});
  EXPECT_EQ(t->state, tcps_syn_received);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.flags, tcp_syn | tcp_ack);
  EXPECT_EQ(captured[0].h.ack.raw, peer_iss + 1) << "data before the handshake is not taken";
  EXPECT_EQ(t->rcv_count, 0);
  EXPECT_TRUE(t->rto.running);
  // The peer sends it again once the handshake is done.
  in({.flags = tcp_ack | tcp_fin, .seq = peer_iss + 1, .ack = t->iss.raw + 1, .data = "early"});
  EXPECT_EQ(t->state, tcps_close_wait);
  EXPECT_EQ(take_all(t), "early");
}

TEST_F(TcpTest, syn_received_close_resends_syn_with_the_fin) {
  tcb* t = drive_to(tcps_syn_received);
  ASSERT_TRUE(t);
  captured.clear();
  ASSERT_EQ(tcp_close(t), 0);
  EXPECT_EQ(t->state, tcps_fin_wait_1);
  EXPECT_TRUE(captured.empty()) << "nothing but the SYN while it is unacknowledged";
  ASSERT_GT(ticks_to_next_segment(), 0);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.flags, tcp_syn | tcp_ack | tcp_fin);
  EXPECT_EQ(captured[0].h.seq.raw, our_iss);
  EXPECT_EQ(captured[0].h.mss, 512);
  in({.seq = peer_nxt, .ack = our_iss + 2});
  EXPECT_EQ(t->state, tcps_fin_wait_2);
  EXPECT_EQ(t->snd_count, 0);
}

TEST_F(TcpTest, syn_received_syn_ack_retransmitted_after_timeout) {
  tcb* t = drive_to(tcps_syn_received);
  ASSERT_TRUE(t);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.flags, tcp_syn | tcp_ack);
  EXPECT_EQ(captured[0].h.ack.raw, peer_iss + 1);
  captured.clear();
  EXPECT_EQ(ticks_to_next_segment(), 91);
  EXPECT_EQ(captured[0].h.flags, tcp_syn | tcp_ack);
  EXPECT_EQ(captured[0].h.seq.raw, our_iss);
  EXPECT_EQ(captured[0].h.mss, 512);
}

TEST_F(TcpTest, syn_sent_precedence_mismatch_resets) {
  tcb* t = open_active();
  captured.clear();
  // The acknowledgment is right, so the TOS byte is the one thing that can be refused. Its top
  // three bits are the precedence: 0xA0 is 5, which does not match ours.
  in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = our_iss + 1, .tos = 0xA0});
  EXPECT_EQ(t->state, tcps_syn_sent);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.flags, tcp_rst);
}

TEST_F(TcpTest, listen_syn_with_higher_precedence_raises_tos) {
  tcb* t = open_listener();
  in({.flags = tcp_syn, .seq = peer_iss, .tos = 0x40});
  EXPECT_EQ(t->tos, 0x40);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].tos, 0x40);
}

// A server's call that this end closed first waits in TIME_WAIT; the
// caller calls again from the same port. A SYN that cannot belong to the
// old connection (a newer timestamp when both used them, else a higher
// initial number) ends the wait and the listener answers it at once; any
// other is answered with an ACK and the wait goes on.
void delete_at_closed(tcb* t, tcp_state, tcp_state n) {
  if (n == tcps_closed) tcp_delete(t);
}

TEST_F(TcpTest, time_wait_new_syn_from_the_same_port_reopens_at_once) {
  struct reopen_case {
    const char* what;
    uint8_t options;     // of both connections' SYNs
    int32_t seq_off;     // the new SYN's number, from the old rcv_nxt
    int32_t ts_off;      // its timestamp, from the last one seen
    bool reopens;
  } cases[] = {
      {"higher initial number", 0, 100000, 0, true},
      {"initial number just above", 0, 1, 0, true},
      {"initial number at the old end", 0, 0, 0, false},
      {"initial number below", 0, -5, 0, false},
      {"newer timestamp, lower number", tcp_opt_timestamp, -100000, 1, true},
      {"same timestamp, higher number", tcp_opt_timestamp, 100000, 0, false},
      {"older timestamp, higher number", tcp_opt_timestamp, 100000, -10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    socket local{our_addr, our_port};
    tcb* l = tcp_open(&local, nullptr, tcp_server, 0, note_recv, note_sent, delete_at_closed, 0, nullptr);
    ASSERT_TRUE(l);
    in({.flags = tcp_syn, .seq = peer_iss, .options = c.options, .ts_val = 500});
    tcb* t = tcb_find(pair_of());
    ASSERT_TRUE(t && t != l);
    in({.seq = peer_iss + 1, .ack = t->iss.raw + 1, .options = c.options, .ts_val = 501});
    ASSERT_EQ(t->state, tcps_established);
    const uint32_t old_iss = t->iss.raw;
    tcp_close(t);
    in({.flags = tcp_fin | tcp_ack, .seq = peer_iss + 1, .ack = old_iss + 2, .options = c.options, .ts_val = 502});
    ASSERT_EQ(t->state, tcps_time_wait);
    const uint32_t old_end = t->rcv_nxt.raw;
    captured.clear();
    in({.flags = tcp_syn, .seq = old_end + static_cast<uint32_t>(c.seq_off), .options = c.options,
        .ts_val = 502u + static_cast<uint32_t>(c.ts_off)});
    ASSERT_EQ(captured.size(), 1u);
    tcb* now = tcb_find(pair_of());
    ASSERT_TRUE(now);
    if (c.reopens) {
      EXPECT_EQ(now->state, tcps_syn_received);
      EXPECT_EQ(captured[0].h.flags, tcp_syn | tcp_ack);
      EXPECT_EQ(captured[0].h.ack.raw, old_end + static_cast<uint32_t>(c.seq_off) + 1);
      EXPECT_NE(now->iss.raw, old_iss);
      EXPECT_EQ(count_tcbs(), 2) << "the old connection is gone";
    } else {
      EXPECT_EQ(now, t);
      EXPECT_EQ(now->state, tcps_time_wait);
      EXPECT_EQ(captured[0].h.flags, tcp_ack);
    }
    for (tcb*& head : tcp_layer.tcb_table)
      while (head) tcp_delete(head);
    captured.clear();
  }
}

TEST_F(TcpTest, time_wait_fin_starts_the_wait_again) {
  tcb* t = drive_to(tcps_time_wait);
  ASSERT_TRUE(t);
  for (int i = 0; i < 100; i++) tick();
  EXPECT_EQ(t->retry_timer.count, tcp_time_wait_ticks - 100);
  // A repeated FIN below rcv_nxt is only acknowledged ...
  captured.clear();
  in({.flags = tcp_fin | tcp_ack, .seq = peer_nxt - 1, .ack = our_iss + 2});
  EXPECT_EQ(captured.size(), 1u);
  EXPECT_EQ(t->retry_timer.count, tcp_time_wait_ticks - 100);
  // ... a FIN at rcv_nxt starts the wait again.
  in({.flags = tcp_fin | tcp_ack, .seq = peer_nxt, .ack = our_iss + 2});
  EXPECT_EQ(t->retry_timer.count, tcp_time_wait_ticks);
  for (uint32_t i = 0; i < tcp_time_wait_ticks - 1; i++) tick();
  EXPECT_EQ(t->state, tcps_time_wait);
  tick();
  EXPECT_EQ(t->state, tcps_closed);
  EXPECT_EQ(t->close_reason, close_normal);
}

// Segments for no connection.
struct stray_case {
  const char* name;
  uint8_t flags;
  uint32_t seq, ack;
  const char* data;
  int reply_flags;  // -1: nothing is sent
  uint32_t reply_seq, reply_ack;
};

// If the segment had an ACK, the reset takes its sequence number from there and carries no ACK
// itself: 777 in gives seq 777. Otherwise seq is 0 and ack covers all that the segment occupied,
// with SYN and FIN counting one each: 5000 + 10 + 1 is 5011. In the last row 0xFFFFFFFE + 2 + 1 +
// 1 passes the top of 32 bits and comes out as 2. A reset is not answered at all.
const stray_case strays[] = {
    {"syn_to_closed_port", tcp_syn, 5000, 0, "", tcp_rst | tcp_ack, 0, 5001},
    {"stray_ack", tcp_ack, 5000, 777, "", tcp_rst, 777, 0},
    {"stray_ack_with_data", tcp_ack | tcp_psh, 5000, 0xFFFFFFFF, "abc", tcp_rst, 0xFFFFFFFF, 0},
    {"stray_rst", tcp_rst, 5000, 0, "", -1, 0, 0},
    {"stray_rst_ack", tcp_rst | tcp_ack, 5000, 9, "", -1, 0, 0},
    {"stray_fin_with_data", tcp_fin, 5000, 0, "0123456789", tcp_rst | tcp_ack, 0, 5011},
    {"stray_syn_fin_with_data", tcp_syn | tcp_fin, 0xFFFFFFFE, 0, "xy", tcp_rst | tcp_ack, 0, 2},
};

class StrayTest : public TcpTest, public ::testing::WithParamInterface<stray_case> {};

TEST_P(StrayTest, answered_with_reset) {
  const stray_case& c = GetParam();
  uint16_t resets = tcp_layer.counters.reset_out;
  in({.flags = c.flags, .seq = c.seq, .ack = c.ack, .data = c.data, .tos = 0x20, .sport = 3333, .dport = 80});
  EXPECT_EQ(count_tcbs(), 0);
  if (c.reply_flags < 0) {
    EXPECT_TRUE(captured.empty());
    EXPECT_EQ(tcp_layer.counters.reset_out, resets);
    return;
  }
  ASSERT_EQ(captured.size(), 1u);
  const sent_segment& r = captured[0];
  EXPECT_EQ(r.h.flags, c.reply_flags);
  EXPECT_EQ(r.h.seq.raw, c.reply_seq);
  EXPECT_EQ(r.h.ack.raw, c.reply_ack);
  EXPECT_EQ(r.h.source_port, 80);
  EXPECT_EQ(r.h.dest_port, 3333);
  EXPECT_EQ(r.h.wnd, 0);
  EXPECT_EQ(r.hlen, 20);
  EXPECT_EQ(r.length, 20);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.source, our_addr);
  EXPECT_EQ(r.dest, peer_addr);
  EXPECT_EQ(r.tos, 0x20);
  EXPECT_TRUE(r.checksum_ok);
  EXPECT_EQ(tcp_layer.counters.reset_out - resets, 1);
}

INSTANTIATE_TEST_SUITE_P(Tcp, StrayTest, ::testing::ValuesIn(strays),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpTest, bad_segments_are_counted_and_dropped) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  captured.clear();
  tcp_counter_set before = tcp_layer.counters;
  // A broadcast.
  tcp_accept(pktbuf_from_data("x", 1), ip_proto_tcp, peer_addr, our_addr, 0, 1, 1);
  // A bad checksum.
  {
    tcp_header h{peer_port, our_port, tcp_seq{peer_nxt}, tcp_seq{our_iss + 1}, tcp_ack, 100, 0, 0};
    pseudo_header ph{peer_addr, our_addr, ip_proto_tcp, 20};
    pktbuf* seg = tcp_header_put(h, nullptr, ph);
    ASSERT_TRUE(seg);
    seg->data[tcp_wire::wnd] ^= 1;
    tcp_accept(seg, ip_proto_tcp, peer_addr, our_addr, 0, 20, 0);
  }
  // A header length below 20, one past the segment, and a segment shorter
  // than its header.
  for (uint8_t octet : {uint8_t{0x40}, uint8_t{0xF0}}) {
    uint8_t raw[20] = {0, peer_port, 0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, octet, tcp_ack, 1, 0, 0, 0, 0, 0};
    pseudo_header ph{peer_addr, our_addr, ip_proto_tcp, 20};
    pktbuf* seg = pktbuf_from_data(raw, 20);
    store_be16(seg->data + tcp_wire::checksum, ip_checksum(&ph, seg, 20));
    tcp_accept(seg, ip_proto_tcp, peer_addr, our_addr, 0, 20, 0);
  }
  {
    uint8_t raw[12] = {0, peer_port, 0x04, 0x01};
    pseudo_header ph{peer_addr, our_addr, ip_proto_tcp, 12};
    pktbuf* seg = pktbuf_from_data(raw, 12);
    uint16_t sum = ip_checksum(&ph, seg, 12);
    store_be16(seg->data + 10, sum);  // any word: the checksum covers all
    tcp_accept(seg, ip_proto_tcp, peer_addr, our_addr, 0, 12, 0);
  }
  EXPECT_EQ(tcp_layer.counters.bdcsts - before.bdcsts, 1);
  EXPECT_EQ(tcp_layer.counters.chksum_err - before.chksum_err, 1);
  EXPECT_EQ(tcp_layer.counters.runt - before.runt, 3);
  EXPECT_TRUE(captured.empty());
  EXPECT_EQ(t->state, tcps_established);
  EXPECT_EQ(t->snd_wnd, 4096);
}

// Cloning listeners.
TEST_F(TcpTest, listen_syn_on_server_clones_for_each_caller) {
  tcb* l = open_listener(tcp_server);
  tcp_kick(l);  // a listener's own backoff is not handed on
  ASSERT_EQ(l->backoff, 1);
  uint16_t conin = tcp_layer.counters.conin;
  in({.flags = tcp_syn, .seq = 100, .sport = 3000});
  in({.flags = tcp_syn, .seq = 900, .sport = 3001});
  EXPECT_EQ(l->state, tcps_listen);
  EXPECT_EQ(l->conn.remote.port, 0);
  EXPECT_EQ(tcp_layer.counters.conin - conin, 2);
  tcb* a = tcb_find(pair_of(our_port, 3000));
  tcb* b = tcb_find(pair_of(our_port, 3001));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, l);
  EXPECT_EQ(a->state, tcps_syn_received);
  EXPECT_EQ(b->state, tcps_syn_received);
  EXPECT_EQ(a->rcv_nxt.raw, 101u);
  EXPECT_EQ(b->rcv_nxt.raw, 901u);
  EXPECT_EQ(a->on_recv, note_recv);
  EXPECT_EQ(a->backoff, 0);
  EXPECT_FALSE(a->flags & retrying);
  EXPECT_EQ(a->retry_timer.arg, a);
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].h.dest_port, 3000);
  EXPECT_EQ(captured[1].h.dest_port, 3001);
  // The clone's first upcall.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1].kind, 'c');
  EXPECT_EQ(events[1].t, a);
  EXPECT_EQ(events[1].a, tcp_state_index(tcps_listen));
  EXPECT_EQ(events[1].b, tcp_state_index(tcps_syn_received));
  // The handshake completes on the clone alone.
  in({.seq = 101, .ack = a->iss.raw + 1, .sport = 3000});
  EXPECT_EQ(a->state, tcps_established);
  EXPECT_EQ(b->state, tcps_syn_received);
  EXPECT_EQ(l->state, tcps_listen);
  // A reset closes a clone instead of making it listen.
  in({.flags = tcp_rst, .seq = 901, .sport = 3001});
  EXPECT_EQ(b->state, tcps_closed);
  EXPECT_EQ(b->close_reason, close_reset);
}

TEST_F(TcpTest, listen_server_answers_stray_ack_without_cloning) {
  open_listener(tcp_server);
  // SYN with ACK and a lone ACK are answered with one segment each, and SYN with RST gets nothing.
  // The one TCB counted is the listener, so cloning has to wait until the other flags have been
  // looked at.
  for (uint8_t flags : {uint8_t{tcp_syn | tcp_ack}, uint8_t{tcp_syn | tcp_rst}, uint8_t{tcp_ack}}) {
    captured.clear();
    in({.flags = flags, .seq = 100, .ack = 55, .sport = 3000});
    EXPECT_EQ(count_tcbs(), 1) << "flags " << int{flags};
    EXPECT_EQ(captured.size(), (flags & tcp_rst) ? 0u : 1u);
  }
}

TEST_F(TcpTest, syn_received_clone_abandoned_when_caller_never_answers) {
  open_listener(tcp_server);
  in({.flags = tcp_syn, .seq = 100, .sport = 3000});
  tcb* c = tcb_find(pair_of(our_port, 3000));
  ASSERT_TRUE(c);
  std::vector<int> gaps;
  for (int i = 0; i < 3; i++) gaps.push_back(ticks_to_next_segment());
  // 5 s and a millisecond, doubled each time, in whole ticks of 55 ms.
  EXPECT_EQ(gaps, (std::vector<int>{91, 182, 364}));
  EXPECT_EQ(captured.size(), 4u);
  for (const sent_segment& s : captured) EXPECT_EQ(s.h.flags, tcp_syn | tcp_ack);
  // The fourth timeout gives up on the call and sends nothing.
  EXPECT_EQ(ticks_to_next_segment(800), -1);
  EXPECT_EQ(c->state, tcps_closed);
  EXPECT_EQ(c->close_reason, close_timeout);
  EXPECT_FALSE(c->rto.running);
}

// A line that compresses headers compresses only segments whose options
// match the last: there TCP neither offers nor takes timestamps, and
// keeps SACK. A plain line keeps both.
TEST_F(TcpTest, syn_over_a_compressing_line_carries_no_timestamps) {
  struct line_case {
    uint8_t header_compression;
    uint8_t offered;  // tcp_opt_* on our SYN and on our SYN-ACK to a peer offering both
  };
  const line_case cases[] = {
      {0, tcp_opt_sack_permitted | tcp_opt_timestamp},
      {1, tcp_opt_sack_permitted},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(int{k.header_compression});
    slip_port port{};
    port.mtu = 1006;
    port.header_compression = k.header_compression;
    port.send = [](pktbuf* d, slip_port*, ipaddr, uint8_t, uint8_t, uint8_t, uint8_t) {
      pktbuf_free_chain(d);
      return 0;
    };
    ASSERT_EQ(route_add(0, 0, 0, &port), 0);
    captured.clear();
    ASSERT_TRUE(open_active());
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].h.options, k.offered);
    tcp_reset_layer();
    tcp_layer.output_hook = capture_segment;
    captured.clear();
    tcb* l = open_listener();
    ASSERT_TRUE(l);
    in({.flags = tcp_syn, .seq = peer_iss, .options = tcp_opt_sack_permitted | tcp_opt_timestamp, .ts_val = 77});
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(captured.back().h.flags, tcp_syn | tcp_ack);
    EXPECT_EQ(captured.back().h.options, k.offered);
    EXPECT_EQ((l->opt_flags & tcpo_timestamps) != 0, k.header_compression == 0);
    EXPECT_NE(l->opt_flags & tcpo_sack, 0);
    tcp_reset_layer();
    tcp_layer.output_hook = capture_segment;
    route_reset();
  }
}

TEST_F(TcpTest, listen_syn_mss_option_is_capped_by_route_mtu) {
  slip_port port{};
  port.mtu = 296;
  ASSERT_EQ(route_add(0, 0, 0, &port), 0);
  tcb* t = open_listener();
  in({.flags = tcp_syn, .seq = peer_iss, .mss = 536});
  EXPECT_EQ(t->mss, 256);
  EXPECT_EQ(t->cwind, 2560) << "ten segments of the MSS taken";
  // Without an option the route caps our own default.
  socket local{our_addr, 99};
  tcb* u = tcp_open(&local, nullptr, tcp_passive, 0, nullptr, nullptr, nullptr, 0, nullptr);
  ASSERT_TRUE(u);
  in({.flags = tcp_syn, .seq = peer_iss, .dport = 99});
  EXPECT_EQ(u->mss, 256);
  // A smaller option wins over the route; with no route the option stands.
  route_reset();
  socket other{our_addr, 98};
  tcb* v = tcp_open(&other, nullptr, tcp_passive, 0, nullptr, nullptr, nullptr, 0, nullptr);
  ASSERT_TRUE(v);
  in({.flags = tcp_syn, .seq = peer_iss, .mss = 1400, .dport = 98});
  EXPECT_EQ(v->mss, 1400);
  EXPECT_EQ(v->cwind, 14000) << "ten segments, within 14600 bytes";
  // Large segments: 14600 bytes, but never under two segments.
  socket big{our_addr, 97};
  tcb* w = tcp_open(&big, nullptr, tcp_passive, 0, nullptr, nullptr, nullptr, 0, nullptr);
  ASSERT_TRUE(w);
  in({.flags = tcp_syn, .seq = peer_iss, .mss = 8000, .dport = 97});
  EXPECT_EQ(w->mss, 8000);
  EXPECT_EQ(w->cwind, 16000);
  socket mid{our_addr, 96};
  tcb* x = tcp_open(&mid, nullptr, tcp_passive, 0, nullptr, nullptr, nullptr, 0, nullptr);
  ASSERT_TRUE(x);
  in({.flags = tcp_syn, .seq = peer_iss, .mss = 2000, .dport = 96});
  EXPECT_EQ(x->cwind, 14600);
}

// Without a route, the largest MSS a peer can offer still leaves room for
// the headers: a full segment's 16-bit length never wraps.
TEST_F(TcpTest, syn_sent_largest_mss_without_route_leaves_room_for_the_headers) {
  tcp_layer.defaults.mss = 65535;
  tcb* t = open_active();
  ASSERT_TRUE(t);
  in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = our_iss + 1, .wnd = 65535, .mss = 65535});
  ASSERT_EQ(t->state, tcps_established);
  EXPECT_EQ(t->mss, 65495);
  t->cwind = 65535;
  captured.clear();
  ASSERT_EQ(tcp_send(t, chain_of(std::string(65534, 'm'))), 65534);
  ASSERT_FALSE(captured.empty());
  for (const auto& c : captured) EXPECT_LE(c.data.size(), 65495u);
  EXPECT_EQ(captured[0].data.size(), 65495u);
}

// A user that tears its connection down from inside an upcall: it resets
// the TCB, and its on_state deletes it at CLOSED. TCP takes no further
// step with it in that pass (no data delivered, nothing sent, no later
// state), the TCB is out of the table at once and its memory is freed
// when the pass ends.
enum class teardown_at { none, recv, sent, established, syn_sent };
teardown_at teardown_when;
std::size_t free_at_delete = 0;  // the arena's free bytes just after tcp_delete
bool found_after_delete = true;

void teardown(tcb* t) { tcp_reset(t); }
void teardown_recv(tcb* t, uint16_t count) {
  note_recv(t, count);
  if (teardown_when == teardown_at::recv) teardown(t);
}
void teardown_sent(tcb* t, int16_t room) {
  note_sent(t, room);
  if (teardown_when == teardown_at::sent) teardown(t);
}
void teardown_state(tcb* t, tcp_state o, tcp_state n) {
  note_state(t, o, n);
  if (n == tcps_closed) {
    tcp_delete(t);
    free_at_delete = heap_free_total();
    found_after_delete = tcb_find(t->conn) != nullptr || tcb_valid(t);
    return;
  }
  if ((teardown_when == teardown_at::established && n == tcps_established) ||
      (teardown_when == teardown_at::syn_sent && n == tcps_syn_sent))
    teardown(t);
}

TEST_F(TcpTest, upcall_that_deletes_its_tcb_ends_the_pass_and_frees_it_after) {
  struct teardown_case {
    const char* what;
    teardown_at when;
    std::string events;  // kinds of the upcalls, in order, from the last segment on
  } cases[] = {
      {"on_recv, data and FIN in one segment", teardown_at::recv, "rc"},
      {"on_sent, acknowledgment that also carries data", teardown_at::sent, "sc"},
      {"on_state ESTABLISHED, the handshake's ACK carrying data", teardown_at::established, "cc"},
      {"on_state SYN_SENT, inside tcp_open", teardown_at::syn_sent, "cc"},
  };
  socket local{our_addr, our_port}, remote{peer_addr, peer_port};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The connection is set up first; the teardown comes with the last event.
    teardown_when = c.when == teardown_at::syn_sent ? c.when : teardown_at::none;
    found_after_delete = true;
    const std::size_t free_before = heap_free_total();
    events.clear();
    captured.clear();
    switch (c.when) {
      case teardown_at::recv:
      case teardown_at::sent: {
        tcb* t = tcp_open(&local, &remote, tcp_active, 0, teardown_recv, teardown_sent, teardown_state, 0, nullptr);
        ASSERT_TRUE(t);
        const uint32_t iss = t->iss.raw;
        in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = iss + 1});
        ASSERT_EQ(t->state, tcps_established);
        uint32_t acked = iss + 1;
        if (c.when == teardown_at::sent) {
          ASSERT_EQ(tcp_send(t, chain_of("abc")), 3);
          acked += 3;
        }
        events.clear();
        captured.clear();
        teardown_when = c.when;
        const uint8_t flags = c.when == teardown_at::recv ? (tcp_ack | tcp_fin) : tcp_ack;
        in({.flags = flags, .seq = peer_iss + 1, .ack = acked, .data = "hello"});
        break;
      }
      case teardown_at::established: {
        tcb* l = tcp_open(&local, nullptr, tcp_passive, 0, teardown_recv, teardown_sent, teardown_state, 0, nullptr);
        ASSERT_TRUE(l);
        in({.flags = tcp_syn, .seq = peer_iss});
        ASSERT_EQ(l->state, tcps_syn_received);
        const uint32_t iss = l->iss.raw;
        events.clear();
        captured.clear();
        teardown_when = c.when;
        in({.seq = peer_iss + 1, .ack = iss + 1, .data = "hello"});
        break;
      }
      case teardown_at::none:
        ADD_FAILURE() << "a case must tear the connection down";
        break;
      case teardown_at::syn_sent:
        next_iss(0x5000, pair_of());
        EXPECT_EQ(tcp_open(&local, &remote, tcp_active, 0, teardown_recv, teardown_sent, teardown_state, 0, nullptr),
                  nullptr);
        break;
    }
    std::string kinds;
    for (const upcall_event& e : events) kinds += e.kind;
    EXPECT_EQ(kinds, c.events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().b, tcp_state_index(tcps_closed));
    EXPECT_TRUE(captured.empty()) << "a segment went out after the teardown";
    EXPECT_FALSE(found_after_delete) << "the deleted TCB is still in the table";
    EXPECT_EQ(count_tcbs(), 0);
    EXPECT_EQ(heap_free_total(), free_before) << "not freed when the pass ended";
    // The TCB itself stayed in memory until the pass ended.
    EXPECT_GE(heap_free_total() - free_at_delete, sizeof(tcb));
  }
}

}  // namespace
}  // namespace tessary::test
