// TCP output: segments within the send and congestion windows, the
// retransmission timeout and its backoff, round-trip estimation and the
// congestion window's arithmetic.
#include <gtest/gtest.h>

#include <algorithm>

#include "tcp/tcp_layer_state.h"
#include "tests/tcp/tcp_fixture.h"

namespace tessary::test {
namespace {

// Whole ticks of 55 ms until ms have passed.
int ticks_for(uint32_t ms) { return static_cast<int>((ms + ms_per_tick - 1) / ms_per_tick); }

TEST_F(TcpTest, syn_sent_retransmitted_with_doubling_backoff_up_to_a_minute) {
  tcb* t = open_active();
  ASSERT_TRUE(t);
  std::vector<int> gaps;
  for (int i = 0; i < 5; i++) gaps.push_back(ticks_to_next_segment());
  // The initial round trip of 5 s and the clock's millisecond, doubled
  // after each timeout until the minute.
  std::vector<int> want;
  for (uint32_t ms : {5001u, 10002u, 20004u, 40008u, 60000u}) want.push_back(ticks_for(ms));
  EXPECT_EQ(gaps, want);
  EXPECT_EQ(tcp_layer.counters.timeouts, 5u);
  EXPECT_EQ(captured.size(), 6u);
  for (const sent_segment& s : captured) {
    EXPECT_EQ(s.h.flags, tcp_syn);
    EXPECT_EQ(s.h.seq.raw, our_iss);
  }
  EXPECT_EQ(t->backoff, 5);
  EXPECT_TRUE(t->flags & retrying);
  EXPECT_EQ(t->state, tcps_syn_sent) << "an active open never gives up by itself";
  EXPECT_EQ(t->resent, 5u);
}

TEST_F(TcpTest, rto_follows_srtt_mean_dev_and_backoff) {
  tcb* t = tcb_create(pair_of());
  ASSERT_TRUE(t);
  struct {
    uint32_t srtt, mean_dev;
    uint8_t backoff;
    uint32_t ms;
  } cases[] = {
      // srtt plus four deviations, at least one millisecond for them.
      {5000, 0, 0, 5001},    {2000, 0, 0, 2001},   {4512, 975, 0, 8412},  {300, 25, 0, 400},
      // Doubled for each timeout.
      {5000, 0, 1, 10002},   {5000, 0, 2, 20004},  {5000, 0, 3, 40008},   {300, 25, 2, 1600},
      // Never more than a minute, however it is reached.
      {5000, 0, 4, 60000},   {5000, 0, 200, 60000}, {1000000, 0, 2, 60000}, {59999, 0, 0, 60000},
      {59998, 0, 0, 59999},  {20000, 0, 2, 60000},  {3000000, 0, 0, 60000}, {0xFFFFFFFF, 0xFFFFFFFF, 2, 60000},
      {0, 0, 255, 60000},
      // Never below the floor: a round trip under a millisecond still
      // waits the floor, and the backoff doubles the floor.
      {0, 0, 0, 200},        {54, 0, 0, 200},      {150, 12, 0, 200},     {150, 13, 0, 202},
      {0, 0, 1, 400},        {28, 0, 3, 1600},
  };
  for (auto& c : cases) {
    t->srtt = c.srtt;
    t->mean_dev = c.mean_dev;
    t->backoff = c.backoff;
    EXPECT_EQ(tcp_rto_ms(t), c.ms) << c.srtt << " " << c.mean_dev << " " << int{c.backoff};
  }
}

// The deadline is kept on the millisecond clock, apart from the ticks:
// it fires on the pass after it has passed, to the millisecond, and the
// idle wait is told how long until then.
TEST_F(TcpTest, established_timeout_fires_on_the_millisecond_without_a_tick) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  t->srtt = 30;
  t->mean_dev = 40;  // 30 + 160 ms, below the floor
  EXPECT_EQ(rto_ms_to_next(), -1) << "nothing outstanding";
  ASSERT_EQ(tcp_send(t, chain_of("x")), 1);
  captured.clear();
  EXPECT_EQ(rto_ms_to_next(), static_cast<int>(tcp_rto_min_ms));
  tcp_test_ms += tcp_rto_min_ms - 1;
  rto_poll();
  EXPECT_TRUE(captured.empty()) << "a millisecond early";
  EXPECT_EQ(rto_ms_to_next(), 1);
  tcp_test_ms += 1;
  rto_poll();
  ASSERT_EQ(captured.size(), 1u) << "due now, with no tick";
  EXPECT_EQ(captured[0].data, "x");
  EXPECT_EQ(rto_ms_to_next(), static_cast<int>(2 * tcp_rto_min_ms)) << "doubled";
  rto_poll();
  EXPECT_EQ(captured.size(), 1u) << "once a deadline";
  // The acknowledgment stops it.
  in({.seq = peer_nxt, .ack = our_iss + 2});
  EXPECT_EQ(rto_ms_to_next(), -1);
}

// A timeout that closes a TCB whose user deletes it from the state upcall:
// the walk over the table goes on safely and fires the others.
void delete_when_closed(tcb* t, tcp_state, tcp_state new_state) {
  if (new_state == tcps_closed) {
    EXPECT_EQ(tcp_delete(t), 0);
  }
}

TEST_F(TcpTest, syn_received_clones_abandoned_and_deleted_from_the_upcall_during_the_walk) {
  open_listener(tcp_server);
  for (uint16_t port : {3000, 3001, 3002}) {
    in({.flags = tcp_syn, .seq = 100, .sport = port});
    tcb* c = tcb_find(pair_of(our_port, port));
    ASSERT_TRUE(c);
    c->on_state = delete_when_closed;
  }
  ASSERT_EQ(count_tcbs(), 4);
  for (int n = 0; n < 2000 && count_tcbs() > 1; n++) tick();
  EXPECT_EQ(count_tcbs(), 1) << "only the listener is left";
  EXPECT_EQ(tcp_layer.counters.timeouts, 12u) << "four each";
}

// The handshake's acknowledgment after a number of ticks.
struct rtt_case {
  int ticks;
  uint32_t srtt, mean_dev;
};

class RttTest : public TcpTest, public ::testing::WithParamInterface<rtt_case> {};

TEST_P(RttTest, syn_sent_syn_ack_measures_the_round_trip) {
  const rtt_case& c = GetParam();
  tcb* t = open_active();
  ASSERT_TRUE(t);
  // The estimate only: no retransmission spoils the sample.
  rto_stop(t);
  for (int i = 0; i < c.ticks; i++) tick();
  in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = our_iss + 1});
  EXPECT_EQ(t->srtt, c.srtt);
  EXPECT_EQ(t->mean_dev, c.mean_dev);
  EXPECT_EQ(t->rtt_watch.state, timer_stopped);
  EXPECT_EQ(t->backoff, 0);
}

INSTANTIATE_TEST_SUITE_P(Tcp, RttTest,
                         ::testing::Values(rtt_case{20, 4512, 975}, rtt_case{150, 8250, 0},
                                           rtt_case{0, 4375, 1250}));

TEST_F(TcpTest, established_retransmitted_sample_is_discarded) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  uint32_t srtt = t->srtt, dev = t->mean_dev;
  ASSERT_EQ(tcp_send(t, chain_of("ping")), 4);
  EXPECT_EQ(t->rtt_watch.state, timer_running);
  EXPECT_EQ(t->rtt_mark.raw, our_iss + 5);
  EXPECT_EQ(tcp_kick(t), 0);
  EXPECT_EQ(t->backoff, 1);
  for (int i = 0; i < 10; i++) tick();
  in({.seq = peer_nxt, .ack = our_iss + 5});
  EXPECT_EQ(t->srtt, srtt);
  EXPECT_EQ(t->mean_dev, dev);
  EXPECT_EQ(t->backoff, 1) << "a retransmitted sample leaves the backoff";
  EXPECT_FALSE(t->flags & retrying);
  // The next clean sample clears it.
  ASSERT_EQ(tcp_send(t, chain_of("pong")), 4);
  for (int i = 0; i < 4; i++) tick();
  in({.seq = peer_nxt, .ack = our_iss + 9});
  EXPECT_EQ(t->backoff, 0);
  EXPECT_EQ(t->srtt, (7 * srtt + 220) / 8);
}

// A segment whose timer fired before its acknowledgment came: timed from
// the first transmission, the sample would contain the timeout just waited
// out, and taking it would lengthen the next timeout, which would then be
// waited out too. It is thrown away whether it lengthens the estimate or
// not, and the backed-off timeout stays until a segment sent once is
// acknowledged; that one's sample clears the backoff.
struct late_ack_case {
  const char* what;  // the test's name
  uint32_t srtt, mean_dev;
  int ack_after_ticks;  // from the first transmission
  uint8_t backoff;      // timeouts by then
  int next_ack_ticks;   // the round trip of the next, clean segment
  uint32_t srtt_after, mean_dev_after;
};

class LateAckTest : public TcpTest, public ::testing::WithParamInterface<late_ack_case> {};

TEST_P(LateAckTest, established_timeout_then_acknowledgment) {
  const late_ack_case& c = GetParam();
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  t->srtt = c.srtt;
  t->mean_dev = c.mean_dev;
  ASSERT_EQ(tcp_send(t, chain_of(std::string(512, 'l'))), 512);
  int rto = ticks_to_next_segment();
  ASSERT_GT(rto, 0);
  ASSERT_LT(rto, c.ack_after_ticks);
  for (int i = rto; i < c.ack_after_ticks; i++) tick();
  EXPECT_EQ(t->backoff, c.backoff);
  in({.seq = peer_nxt, .ack = our_iss + 513});
  EXPECT_EQ(t->srtt, c.srtt) << "the sample of a segment sent again is discarded";
  EXPECT_EQ(t->mean_dev, c.mean_dev);
  EXPECT_EQ(t->backoff, c.backoff) << "the backoff stays";
  EXPECT_FALSE(t->flags & retrying);
  EXPECT_EQ(t->rtt_watch.state, timer_stopped);
  // The next segment still goes out with the backed-off timeout.
  const uint32_t backed_off = tcp_rto_ms(t);
  ASSERT_EQ(tcp_send(t, chain_of(std::string(512, 'm'))), 512);
  EXPECT_EQ(t->rto.length_ms, backed_off);
  const uint32_t plain = std::max(tcp_rto_min_ms, c.srtt + 4 * c.mean_dev);
  EXPECT_EQ(backed_off, plain << c.backoff) << "doubled for each timeout";
  for (int i = 0; i < c.next_ack_ticks; i++) tick();
  in({.seq = peer_nxt, .ack = our_iss + 1025});
  EXPECT_EQ(t->backoff, 0) << "a segment sent once was acknowledged";
  EXPECT_EQ(t->srtt, c.srtt_after);
  EXPECT_EQ(t->mean_dev, c.mean_dev_after);
}

INSTANTIATE_TEST_SUITE_P(
    Tcp, LateAckTest,
    ::testing::Values(
        // 200 ms learnt from short exchanges, the acknowledgment 440 ms
        // after the first copy; then a clean 220 ms: (7 * 200 + 220) / 8
        // and (3 * 20 + 20) / 4.
        late_ack_case{"after_one_timeout", 200, 20, 8, 1, 4, 202, 20},
        // 100 ms, so the floor's 200: timeouts after 4, 12 and 27 ticks
        // (220, 660 and 1485 ms), the acknowledgment after 1540 ms; then
        // a clean 110 ms: (7 * 100 + 110) / 8 and (3 * 0 + 10) / 4.
        late_ack_case{"after_three_timeouts", 100, 0, 28, 3, 2, 101, 2}),
    [](const ::testing::TestParamInfo<late_ack_case>& info) { return std::string(info.param.what); });

TEST_F(TcpTest, established_slow_start_then_congestion_avoidance) {
  tcb* t = drive_to(tcps_established, 2048);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cwind, 5120) << "ten segments to begin with, more than the peer's window: the SYN adds nothing";
  t->cwind = 512;
  ASSERT_EQ(tcp_send(t, chain_of(std::string(8192, 'd'))), 8192);
  std::vector<int> cwinds;
  uint32_t acked = our_iss + 1;
  for (int i = 0; i < 5; i++) {
    acked += 512;
    in({.seq = peer_nxt, .ack = acked, .wnd = 2048});
    cwinds.push_back(t->cwind);
  }
  EXPECT_EQ(cwinds, (std::vector<int>{1024, 1536, 2048, 2048, 2048})) << "not past the peer's window";
  // Past ssthresh each acknowledgment adds mss * mss / cwind.
  t->ssthresh = 512;
  t->cwind = 512;
  in({.seq = peer_nxt, .ack = acked + 512, .wnd = 4096});
  EXPECT_EQ(t->cwind, 1024);
  in({.seq = peer_nxt, .ack = acked + 1024, .wnd = 4096});
  EXPECT_EQ(t->cwind, 1280);
  in({.seq = peer_nxt, .ack = acked + 1536, .wnd = 4096});
  EXPECT_EQ(t->cwind, 1280 + 512 * 512 / 1280);
}

TEST_F(TcpTest, established_timeout_shrinks_cwind_and_resends_from_snd_una) {
  tcb* t = drive_to(tcps_established, 8192);
  ASSERT_TRUE(t);
  t->cwind = 2048;
  captured.clear();
  ASSERT_EQ(tcp_send(t, chain_of(std::string(2048, 'z'))), 2048);
  ASSERT_EQ(captured.size(), 4u);
  EXPECT_EQ(t->snd_nxt.raw, our_iss + 1 + 2048);
  captured.clear();
  const uint32_t rto = tcp_rto_ms(t);
  EXPECT_EQ(ticks_to_next_segment(), ticks_for(rto));
  EXPECT_EQ(t->ssthresh, 1024);
  EXPECT_EQ(t->cwind, 512);
  EXPECT_EQ(t->backoff, 1);
  ASSERT_EQ(captured.size(), 1u) << "only one segment fits the new cwind";
  EXPECT_EQ(captured[0].h.seq.raw, our_iss + 1);
  EXPECT_EQ(captured[0].data.size(), 512u);
  EXPECT_EQ(t->resent, 512u);
  // The acknowledgment of that segment lets the next one go again.
  captured.clear();
  in({.seq = peer_nxt, .ack = our_iss + 513, .wnd = 8192});
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].h.seq.raw, our_iss + 513);
  EXPECT_EQ(t->resent, 1536u);
  EXPECT_EQ(t->cwind, 1024);
}

TEST_F(TcpTest, established_zero_window_probe_then_resend_when_open) {
  tcb* t = drive_to(tcps_established, 0);
  ASSERT_TRUE(t);
  captured.clear();
  ASSERT_EQ(tcp_send(t, chain_of("0123456789")), 10);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].data, "0");
  EXPECT_EQ(captured[0].h.seq.raw, our_iss + 1);
  // While the probe is out nothing more goes.
  captured.clear();
  ASSERT_EQ(tcp_send(t, chain_of("ab")), 2);
  EXPECT_TRUE(captured.empty());
  // The window opens without the probe being acknowledged: everything is
  // sent from snd_una, the probe byte again.
  in({.seq = peer_nxt, .ack = our_iss + 1, .wnd = 1000});
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.seq.raw, our_iss + 1);
  EXPECT_EQ(captured[0].data, "0123456789ab");
  EXPECT_TRUE(captured[0].h.flags & tcp_psh);
  EXPECT_EQ(t->resent, 1u);
}

TEST_F(TcpTest, established_small_send_waits_while_data_is_outstanding) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  captured.clear();
  ASSERT_EQ(tcp_send(t, chain_of(std::string(512, 'a'))), 512);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].data.size(), 512u);
  EXPECT_TRUE(captured[0].h.flags & tcp_psh);
  captured.clear();
  ASSERT_EQ(tcp_send(t, chain_of(std::string(100, 'b'))), 100);
  EXPECT_TRUE(captured.empty());
  EXPECT_EQ(t->snd_count, 612);
  in({.seq = peer_nxt, .ack = our_iss + 513});
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].data, std::string(100, 'b'));
  EXPECT_EQ(captured[0].h.seq.raw, our_iss + 513);
  EXPECT_EQ(captured[0].h.flags, tcp_ack | tcp_psh);
  // on_sent reports the room left once data is acknowledged.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, 's');
  EXPECT_EQ(events.back().a, 2048 - 100);
}

// A connection of commands and replies (an FTP control connection) sends a
// short reply at once, also while an earlier one is unacknowledged: held,
// it would wait for the peer's delayed acknowledgment. Within the windows
// only: what they do not admit still waits.
struct no_delay_case {
  const char* what;
  uint16_t cwind;
  std::vector<std::size_t> replies;  // short sends, one after another
  std::vector<std::size_t> sent;     // data sizes sent before any acknowledgment
};

TEST_F(TcpTest, established_no_delay_short_sends_with_data_outstanding) {
  const no_delay_case cases[] = {
      {"reply_after_a_reply", 4096, {52, 24}, {52, 24}},
      {"three_replies", 4096, {30, 30, 30}, {30, 30, 30}},
      {"congestion_window_admits_part", 100, {60, 60}, {60, 40}},
  };
  for (const no_delay_case& c : cases) {
    SCOPED_TRACE(c.what);
    tcb* t = drive_to(tcps_established);
    ASSERT_TRUE(t);
    tcp_set_no_delay(t);
    t->cwind = c.cwind;
    captured.clear();
    for (std::size_t n : c.replies) ASSERT_EQ(tcp_send(t, chain_of(std::string(n, 'r'))), static_cast<int32_t>(n));
    std::vector<std::size_t> sizes;
    for (const sent_segment& s : captured) sizes.push_back(s.data.size());
    EXPECT_EQ(sizes, c.sent);
    tcp_reset(t);
    tcp_delete(t);
    captured.clear();
    events.clear();
  }
}

TEST_F(TcpTest, established_full_segments_and_push_on_the_last) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  t->cwind = 4096;
  captured.clear();
  ASSERT_EQ(tcp_send(t, chain_of(std::string(1100, 'q'))), 1100);
  // The short tail waits while full segments are outstanding.
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].data.size(), 512u);
  EXPECT_EQ(captured[1].data.size(), 512u);
  EXPECT_EQ(captured[0].h.flags, tcp_ack);
  EXPECT_EQ(captured[1].h.flags, tcp_ack);
  EXPECT_EQ(captured[1].h.seq.raw, our_iss + 513);
  for (const sent_segment& s : captured) EXPECT_TRUE(s.checksum_ok);
  EXPECT_EQ(t->rtt_mark.raw, our_iss + 513) << "the first segment is timed";
  captured.clear();
  in({.seq = peer_nxt, .ack = our_iss + 1025});
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].data.size(), 76u);
  EXPECT_EQ(captured[0].h.flags, tcp_ack | tcp_psh);
  in({.seq = peer_nxt, .ack = our_iss + 1101});
  // A FIN alone is not pushed.
  captured.clear();
  ASSERT_EQ(tcp_close(t), 0);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.flags, tcp_ack | tcp_fin);
  EXPECT_TRUE(captured[0].data.empty());
  EXPECT_EQ(captured[0].h.seq.raw, our_iss + 1101);
  EXPECT_EQ(captured[0].length, 20);
}

// While data is outstanding, the bytes of the congestion window past the
// last full segment wait for an acknowledgment instead of going as a
// segment of a few bytes; the peer's window is used as offered.
struct full_segment_case {
  const char* what;  // the test's name
  uint16_t peer_window, cwind, queued;
  std::vector<std::size_t> first, after_ack;  // data sizes sent, then after the first is acknowledged
};

class FullSegmentTest : public TcpTest, public ::testing::WithParamInterface<full_segment_case> {};

TEST_P(FullSegmentTest, established_send_with_data_outstanding) {
  const full_segment_case& c = GetParam();
  tcb* t = drive_to(tcps_established, c.peer_window);
  ASSERT_TRUE(t);
  t->cwind = c.cwind;
  captured.clear();
  ASSERT_EQ(tcp_send(t, chain_of(std::string(c.queued, 'w'))), c.queued);
  std::vector<std::size_t> sizes;
  for (const sent_segment& s : captured) sizes.push_back(s.data.size());
  EXPECT_EQ(sizes, c.first) << c.what;
  captured.clear();
  in({.seq = peer_nxt, .ack = our_iss + 1 + static_cast<uint32_t>(c.first[0]), .wnd = c.peer_window});
  sizes.clear();
  for (const sent_segment& s : captured) sizes.push_back(s.data.size());
  EXPECT_EQ(sizes, c.after_ack) << c.what << ", after the first segment is acknowledged";
}

INSTANTIATE_TEST_SUITE_P(
    Tcp, FullSegmentTest,
    ::testing::Values(
        // The acknowledged SYN leaves cwind one byte past a segment.
        full_segment_case{"cwind_one_byte_past_a_segment", 4096, 513, 2048, {512}, {512, 512}},
        full_segment_case{"cwind_276_bytes_past_two_segments", 4096, 1300, 2048, {512, 512}, {512, 512}},
        full_segment_case{"cwind_of_exactly_three_segments", 4096, 1536, 2048, {512, 512, 512}, {512}},
        full_segment_case{"peer_window_188_bytes_past_a_segment", 700, 4096, 1024, {512, 188}, {}}),
    [](const ::testing::TestParamInfo<full_segment_case>& info) { return std::string(info.param.what); });

TEST_F(TcpTest, established_close_with_data_waiting_sends_data_then_fin) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  captured.clear();
  ASSERT_EQ(tcp_send(t, chain_of(std::string(512, 'a'))), 512);
  ASSERT_EQ(tcp_send(t, chain_of("rest")), 4);
  ASSERT_EQ(tcp_close(t), 0);
  EXPECT_EQ(t->snd_count, 517);
  EXPECT_EQ(t->snd_nxt.raw, our_iss + 1 + 512 + 1) << "the FIN is counted before it is sent";
  ASSERT_EQ(captured.size(), 1u);
  in({.seq = peer_nxt, .ack = our_iss + 513});
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[1].data, "rest");
  EXPECT_EQ(captured[1].h.flags, tcp_ack | tcp_psh | tcp_fin);
  in({.seq = peer_nxt, .ack = our_iss + 518});
  EXPECT_EQ(t->state, tcps_fin_wait_2);
  EXPECT_EQ(t->snd_count, 0);
  EXPECT_EQ(t->retry_timer.state, timer_stopped);
}

TEST_F(TcpTest, established_ack_beyond_snd_nxt_is_answered) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  captured.clear();
  in({.seq = peer_nxt, .ack = our_iss + 100, .wnd = 1});
  EXPECT_EQ(t->snd_una.raw, our_iss + 1);
  EXPECT_EQ(t->snd_wnd, 4096) << "the window of such a segment is not taken";
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.ack.raw, peer_nxt);
}

TEST_F(TcpTest, established_window_updates_only_from_newer_segments) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  in({.seq = peer_nxt, .ack = our_iss + 1, .data = "abc", .wnd = 3000});
  EXPECT_EQ(t->snd_wnd, 3000);
  EXPECT_EQ(t->snd_wl1.raw, peer_nxt);
  in({.seq = peer_nxt + 3, .ack = our_iss + 1, .wnd = 100});
  EXPECT_EQ(t->snd_wnd, 100) << "a later seq updates";
  ASSERT_EQ(tcp_send(t, chain_of("xy")), 2);
  in({.seq = peer_nxt + 3, .ack = our_iss + 3, .wnd = 50});
  EXPECT_EQ(t->snd_wnd, 50) << "the same seq with a later ack updates";
  in({.seq = peer_nxt + 3, .ack = our_iss + 1, .wnd = 7});
  EXPECT_EQ(t->snd_wnd, 50) << "the same seq with an older ack does not";
  EXPECT_EQ(take_all(t), "abc");
}

TEST_F(TcpTest, established_with_a_window_above_32767_reports_room_not_a_negative_number) {
  // tcp window accepts values up to 65535; the room the upcall sees is held
  // within its signed 16 bits, so users never see a full queue that is empty.
  tcp_layer.defaults.window = 40000;
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, 's');
  EXPECT_EQ(events.back().a, 32767);
  ASSERT_EQ(tcp_send(t, chain_of(std::string(100, 'r'))), 100);
  in({.seq = peer_nxt, .ack = our_iss + 101});
  EXPECT_EQ(events.back().kind, 's');
  EXPECT_EQ(events.back().a, 32767) << "39,900 bytes of room still show as the most the upcall can carry";
}

}  // namespace
}  // namespace tessary::test
