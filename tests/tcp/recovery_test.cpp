// Loss recovery and the options behind it: fast retransmit and NewReno
// partial acknowledgments, limited and early retransmit, the SACK
// scoreboard and the blocks this host sends, held out-of-order data kept
// once within the window, the timestamp option and its round-trip samples,
// and the caller's repeated SYN.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/clock.h"
#include "tcp/held.h"
#include "tcp/rack.h"
#include "tcp/recovery.h"
#include "tcp/rto.h"
#include "tcp/tcb_check.h"
#include "tcp/tcp_layer_state.h"
#include "tests/tcp/tcp_fixture.h"

namespace tessary::test {
namespace {

// The fixture's clock, by a shorter name.
uint32_t& fake_ms = tcp_test_ms;

class RecoveryTest : public TcpTest {
 protected:

  // An active open whose peer answers with the options given (tcp_opt_*).
  tcb* established_with(uint8_t options, uint16_t wnd, uint16_t our_window = 0) {
    tcb* t = open_active(our_window);
    if (!t) return nullptr;
    uint32_t echo = captured.empty() ? 0 : captured.back().h.ts_val;
    in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = our_iss + 1, .wnd = wnd, .options = options,
        .ts_val = 100, .ts_ecr = echo});
    peer_nxt = peer_iss + 1;
    EXPECT_EQ(t->state, tcps_established);
    return t;
  }

  // A duplicate acknowledgment from the peer, with SACK blocks (offsets
  // from our first data byte) when given.
  void dup_ack(uint16_t wnd, std::vector<std::pair<uint32_t, uint32_t>> blocks = {}) {
    seg_in s{.seq = peer_nxt, .ack = our_iss + 1, .wnd = wnd};
    for (auto& b : blocks) s.sacks.push_back(sack_block{tcp_seq{our_iss + 1 + b.first}, tcp_seq{our_iss + 1 + b.second}});
    in(s);
  }

  // Duplicate number i (from 1) of a run: with SACK its block grows from
  // 512 by a segment each time, so each reports data not reported before.
  void nth_dup_ack(uint8_t options, int i) {
    if (options)
      dup_ack(8192, {{512, 512u * (i + 1)}});
    else
      dup_ack(8192);
  }

  // Offsets of the data segments sent since the capture was cleared.
  std::vector<uint32_t> sent_offsets() const {
    std::vector<uint32_t> v;
    for (const sent_segment& s : captured)
      if (!s.data.empty()) v.push_back(s.h.seq.raw - (our_iss + 1));
    return v;
  }
};

// Three duplicates resend the first unacknowledged segment at once, with
// or without SACK, and no clock tick passes: no timer was waited out.
TEST_F(RecoveryTest, established_three_dup_acks_fast_retransmit) {
  for (uint8_t options : {uint8_t{0}, uint8_t{tcp_opt_sack_permitted}}) {
    SCOPED_TRACE(options ? "with SACK" : "without options");
    tcb* t = established_with(options, 8192);
    ASSERT_TRUE(t);
    t->cwind = 4096;
    ASSERT_EQ(tcp_send(t, chain_of(std::string(4096, 'f'))), 4096);
    ASSERT_EQ(sent_offsets().size(), 8u);
    captured.clear();
    for (int i = 1; i <= 3; i++) {
      nth_dup_ack(options, i);
      if (i < 3) {
        EXPECT_TRUE(sent_offsets().empty()) << "after " << i << " duplicates";
        EXPECT_EQ(t->dupacks, i);
      }
    }
    EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{0}));
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(captured[0].data.size(), 512u);
    EXPECT_TRUE(t->opt_flags & tcpo_in_recovery);
    EXPECT_EQ(t->ssthresh, 2048) << "half of what was outstanding";
    if (options) {
      // Proportional rate reduction: the window is what is in flight (the
      // resend and four segments not reported; three were SACKed), with
      // nothing more yet: half a segment is owed for the one delivered,
      // and the resend has taken a whole one.
      EXPECT_EQ(t->cwind, 2560);
      EXPECT_EQ(tcp_pipe(t), 2560u);
    } else {
      EXPECT_EQ(t->cwind, 2048 + 3 * 512) << "NewReno: the three segments the duplicates stand for";
    }
    EXPECT_EQ(t->recover.raw, our_iss + 1 + 4096);
    EXPECT_EQ(t->resent, 512u);
    EXPECT_EQ(t->backoff, 0) << "no timeout";
    tcp_delete(t);
    captured.clear();
  }
}

// NewReno: an acknowledgment short of what was outstanding when the loss
// was found resends the next hole at once; the one that covers it all ends
// recovery with the window at ssthresh or less.
TEST_F(RecoveryTest, established_fast_recovery_partial_then_full_ack) {
  tcb* t = established_with(0, 8192);
  ASSERT_TRUE(t);
  t->cwind = 4096;
  ASSERT_EQ(tcp_send(t, chain_of(std::string(4096, 'p'))), 4096);
  for (int i = 0; i < 3; i++) dup_ack(8192);
  ASSERT_TRUE(t->opt_flags & tcpo_in_recovery);
  captured.clear();
  in({.seq = peer_nxt, .ack = our_iss + 1 + 1024, .wnd = 8192});
  EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{1024})) << "the next hole, at once";
  EXPECT_TRUE(t->opt_flags & tcpo_in_recovery);
  EXPECT_EQ(t->cwind, 2048 + 3 * 512 - 1024 + 512) << "less what left, plus the segment resent";
  captured.clear();
  in({.seq = peer_nxt, .ack = our_iss + 1 + 4096, .wnd = 8192});
  EXPECT_TRUE(sent_offsets().empty());
  EXPECT_FALSE(t->opt_flags & tcpo_in_recovery);
  EXPECT_EQ(t->cwind, 1024) << "nothing outstanding: one segment more than one segment";
  EXPECT_EQ(t->dupacks, 0);
  // Duplicates of what was outstanding before the last recovery cannot
  // start another one.
  t->cwind = 2048;
  ASSERT_EQ(tcp_send(t, chain_of(std::string(2048, 'q'))), 2048);
  EXPECT_EQ(t->recover.raw, our_iss + 1 + 4096);
  captured.clear();
  for (int i = 0; i < 3; i++) in({.seq = peer_nxt, .ack = our_iss + 1 + 4096, .wnd = 8192});
  EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{4096})) << "new data past recover: a new recovery";
}

// A window of 2048 and an MSS of 512 with two segments sent: each of the
// first two duplicates lets one new segment go, so that the third can come.
TEST_F(RecoveryTest, established_limited_transmit_with_a_2048_window) {
  tcb* t = established_with(0, 2048);
  ASSERT_TRUE(t);
  t->cwind = 1024;
  ASSERT_EQ(tcp_send(t, chain_of(std::string(2048, 'l'))), 2048);
  EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{0, 512}));
  captured.clear();
  dup_ack(2048);
  EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{1024}));
  dup_ack(2048);
  EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{1024, 1536}));
  EXPECT_EQ(t->cwind, 1024) << "limited transmit leaves the congestion window";
  dup_ack(2048);
  EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{1024, 1536, 0})) << "the third resends the first";
  EXPECT_EQ(t->ssthresh, 1024);
}

// With two or three segments outstanding and nothing more to send, three
// duplicates never come: one fewer than the segments outstanding resends.
// A lone segment still takes three.
TEST_F(RecoveryTest, established_early_retransmit_with_few_segments_outstanding) {
  struct {
    uint16_t bytes;
    int dups_needed;
  } cases[] = {{1024, 1}, {1536, 2}, {512, 3}, {100, 3}, {2048, 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    tcb* t = established_with(0, 8192);
    ASSERT_TRUE(t);
    t->cwind = 4096;
    ASSERT_EQ(tcp_send(t, chain_of(std::string(c.bytes, 'e'))), c.bytes);
    captured.clear();
    int dups = 0;
    while (dups < 5 && sent_offsets().empty()) {
      dup_ack(8192);
      dups++;
    }
    EXPECT_EQ(dups, c.dups_needed);
    EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{0}));
    tcp_delete(t);
    captured.clear();
  }
}

// The peer reports segments 2-3 and 5-8 of eight: only 1 and 4 go again,
// both on the third duplicate (what is in flight is then below ssthresh,
// so the reduction lets the second hole go too), and a partial
// acknowledgment up to the resent 4 resends nothing more. The window comes
// back to ssthresh as the peer takes the rest.
TEST_F(RecoveryTest, established_sack_scoreboard_resends_only_the_holes) {
  tcb* t = established_with(tcp_opt_sack_permitted, 8192);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->opt_flags & tcpo_sack);
  t->cwind = 4096;
  ASSERT_EQ(tcp_send(t, chain_of(std::string(4096, 's'))), 4096);
  captured.clear();
  dup_ack(8192, {{512, 1536}});
  dup_ack(8192, {{2048, 2560}, {512, 1536}});
  dup_ack(8192, {{2048, 3072}, {512, 1536}});
  EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{0, 1536}));
  ASSERT_EQ(t->board.count, 2);
  EXPECT_EQ(t->board.blocks[0].left.raw, our_iss + 1 + 512);
  EXPECT_EQ(t->board.blocks[1].right.raw, our_iss + 1 + 3072);
  dup_ack(8192, {{2048, 3584}, {512, 1536}});
  EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{0, 1536}));
  ASSERT_GE(captured.size(), 2u);
  EXPECT_EQ(captured[1].data.size(), 512u) << "up to the next block";
  dup_ack(8192, {{2048, 4096}, {512, 1536}});
  EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{0, 1536})) << "no hole left below the top block";
  EXPECT_EQ(tcp_pipe(t), 1024u) << "the two resends";
  EXPECT_EQ(t->cwind, t->ssthresh) << "in flight and what may go: back up to ssthresh";
  in({.seq = peer_nxt, .ack = our_iss + 1 + 1536, .wnd = 8192, .sacks = {{tcp_seq{our_iss + 1 + 2048}, tcp_seq{our_iss + 1 + 4096}}}});
  EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{0, 1536})) << "segment 4 went already";
  EXPECT_EQ(t->resent, 1024u) << "two segments of eight sent again";
  in({.seq = peer_nxt, .ack = our_iss + 1 + 4096, .wnd = 8192});
  EXPECT_FALSE(t->opt_flags & tcpo_in_recovery);
  EXPECT_EQ(t->board.count, 0);
}

// After a timeout the peer's blocks are kept: the resend from snd_una
// skips what it holds, so only the holes go again. A peer that then
// acknowledges up to the start of a block it reported has dropped that
// block; its blocks are forgotten and everything from snd_una goes.
TEST_F(RecoveryTest, established_timeout_keeps_the_scoreboard_unless_the_peer_drops_a_block) {
  struct {
    const char* what;
    uint32_t ack_after_resend;  // offset the peer acknowledges after the first resend
    uint8_t board_after;
    std::vector<uint32_t> next;  // after slow start's first step: two segments  // offsets sent on that acknowledgment
  } cases[] = {
      {"the peer holds its blocks", 2048, 0, {2048, 2560}},
      {"the peer dropped 512-2048", 512, 0, {512, 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcb* t = established_with(tcp_opt_sack_permitted, 8192);
    ASSERT_TRUE(t);
    t->cwind = 4096;
    ASSERT_EQ(tcp_send(t, chain_of(std::string(4096, 't'))), 4096);
    dup_ack(8192, {{512, 2048}});
    ASSERT_EQ(t->board.count, 1);
    captured.clear();
    EXPECT_EQ(tcp_kick(t), 0);
    EXPECT_EQ(t->board.count, 1) << "kept";
    EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(t->cwind, 512);
    captured.clear();
    in({.seq = peer_nxt, .ack = our_iss + 1 + c.ack_after_resend, .wnd = 8192});
    EXPECT_EQ(t->board.count, c.board_after);
    EXPECT_EQ(sent_offsets(), c.next);
    tcp_delete(t);
    captured.clear();
  }
}

// After a timeout the resend from snd_una may itself be lost. With SACK,
// duplicates reporting data that came after the timeout show it: the
// first segment goes again at once, without another cut of the windows.
// Without SACK nothing tells a lost resend from the timeout's own
// duplicates, and the timer stays in charge.
TEST_F(RecoveryTest, established_timeout_resend_lost_is_resent_on_duplicates_with_sack) {
  for (uint8_t options : {uint8_t{tcp_opt_sack_permitted}, uint8_t{0}}) {
    SCOPED_TRACE(options ? "with SACK" : "without options");
    tcb* t = established_with(options, 8192);
    ASSERT_TRUE(t);
    t->cwind = 4096;
    ASSERT_EQ(tcp_send(t, chain_of(std::string(4096, 'r'))), 4096);
    EXPECT_EQ(tcp_kick(t), 0);  // everything was lost: the timer fires
    const uint16_t cut_ssthresh = t->ssthresh;
    // Slow start resends 0, then 512 and 1024; the resend of 0 is lost.
    t->cwind = 1536;
    tcp_emit(t);
    captured.clear();
    for (int i = 1; i <= 3; i++) nth_dup_ack(options, i);
    // The first two duplicates let the slow start's next segments go.
    if (options) {
      // The SACKed segments have left what is in flight: after the lost
      // resend one new segment fits the window.
      EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{1536, 2048, 0, 2560})) << "the lost resend, at once";
      EXPECT_TRUE(t->opt_flags & tcpo_in_recovery);
      EXPECT_EQ(t->ssthresh, cut_ssthresh) << "the timeout cut the windows already";
      EXPECT_EQ(t->backoff, 1) << "no second timeout";
    } else {
      EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{1536, 2048})) << "without SACK the duplicates start no recovery";
      EXPECT_FALSE(t->opt_flags & tcpo_in_recovery);
    }
    // Everything acknowledged: a later loss is a new congestion event.
    in({.seq = peer_nxt, .ack = our_iss + 1 + 4096, .wnd = 8192});
    EXPECT_FALSE(t->opt_flags & tcpo_after_timeout);
    EXPECT_FALSE(t->opt_flags & tcpo_in_recovery);
    tcp_delete(t);
    captured.clear();
  }
}

// Loss found by time, with SACK: a segment sent before one the peer has
// SACKed is lost once the reordering allowance past its round trip has
// gone by, found by the main loop's pass when no acknowledgment comes; a
// resend lost again is found the same way as soon as something sent after
// it arrives, with no timer. Without SACK the duplicates and the timer
// stay in charge.
TEST_F(RecoveryTest, established_loss_found_by_time_with_sack_and_a_lost_resend_again) {
  for (uint8_t options : {uint8_t{tcp_opt_sack_permitted}, uint8_t{0}}) {
    SCOPED_TRACE(options ? "with SACK" : "without options");
    tcb* t = established_with(options, 8192);
    ASSERT_TRUE(t);
    t->cwind = 2048;
    ASSERT_EQ(tcp_send(t, chain_of(std::string(3072, 'k'))), 3072);
    ASSERT_EQ(sent_offsets().size(), 4u);
    captured.clear();
    // The second segment arrives, the first not: one duplicate is too few
    // (it lets one new segment go), and the allowance (a millisecond at
    // least) has not gone by.
    if (options)
      dup_ack(8192, {{512, 1024}});
    else
      dup_ack(8192);
    EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{2048}));
    captured.clear();
    if (options) {
      EXPECT_EQ(rack_ms_to_next(), 1);
    } else {
      EXPECT_EQ(rack_ms_to_next(), -1);
    }
    fake_ms += 1;
    rack_poll();
    if (!options) {
      EXPECT_TRUE(sent_offsets().empty()) << "without SACK nothing is found by time";
      EXPECT_FALSE(t->opt_flags & tcpo_in_recovery);
      tcp_delete(t);
      captured.clear();
      continue;
    }
    EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{0})) << "the first segment, found lost by time";
    EXPECT_TRUE(t->opt_flags & tcpo_in_recovery);
    EXPECT_EQ(t->ssthresh, 1280) << "half of the five segments outstanding";
    // Segments 3 and 4 arrive: in flight are the resend and the fifth,
    // near ssthresh, so nothing goes yet; then the fifth arrives and the
    // last one goes.
    fake_ms += 1;
    captured.clear();
    dup_ack(8192, {{512, 2048}});
    EXPECT_TRUE(sent_offsets().empty());
    fake_ms += 1;
    dup_ack(8192, {{512, 2560}});
    EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{2560}));
    // It arrives, sent after the resend of the first, which is missing
    // still: that resend was lost too and goes again at once.
    fake_ms += 1;
    captured.clear();
    dup_ack(8192, {{512, 3072}});
    EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{0})) << "the lost resend, without the timer";
    EXPECT_EQ(t->backoff, 0);
    EXPECT_EQ(t->resent, 1024u);
    in({.seq = peer_nxt, .ack = our_iss + 1 + 3072, .wnd = 8192});
    EXPECT_FALSE(t->opt_flags & tcpo_in_recovery);
    EXPECT_EQ(t->rack.count, 0) << "nothing in flight";
    EXPECT_EQ(rack_ms_to_next(), -1);
    tcp_delete(t);
    captured.clear();
  }
}

// A lost tail leaves nothing after it to show the loss. With SACK and more
// than one segment outstanding, two round trips and 5 ms without an
// acknowledgment send one probe, new data when some waits and else the
// last segment again, long before the timer; the probe restarts the
// timer, and only an acknowledgment allows the next. A lone segment and a
// peer without SACK are left to the timer.
TEST_F(RecoveryTest, established_silent_tail_gets_one_probe_before_the_timer) {
  struct {
    const char* what;
    uint8_t options;
    uint16_t queued, window;  // bytes handed over; the congestion window
    int probe_at;             // offset the probe sends, or -1 for none
    std::size_t probe_bytes;
  } cases[] = {
      {"the last of four again", tcp_opt_sack_permitted, 2048, 4096, 1536, 512},
      {"new data waiting", tcp_opt_sack_permitted, 3072, 2048, 2048, 512},
      {"a lone segment", tcp_opt_sack_permitted, 512, 4096, -1, 0},
      {"no SACK", 0, 2048, 4096, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcb* t = established_with(c.options, 8192);
    ASSERT_TRUE(t);
    t->srtt = 10;
    t->mean_dev = 0;
    t->cwind = c.window;
    ASSERT_EQ(tcp_send(t, chain_of(std::string(c.queued, 'z'))), c.queued);
    captured.clear();
    if (c.probe_at < 0) {
      EXPECT_EQ(rack_ms_to_next(), -1);
      tcp_delete(t);
      captured.clear();
      continue;
    }
    EXPECT_EQ(rack_ms_to_next(), 25);
    fake_ms += 24;
    rack_poll();
    EXPECT_TRUE(captured.empty()) << "a millisecond early";
    fake_ms += 1;
    rack_poll();
    ASSERT_EQ(sent_offsets(), (std::vector<uint32_t>{static_cast<uint32_t>(c.probe_at)}));
    EXPECT_EQ(captured[0].data.size(), c.probe_bytes);
    EXPECT_EQ(rto_ms_to_next(), static_cast<int>(tcp_rto_min_ms)) << "the timer starts again from the probe";
    EXPECT_EQ(rack_ms_to_next(), -1) << "one probe";
    fake_ms += 100;
    rack_poll();
    EXPECT_EQ(sent_offsets().size(), 1u);
    // An acknowledgment of the first segment allows the next probe (two of
    // the round trips it leaves, and 5 ms).
    in({.seq = peer_nxt, .ack = our_iss + 1 + 512, .wnd = 8192});
    EXPECT_EQ(rack_ms_to_next(), static_cast<int>(2 * t->srtt + 5));
    tcp_delete(t);
    captured.clear();
  }
}

// In a recovery whose resend is lost with nothing sent after it (the peer
// has all the rest), no acknowledgment comes any more: the probe sends the
// hole again after two round trips, not the timer after its 200 ms.
TEST_F(RecoveryTest, established_lost_resend_with_nothing_after_it_is_probed_again) {
  tcb* t = established_with(tcp_opt_sack_permitted, 8192);
  ASSERT_TRUE(t);
  t->srtt = 10;
  t->mean_dev = 0;
  t->cwind = 2048;
  ASSERT_EQ(tcp_send(t, chain_of(std::string(2048, 'h'))), 2048);
  captured.clear();
  fake_ms += 5;  // the duplicates come later than everything was sent
  for (int i = 1; i <= 3; i++) nth_dup_ack(tcp_opt_sack_permitted, i);
  ASSERT_EQ(sent_offsets(), (std::vector<uint32_t>{0}));
  ASSERT_TRUE(t->opt_flags & tcpo_in_recovery);
  captured.clear();
  EXPECT_EQ(rack_ms_to_next(), 25);
  fake_ms += 25;
  rack_poll();
  EXPECT_EQ(sent_offsets(), (std::vector<uint32_t>{0})) << "the hole again";
  EXPECT_EQ(t->backoff, 0) << "no timeout";
  in({.seq = peer_nxt, .ack = our_iss + 1 + 2048, .wnd = 8192});
  EXPECT_FALSE(t->opt_flags & tcpo_in_recovery);
  EXPECT_EQ(rack_ms_to_next(), -1);
}

// The peer's blocks are believed only within what was sent and not yet
// acknowledged, and the scoreboard stays bounded whatever comes.
TEST_F(RecoveryTest, established_scoreboard_refuses_wild_blocks_and_stays_bounded) {
  tcb* t = established_with(tcp_opt_sack_permitted, 65535);
  ASSERT_TRUE(t);
  t->cwind = 32768;
  ASSERT_EQ(tcp_send(t, chain_of(std::string(32768, 'b'))), 32768);
  struct {
    uint32_t left, right;  // offsets from the first data byte
    bool kept;
  } cases[] = {
      {100, 50, false},        // right before left
      {100, 100, false},       // empty
      {0, 100, false},         // at snd_una: nothing beyond what the ack says
      {32000, 40000, false},   // past snd_nxt
      {0xFFFF0000u, 10, false},  // below snd_una
      {1000, 2000, true},
  };
  for (auto& c : cases) {
    t->board.count = 0;
    dup_ack(65535, {{c.left, c.right}});
    EXPECT_EQ(t->board.count, c.kept ? 1 : 0) << c.left << "-" << c.right;
  }
  t->board.count = 0;
  // Forty disjoint blocks, four at a time: the lowest sack_board_max stay.
  for (uint32_t i = 0; i < 40; i += 4) {
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    for (uint32_t j = i; j < i + 4; j++) blocks.push_back({1000 + 700 * (39 - j), 1000 + 700 * (39 - j) + 100});
    dup_ack(65535, blocks);
    ASSERT_LE(t->board.count, sack_board_max);
  }
  ASSERT_EQ(t->board.count, sack_board_max);
  for (int i = 0; i < sack_board_max; i++) {
    EXPECT_EQ(t->board.blocks[i].left.raw, our_iss + 1 + 1000 + 700u * i) << i;
    if (i) {
      EXPECT_TRUE(seq_before(t->board.blocks[i - 1].right, t->board.blocks[i].left));
    }
  }
}

// SACK blocks this host sends for held data: each out-of-order segment is
// acknowledged at once; the block of the latest arrival comes first, then
// those reported just before; four fit, three beside timestamps.
TEST_F(RecoveryTest, established_out_of_order_data_is_acknowledged_with_sack_blocks) {
  struct {
    const char* what;
    uint8_t options;
    std::vector<uint32_t> arrivals;  // offsets of 50-byte segments past rcv_nxt
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    int hlen;
  } cases[] = {
      {"one", tcp_opt_sack_permitted, {100}, {{100, 150}}, 32},
      {"latest_first", tcp_opt_sack_permitted, {100, 300, 200}, {{200, 250}, {300, 350}, {100, 150}}, 48},
      {"joined_runs", tcp_opt_sack_permitted, {100, 300, 200, 250}, {{200, 350}, {100, 150}}, 40},
      {"four_of_five", tcp_opt_sack_permitted, {100, 200, 300, 400, 500},
       {{500, 550}, {400, 450}, {300, 350}, {200, 250}}, 56},
      {"three_beside_timestamps", tcp_opt_sack_permitted | tcp_opt_timestamp, {100, 200, 300, 400, 500},
       {{500, 550}, {400, 450}, {300, 350}}, 60},
      {"none_without_sack", 0, {100, 300}, {}, 20},
      {"none_without_sack_beside_timestamps", tcp_opt_timestamp, {100, 300}, {}, 32},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcb* t = established_with(c.options, 4096);
    ASSERT_TRUE(t);
    for (uint32_t off : c.arrivals) {
      captured.clear();
      in({.seq = peer_nxt + off, .ack = our_iss + 1, .data = std::string(50, 'o'), .ts_val = 200});
      ASSERT_EQ(captured.size(), 1u) << "one acknowledgment at once for the segment at " << off;
      EXPECT_EQ(captured[0].h.ack.raw, peer_nxt);
    }
    const sent_segment& a = captured.back();
    EXPECT_EQ(a.hlen, c.hlen);
    ASSERT_EQ(a.h.sack_count, c.blocks.size());
    for (std::size_t i = 0; i < c.blocks.size(); i++) {
      EXPECT_EQ(a.h.sacks[i].left.raw - peer_nxt, c.blocks[i].first) << i;
      EXPECT_EQ(a.h.sacks[i].right.raw - peer_nxt, c.blocks[i].second) << i;
    }
    tcp_delete(t);
    captured.clear();
  }
}

// Held out-of-order data takes no more of the arena than the limit of the
// receive window, however the peer repeats or overlaps it, and every byte
// is delivered once when the gap is filled.
TEST_F(RecoveryTest, established_held_data_is_capped_by_the_window) {
  struct piece {
    uint32_t offset;
    uint16_t length;
  };
  struct {
    const char* what;
    std::vector<piece> pieces;
  } cases[] = {
      {"twenty_thousand_copies_of_one_byte", std::vector<piece>(20000, piece{10, 1})},
      {"every_other_byte_of_the_window",
       [] {
         std::vector<piece> v;
         for (uint32_t o = 10; o < 2048; o += 2) v.push_back({o, 1});
         return v;
       }()},
      {"overlaps_growing_and_shrinking",
       [] {
         std::vector<piece> v;
         for (uint16_t n = 1; n < 1000; n += 7) v.push_back({10, n});
         for (uint32_t o = 900; o > 10; o -= 50) v.push_back({o, 100});
         return v;
       }()},
      {"past_the_window", {{1000, 1000}, {1500, 1000}, {2040, 100}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcb* t = established_with(0, 4096);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rcv_wnd, 2048);
    // What the peer's bytes are: byte i of the stream is 'a' + i % 26.
    auto stream = [&](uint32_t off, uint16_t n) {
      std::string s;
      for (uint32_t i = off; i < off + n; i++) s += static_cast<char>('a' + i % 26);
      return s;
    };
    std::size_t free_before = heap_free_total();
    for (const piece& p : c.pieces) {
      in({.seq = peer_nxt + p.offset, .ack = our_iss + 1, .data = stream(p.offset, p.length)});
      if (captured.size() > 1000) captured.clear();
    }
    std::size_t pinned = free_before - heap_free_total();
    EXPECT_LE(pinned, held_limit(t->rcv_wnd)) << "arena held for out-of-order data";
    EXPECT_LE(tcb_held_charge(t), held_limit(t->rcv_wnd));
    for (const held_segment* h = t->held_segments; h && h->next; h = h->next)
      EXPECT_TRUE(seq_after_eq(h->next->header.seq, h->header.seq + h->length)) << "held twice";
    // Filling the gap delivers what was held, each byte once and in order.
    in({.seq = peer_nxt, .ack = our_iss + 1, .data = stream(0, 10)});
    std::string got = take_all(t);
    EXPECT_EQ(got, stream(0, static_cast<uint16_t>(got.size())));
    EXPECT_GE(got.size(), 10u);
    EXPECT_LE(got.size(), 2048u);
    tcp_delete(t);
    captured.clear();
  }
}

// Whatever the window admits is held: full segments arriving out of order
// in any order are all kept, so a cumulative acknowledgment never falls
// inside data an earlier SACK block reported (the sender would take that
// for a receiver that dropped it, and wait for its timer). 34 segments of
// 954 bytes fill a window of 32767.
TEST_F(RecoveryTest, established_every_segment_the_window_admits_is_held_in_any_order) {
  constexpr uint16_t seg = 954, window = 32767;
  constexpr uint32_t count = window / seg;
  auto range = [](uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; i++) v.push_back(i);
    return v;
  };
  auto join = [](std::vector<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  std::vector<uint32_t> reverse = range(1, count);
  std::reverse(reverse.begin(), reverse.end());
  std::vector<uint32_t> odd, even;
  for (uint32_t i = 1; i < count; i++) (i % 2 ? odd : even).push_back(i);
  struct {
    const char* what;
    std::vector<uint32_t> order;  // segment numbers as they arrive
  } cases[] = {
      {"all_but_the_first_then_the_first", join({range(1, count), {0}})},
      {"backwards", join({reverse, {0}})},
      {"odd_then_even_then_the_first", join({odd, even, {0}})},
      {"two_holes_filled_from_the_top", join({range(1, 10), range(12, count), {11}, {10}, {0}})},
      {"resent_copies_of_held_ones", join({range(1, count), range(5, 9), range(2, 30), {0}})},
      {"first_hole_filled_before_the_second", join({range(2, 20), {0}, range(21, count), {1}, {20}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcb* t = established_with(tcp_opt_sack_permitted, 65535, window);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rcv_wnd, window);
    auto stream = [&](uint32_t n) {
      std::string s;
      for (uint32_t i = n * seg; i < (n + 1) * seg; i++) s += static_cast<char>('a' + i % 26);
      return s;
    };
    captured.clear();
    std::vector<std::pair<uint32_t, uint32_t>> reported;  // blocks sent so far, offsets from peer_nxt
    for (uint32_t n : c.order) {
      in({.seq = peer_nxt + n * seg, .ack = our_iss + 1, .data = stream(n), .wnd = 65535});
      for (const sent_segment& a : captured) {
        uint32_t ack = a.h.ack.raw - peer_nxt;
        for (auto& b : reported)
          EXPECT_FALSE(ack > b.first && ack < b.second)
              << "acknowledged " << ack << " inside the block " << b.first << "-" << b.second << " reported before";
        for (uint8_t i = 0; i < a.h.sack_count; i++)
          reported.emplace_back(a.h.sacks[i].left.raw - peer_nxt, a.h.sacks[i].right.raw - peer_nxt);
      }
      captured.clear();
    }
    EXPECT_EQ(t->held_segments, nullptr) << "data left held after every gap was filled";
    std::string want;
    for (uint32_t n = 0; n < count; n++) want += stream(n);
    std::string got = take_all(t);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the stream arrived changed";
    tcp_delete(t);
    captured.clear();
  }
}

// The options of the handshake: our SYN offers SACK and timestamps; the
// connection uses what the peer's SYN+ACK carried, and a peer that sends
// none gets segments without options.
TEST_F(RecoveryTest, syn_sent_options_negotiated_or_not) {
  struct {
    const char* what;
    uint8_t peer;
    uint8_t flags;  // tcpo_* agreed
    int ack_hlen;
  } cases[] = {
      {"none", 0, 0, 20},
      {"sack", tcp_opt_sack_permitted, tcpo_sack, 20},
      {"timestamps", tcp_opt_timestamp, tcpo_timestamps | tcpo_measured, 32},
      {"both", tcp_opt_sack_permitted | tcp_opt_timestamp, tcpo_sack | tcpo_timestamps | tcpo_measured, 32},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_ms = 5000;
    tcb* t = open_active();
    ASSERT_TRUE(t);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].h.options, tcp_opt_sack_permitted | tcp_opt_timestamp);
    EXPECT_EQ(captured[0].h.ts_val, 5000u);
    captured.clear();
    fake_ms = 5003;
    in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = our_iss + 1, .options = c.peer, .ts_val = 777,
        .ts_ecr = 5000});
    peer_nxt = peer_iss + 1;
    EXPECT_EQ(t->opt_flags, c.flags);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].hlen, c.ack_hlen);
    EXPECT_EQ(captured[0].h.options, c.peer & tcp_opt_timestamp);
    if (c.peer & tcp_opt_timestamp) {
      EXPECT_EQ(captured[0].h.ts_ecr, 777u);
      EXPECT_EQ(captured[0].h.ts_val, 5003u);
      EXPECT_EQ(t->srtt, 3u) << "the first echo replaces the initial guess";
      EXPECT_EQ(t->mean_dev, 3u * (512 + 96) / 124 / 2) << "half a full segment's round trip at the handshake's pace";
    } else {
      EXPECT_EQ(t->srtt, (7 * 5000u + 0) / 8) << "the stopwatch, as before";
    }
    tcp_delete(t);
    captured.clear();
  }
}

// A listener answers with the options the caller offered, no others.
TEST_F(RecoveryTest, listen_syn_ack_answers_with_the_offered_options) {
  struct {
    uint8_t offered;
    int hlen;
  } cases[] = {{0, 24}, {tcp_opt_sack_permitted, 28}, {tcp_opt_timestamp, 36},
               {tcp_opt_sack_permitted | tcp_opt_timestamp, 36}};
  for (auto& c : cases) {
    SCOPED_TRACE(int{c.offered});
    tcb* t = open_listener();
    ASSERT_TRUE(t);
    captured.clear();
    in({.flags = tcp_syn, .seq = peer_iss, .mss = 536, .options = c.offered, .ts_val = 4242});
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].h.flags, tcp_syn | tcp_ack);
    EXPECT_EQ(captured[0].hlen, c.hlen);
    EXPECT_EQ(captured[0].h.options, c.offered);
    if (c.offered & tcp_opt_timestamp) {
      EXPECT_EQ(captured[0].h.ts_ecr, 4242u);
    }
    tcp_delete(t);
    captured.clear();
  }
}

// With timestamps the echo gives a true sample even for a segment sent
// again: it is taken, and the backoff cleared. Without them the stopwatch
// sample of a resent segment is discarded (the worked examples in
// output_test).
TEST_F(RecoveryTest, established_timestamp_echo_samples_a_resent_segment) {
  fake_ms = 1000;
  tcb* t = open_active();
  ASSERT_TRUE(t);
  fake_ms = 1040;
  in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = our_iss + 1, .options = tcp_opt_timestamp,
      .ts_val = 50, .ts_ecr = 1000});
  peer_nxt = peer_iss + 1;
  EXPECT_EQ(t->srtt, 40u);
  EXPECT_EQ(t->mean_dev, 40u * (512 + 96) / 124 / 2);
  const uint32_t dev = t->mean_dev;
  fake_ms = 2000;
  ASSERT_EQ(tcp_send(t, chain_of("data")), 4);
  fake_ms = 2300;
  captured.clear();
  EXPECT_EQ(tcp_kick(t), 0);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.ts_val, 2300u);
  EXPECT_EQ(t->backoff, 1);
  fake_ms = 2310;
  in({.seq = peer_nxt, .ack = our_iss + 5, .options = tcp_opt_timestamp, .ts_val = 60, .ts_ecr = 2300});
  EXPECT_EQ(t->srtt, (7 * 40u + 10) / 8);
  EXPECT_EQ(t->mean_dev, (3 * dev + 30) / 4);
  EXPECT_EQ(t->backoff, 0);
  // An echo from the future is no sample; the stopwatch's (no tick, 0 ms)
  // is taken instead.
  ASSERT_EQ(tcp_send(t, chain_of("more")), 4);
  uint32_t srtt = t->srtt;
  in({.seq = peer_nxt, .ack = our_iss + 9, .options = tcp_opt_timestamp, .ts_val = 61, .ts_ecr = 9000});
  EXPECT_EQ(t->srtt, 7 * srtt / 8);
}

// The handshake's echo is the first estimate, and its deviation stands for
// half the round trip of a full segment at the pace the handshake showed
// (the timeout allows for two): on a
// slow serial line the first data segment is not sent again before its
// acknowledgment can come, and on a fast line the timeout stays at its
// shortest, so that an early loss is not waited out for seconds.
TEST_F(RecoveryTest, syn_sent_handshake_echo_times_the_first_full_segment) {
  struct line_case {
    const char* line;
    uint32_t handshake_ms;  // SYN out, SYN+ACK back
    uint32_t full_ms;       // a full segment out, its acknowledgment back
    uint32_t rto_max_ms;
  } cases[] = {
      // 1008 line bytes out and 56 back at 960 bytes a second.
      {"9600 baud", 125, 1110, 3300},
      {"115200 baud", 11, 93, tcp_rto_min_ms},
      {"unpaced", 0, 1, tcp_rto_min_ms},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.line);
    fake_ms = 1000;
    tcb* t = open_active();
    ASSERT_TRUE(t);
    fake_ms = 1000 + c.handshake_ms;
    in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = our_iss + 1, .mss = 966,
        .options = tcp_opt_timestamp, .ts_val = 50, .ts_ecr = 1000});
    peer_nxt = peer_iss + 1;
    ASSERT_EQ(t->state, tcps_established);
    t->cwind = t->mss;  // as a route's MTU sets it
    captured.clear();
    ASSERT_EQ(tcp_send(t, chain_of(std::string(954, 'f'))), 954);
    ASSERT_EQ(sent_offsets(), (std::vector<uint32_t>{0}));
    ASSERT_EQ(captured[0].data.size(), 954u);
    ASSERT_TRUE(t->rto.running);
    EXPECT_GT(t->rto.length_ms, c.full_ms) << "the segment would go twice";
    EXPECT_LE(t->rto.length_ms, c.rto_max_ms);
    // Its acknowledgment replaces nothing more: it is averaged in.
    fake_ms += c.full_ms;
    in({.seq = peer_nxt, .ack = our_iss + 1 + 954, .options = tcp_opt_timestamp, .ts_val = 51,
        .ts_ecr = captured[0].h.ts_val});
    EXPECT_EQ(t->srtt, (7 * c.handshake_ms + c.full_ms) / 8);
    EXPECT_EQ(t->backoff, 0);
    EXPECT_EQ(t->snd_una.raw, t->snd_nxt.raw);
    EXPECT_EQ(t->resent, 0u);
    tcp_delete(t);
    captured.clear();
  }
}

// A timeout that came too soon (the line's queue held the segment longer
// than the estimate allowed for): the first acknowledgment echoes a stamp
// from before the timer fired, so the windows are restored, sending goes
// on from where it had reached instead of again from snd_una, and the
// estimate grows to the sample. An echo of the resent copy undoes nothing.
TEST_F(RecoveryTest, established_timeout_undone_when_the_echo_predates_it) {
  struct echo_case {
    const char* name;
    uint32_t echo;  // ts_ecr of the first acknowledgment after the timeout
    bool undone;
  };
  const echo_case cases[] = {{"echo of an original", 2000, true}, {"echo of the resent copy", 2300, false}};
  for (const echo_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ms = 1000;
    tcb* t = established_with(tcp_opt_timestamp, 8192);
    ASSERT_TRUE(t);
    t->cwind = 2048;
    t->ssthresh = 65535;
    fake_ms = 2000;
    ASSERT_EQ(tcp_send(t, chain_of(std::string(1500, 'u'))), 1500);
    const uint32_t nxt = t->snd_nxt.raw;
    ASSERT_EQ(nxt, our_iss + 1 + 1500);
    fake_ms = 2300;
    captured.clear();
    EXPECT_EQ(tcp_kick(t), 0);
    EXPECT_EQ(t->cwind, t->mss);
    EXPECT_EQ(sent_offsets().size(), 1u) << "one segment resent after the timeout";
    captured.clear();
    fake_ms = 2400;
    in({.seq = peer_nxt, .ack = our_iss + 1 + t->mss - 12, .wnd = 8192, .options = tcp_opt_timestamp,
        .ts_val = 200, .ts_ecr = c.echo});
    if (c.undone) {
      EXPECT_EQ(t->cwind, 2048);
      EXPECT_EQ(t->ssthresh, 65535);
      EXPECT_EQ(t->snd_pos.raw, nxt) << "what was outstanding is not sent again";
      EXPECT_TRUE(sent_offsets().empty());
      EXPECT_GE(t->srtt, 400u);
      EXPECT_GE(t->mean_dev, 400u);
    } else {
      EXPECT_LT(t->cwind, 2048);
      EXPECT_NE(t->ssthresh, 65535);
      EXPECT_FALSE(sent_offsets().empty()) << "the go-back resend goes on";
    }
    EXPECT_EQ(t->backoff, 0);
    tcp_delete(t);
    captured.clear();
  }
}

// A passive data connection with MSS 64, SACK and timestamps: the first
// timeout fires, one acknowledgment without a timestamp takes all that was
// sent before it, three duplicates start a fast recovery, and then a
// partial acknowledgment echoes a stamp from before the timeout. That late
// echo undoes nothing: the recovery under way keeps its windows, the TCB's
// checks hold at every step, and the transfer ends whole.
TEST_F(RecoveryTest, established_echo_from_before_a_timeout_leaves_a_later_recovery_whole) {
  fake_ms = 1000;
  tcb* t = open_listener();
  ASSERT_TRUE(t);
  in({.flags = tcp_syn, .seq = peer_iss, .wnd = 4096, .mss = 64,
      .options = tcp_opt_sack_permitted | tcp_opt_timestamp, .ts_val = 100});
  ASSERT_EQ(t->state, tcps_syn_received);
  our_iss = t->iss.raw;
  peer_nxt = peer_iss + 1;
  in({.seq = peer_nxt, .ack = our_iss + 1, .wnd = 4096, .options = tcp_opt_timestamp, .ts_val = 101,
      .ts_ecr = 1000});
  ASSERT_EQ(t->state, tcps_established);
  ASSERT_EQ(t->mss, 64);
  ASSERT_TRUE((t->opt_flags & tcpo_sack) && (t->opt_flags & tcpo_timestamps));
  const uint32_t first = our_iss + 1;
  std::string data(3000, '\0');
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 23);
  std::string got(data.size(), '\0');
  std::vector<bool> have(data.size(), false);
  auto take_sent = [&] {
    for (const sent_segment& s : captured)
      for (std::size_t i = 0; i < s.data.size(); i++) {
        std::size_t at = s.h.seq.raw - first + i;
        if (at < got.size()) {
          got[at] = s.data[i];
          have[at] = true;
        }
      }
    captured.clear();
  };
  fake_ms = 2000;
  t->cwind = 256;
  ASSERT_EQ(tcp_send(t, chain_of(data)), 3000);
  take_sent();
  const uint32_t sent_before = t->snd_nxt.raw;
  ASSERT_GT(sent_before - first, 128u);
  fake_ms = 2300;
  ASSERT_EQ(tcp_kick(t), 0);
  ASSERT_EQ(t->backoff, 1);
  take_sent();
  // All that went before the timeout, at once, with no timestamp.
  fake_ms = 2400;
  in({.seq = peer_nxt, .ack = sent_before, .wnd = 4096});
  EXPECT_EQ(tcb_check_fields(t), nullptr);
  take_sent();
  ASSERT_TRUE(seq_after(t->snd_nxt, t->snd_una)) << "new data goes";
  int dups = 0;
  while (dups < 3 && !(t->opt_flags & tcpo_in_recovery)) {
    in({.seq = peer_nxt, .ack = t->snd_una.raw, .wnd = 4096, .options = tcp_opt_timestamp, .ts_val = 102,
        .ts_ecr = 2400});
    dups++;
    EXPECT_EQ(tcb_check_fields(t), nullptr) << "after duplicate " << dups;
  }
  ASSERT_TRUE(t->opt_flags & tcpo_in_recovery);
  ASSERT_TRUE(seq_after(t->recover, t->snd_una + 52));
  const uint16_t cwind = t->cwind, ssthresh = t->ssthresh;
  take_sent();
  // A partial acknowledgment echoing a stamp from before the timeout.
  in({.seq = peer_nxt, .ack = t->snd_una.raw + 52, .wnd = 4096, .options = tcp_opt_timestamp, .ts_val = 103,
      .ts_ecr = 2000});
  EXPECT_EQ(tcb_check_fields(t), nullptr);
  EXPECT_TRUE(t->opt_flags & tcpo_in_recovery);
  EXPECT_TRUE(t->opt_flags & tcpo_recovered);
  EXPECT_EQ(t->ssthresh, ssthresh) << "the recovery's threshold stays";
  EXPECT_LT(t->cwind, t->undo_cwind) << "not put back to what the timeout cut";
  EXPECT_LE(t->cwind, std::max<uint32_t>(cwind, tcp_pipe(t) + t->mss)) << "in flight and a segment at most";
  // The peer takes all that arrives and acknowledges as far as it holds.
  for (int step = 0; step < 4000 && t->snd_una.raw != first + data.size(); step++) {
    take_sent();
    std::size_t upto = t->snd_una.raw - first;
    while (upto < have.size() && have[upto]) upto++;
    fake_ms += 10;
    if (first + upto != t->snd_una.raw)
      in({.seq = peer_nxt, .ack = static_cast<uint32_t>(first + upto), .wnd = 4096,
          .options = tcp_opt_timestamp, .ts_val = 104, .ts_ecr = fake_ms - 10});
    else
      tick();
    ASSERT_EQ(tcb_check_fields(t), nullptr) << "step " << step;
  }
  take_sent();
  EXPECT_EQ(t->snd_una.raw, first + data.size()) << "the transfer ends whole";
  EXPECT_EQ(got, data);
  tcp_delete(t);
  captured.clear();
}

// With SACK, a duplicate whose only block reports a segment that came twice
// (below the acknowledgment) tells of no loss and is not counted; one that
// reports new data is.
TEST_F(RecoveryTest, established_duplicate_reporting_only_a_repeat_is_not_counted) {
  tcb* t = established_with(tcp_opt_sack_permitted, 8192);
  ASSERT_TRUE(t);
  t->cwind = 4096;
  ASSERT_EQ(tcp_send(t, chain_of(std::string(4096, 'd'))), 4096);
  const uint32_t first = our_iss + 1;
  in({.seq = peer_nxt, .ack = first + 512, .wnd = 8192});
  for (int i = 0; i < 3; i++)
    in({.seq = peer_nxt, .ack = first + 512, .wnd = 8192, .sacks = {{tcp_seq{first}, tcp_seq{first + 512}}}});
  EXPECT_EQ(t->dupacks, 0);
  EXPECT_FALSE(t->opt_flags & tcpo_in_recovery);
  in({.seq = peer_nxt, .ack = first + 512, .wnd = 8192, .sacks = {{tcp_seq{first + 1024}, tcp_seq{first + 1536}}}});
  EXPECT_EQ(t->dupacks, 1);
}

// The timestamp echoed is the peer's latest from a segment that began at
// or before the edge we last acknowledged, and never an older one.
TEST_F(RecoveryTest, established_timestamp_echo_follows_in_order_segments) {
  tcb* t = established_with(tcp_opt_timestamp, 4096);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ts_recent, 100u);
  struct {
    uint32_t offset;  // from rcv_nxt
    uint32_t ts_val;
    uint32_t echo_after;
  } cases[] = {
      {0, 200, 200},     // in order: taken
      {100, 300, 200},   // out of order: not taken
      {0, 150, 200},     // older: not taken
      {0, 0x7FFFFF00u, 0x7FFFFF00u},  // newer by almost half the number space
  };
  for (auto& c : cases) {
    captured.clear();
    uint32_t seq = t->rcv_nxt.raw + c.offset;
    in({.seq = seq, .ack = our_iss + 1, .data = "x", .options = tcp_opt_timestamp, .ts_val = c.ts_val});
    EXPECT_EQ(t->ts_recent, c.echo_after) << c.ts_val;
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(captured.back().h.ts_ecr, c.echo_after) << c.ts_val;
  }
}

// A caller whose SYN+ACK was lost sends its SYN again: the SYN+ACK goes
// again at once, not after the 5 s initial timeout.
TEST_F(RecoveryTest, syn_received_repeated_syn_gets_the_syn_ack_again) {
  for (uint8_t mode : {uint8_t{tcp_passive}, uint8_t{tcp_server}}) {
    SCOPED_TRACE(int{mode});
    tcb* l = open_listener(mode);
    ASSERT_TRUE(l);
    captured.clear();
    in({.flags = tcp_syn, .seq = peer_iss, .options = tcp_opt_timestamp, .ts_val = 10});
    ASSERT_EQ(captured.size(), 1u);
    const sent_segment first = captured[0];
    tcb* t = tcb_find(pair_of());
    ASSERT_TRUE(t);
    ASSERT_EQ(t->state, tcps_syn_received);
    for (int i = 1; i <= 3; i++) {
      in({.flags = tcp_syn, .seq = peer_iss, .options = tcp_opt_timestamp, .ts_val = 10u + i});
      ASSERT_EQ(captured.size(), 1u + i);
      EXPECT_EQ(captured.back().h.flags, tcp_syn | tcp_ack);
      EXPECT_EQ(captured.back().h.seq.raw, first.h.seq.raw);
      EXPECT_EQ(captured.back().h.ack.raw, peer_iss + 1);
      EXPECT_EQ(t->resent, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(t->state, tcps_syn_received);
    EXPECT_EQ(t->backoff, 0) << "no timeout ran";
    // A SYN with another initial number is not ours to repeat.
    captured.clear();
    in({.flags = tcp_syn, .seq = peer_iss + 5000});
    for (const sent_segment& s : captured) EXPECT_FALSE((s.h.flags & tcp_syn) && s.h.seq == first.h.seq);
    // The handshake completes as usual.
    in({.seq = peer_iss + 1, .ack = first.h.seq.raw + 1});
    ASSERT_TRUE(tcb_valid(t));
    EXPECT_EQ(t->state, tcps_established);
    for (tcb*& head : tcp_layer.tcb_table)
      while (head) tcp_delete(head);
    captured.clear();
  }
}

}  // namespace
}  // namespace tessary::test
