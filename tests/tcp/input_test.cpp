// TCP input: trimming to the receive window, held out-of-order segments,
// in-order delivery, and ICMP errors about our segments.
#include <gtest/gtest.h>

#include "tcp/ack_batch.h"
#include "tests/tcp/tcp_fixture.h"

namespace tessary::test {
namespace {

// One segment against a receive window. Data byte i of the segment is
// 'A' + i, so the first byte kept shows how much was cut from the front.
struct trim_case {
  const char* name;
  uint32_t rcv_nxt;
  // The window covers rcv_nxt up to, but not including, rcv_nxt + rcv_wnd: with 1000 and 100 the
  // last byte taken is 1099.
  uint16_t rcv_wnd;
  uint32_t seq;
  // Data bytes only. A SYN takes one sequence number before the data and a FIN one after it.
  uint16_t length;
  uint8_t flags;
  // True when tcp_trim_segment returns 0. The three out_ fields are compared only then, so refused
  // rows leave them zero.
  bool acceptable;
  uint32_t out_seq;
  uint16_t out_length;
  uint8_t out_flags;
  uint32_t dup;  // added to dup_rcvd, also for a segment refused whole
};

// In repeated_syn_and_part_of_data the SYN takes 995 and the data starts at 996; the SYN and four
// bytes are old, so dup is 5 and six bytes remain from 1000. In overlapping_right_edge_loses_fin
// the window ends at 1100: 20 of 50 bytes stay, 30 are counted as cut, and the FIN goes with them.
// A FIN is not counted in dup. In retransmitted_data_with_new_fin all ten bytes are old but the
// FIN falls on 1000, so an empty segment with FIN is left.
const trim_case trim_cases[] = {
    {"in_order", 1000, 100, 1000, 50, tcp_ack, true, 1000, 50, tcp_ack, 0},
    {"old_duplicate", 1000, 100, 900, 50, tcp_ack, false, 0, 0, 0, 50},
    {"overlapping_left_edge", 1000, 100, 980, 50, tcp_ack, true, 1000, 30, tcp_ack, 20},
    {"overlapping_right_edge_loses_fin", 1000, 100, 1080, 50, tcp_ack | tcp_fin, true, 1080, 20, tcp_ack, 30},
    {"covering_the_whole_window", 1000, 10, 990, 30, tcp_ack, true, 1000, 10, tcp_ack, 20},
    {"beyond_the_window", 1000, 100, 1100, 10, tcp_ack, false, 0, 0, 0, 10},
    {"last_byte_of_the_window", 1000, 100, 1099, 1, tcp_ack, true, 1099, 1, tcp_ack, 0},
    {"empty_at_the_right_edge", 1000, 100, 1100, 0, tcp_ack, false, 0, 0, 0, 0},
    {"empty_ack_in_window", 1000, 100, 1050, 0, tcp_ack, true, 1050, 0, tcp_ack, 0},
    {"zero_window_empty_at_rcv_nxt", 1000, 0, 1000, 0, tcp_ack, true, 1000, 0, tcp_ack, 0},
    {"zero_window_with_data", 1000, 0, 1000, 5, tcp_ack, false, 0, 0, 0, 5},
    {"zero_window_with_fin", 1000, 0, 1000, 0, tcp_ack | tcp_fin, false, 0, 0, 0, 0},
    {"zero_window_empty_elsewhere", 1000, 0, 999, 0, tcp_ack, false, 0, 0, 0, 0},
    {"repeated_syn_with_data", 1000, 100, 999, 10, tcp_syn, true, 1000, 10, 0, 1},
    {"repeated_syn_and_part_of_data", 1000, 100, 995, 10, tcp_syn, true, 1000, 6, 0, 5},
    {"retransmitted_data_with_new_fin", 1000, 100, 990, 10, tcp_ack | tcp_fin, true, 1000, 0, tcp_ack | tcp_fin, 10},
    {"duplicate_across_the_wrap", 0xFFFFFFF0, 100, 0xFFFFFFE0, 40, tcp_ack, true, 0xFFFFFFF0, 24, tcp_ack, 16},
    {"window_across_the_wrap", 0xFFFFFFC0, 64, 0xFFFFFFF0, 32, tcp_ack, true, 0xFFFFFFF0, 16, tcp_ack, 16},
    {"beyond_window_across_the_wrap", 0xFFFFFFC0, 64, 0x00000000, 8, tcp_ack, false, 0, 0, 0, 8},
    {"duplicate_across_the_top_bit", 0x80000008, 100, 0x7FFFFFF8, 20, tcp_ack, true, 0x80000008, 4, tcp_ack, 16},
    {"old_across_the_top_bit", 0x80000008, 100, 0x7FFFFFF0, 8, tcp_ack, false, 0, 0, 0, 8},
};

class TrimTest : public TcpTest, public ::testing::WithParamInterface<trim_case> {};

// Calls tcp_trim_segment directly on a new tcb whose receive fields are set by hand, so no
// handshake is involved and any window can be tried.
TEST_P(TrimTest, window_rules) {
  const trim_case& c = GetParam();
  tcb* t = tcb_create(pair_of());
  ASSERT_TRUE(t);
  t->rcv_nxt = tcp_seq{c.rcv_nxt};
  t->rcv_wnd = c.rcv_wnd;
  std::string bytes;
  for (uint16_t i = 0; i < c.length; i++) bytes.push_back(static_cast<char>('A' + i));
  tcp_segment seg{};
  seg.header = tcp_header{peer_port, our_port, tcp_seq{c.seq}, tcp_seq{0}, c.flags, 100, 0, 0};
  seg.data = c.length ? chain_of(bytes) : nullptr;
  seg.length = c.length;
  // Trims in place: the segment's sequence number, length, flags and data chain all change
  // together.
  int r = tcp_trim_segment(t, seg);
  EXPECT_EQ(r == 0, c.acceptable);
  // The tcb is new, so the counter holds this segment's share alone.
  EXPECT_EQ(t->dup_rcvd, c.dup);
  if (r == 0) {
    EXPECT_EQ(seg.header.seq.raw, c.out_seq);
    EXPECT_EQ(seg.length, c.out_length);
    // The chain itself must have been shortened, not just the length field.
    EXPECT_EQ(pktbuf_len(seg.data), c.out_length);
    EXPECT_EQ(seg.header.flags, c.out_flags);
    if (c.out_length) {
      // A SYN uses a sequence number but has no byte in the data, so it is taken off: 1000 - 995 -
      // 1 = 4, and the first byte kept is 'E'. The unsigned subtraction also holds across the
      // wrap.
      uint32_t cut_front = c.out_seq - c.seq - ((c.flags & tcp_syn) ? 1 : 0);
      EXPECT_EQ(seg.data->data[0], 'A' + cut_front);
    }
  } else {
    EXPECT_EQ(seg.data, nullptr) << "an unacceptable segment's data is freed";
  }
  pktbuf_free_chain(seg.data);
}

INSTANTIATE_TEST_SUITE_P(Tcp, TrimTest, ::testing::ValuesIn(trim_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpTest, established_data_is_queued_acknowledged_and_reported) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  // Drops what the handshake recorded, so the counts below concern this segment alone.
  captured.clear();
  events.clear();
  in({.flags = tcp_ack | tcp_psh, .seq = peer_nxt, .ack = our_iss + 1, .data = "hello"});
  EXPECT_EQ(t->rcv_count, 5);
  // Bytes waiting for the user take up window space until they are read.
  EXPECT_EQ(t->rcv_wnd, 2048 - 5);
  EXPECT_EQ(t->rcv_nxt.raw, peer_nxt + 5);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 'r');
  // The event carries the number of bytes waiting to be read, not the number that just arrived;
  // the empty segment below reports 5 again.
  EXPECT_EQ(events[0].a, 5);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.flags, tcp_ack);
  EXPECT_EQ(captured[0].h.ack.raw, peer_nxt + 5);
  EXPECT_EQ(captured[0].h.wnd, 2048 - 5);
  // An empty segment while data waits still tells the user.
  events.clear();
  in({.seq = peer_nxt + 5, .ack = our_iss + 1});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].a, 5);
  EXPECT_EQ(take_all(t), "hello");
}

TEST_F(TcpTest, established_retransmitted_data_is_trimmed_and_acknowledged) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  in({.seq = peer_nxt, .ack = our_iss + 1, .data = "abcdef"});
  captured.clear();
  events.clear();
  // Taken as a difference, so the check does not depend on what was counted earlier.
  uint32_t dup = t->dup_rcvd;
  in({.seq = peer_nxt, .ack = our_iss + 1, .data = "abcdef"});
  EXPECT_EQ(t->rcv_count, 6);
  EXPECT_EQ(t->dup_rcvd - dup, 6u);
  // A full duplicate is still answered, with the same acknowledgment number, so a peer whose
  // acknowledgment was lost can go on.
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.ack.raw, peer_nxt + 6);
  // Half old, half new: only the new half is kept.
  in({.seq = peer_nxt + 3, .ack = our_iss + 1, .data = "defghi"});
  EXPECT_EQ(take_all(t), "abcdefghi");
}

TEST_F(TcpTest, established_segment_past_gap_is_held_until_gap_fills) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  captured.clear();
  events.clear();
  std::string first(100, 'x'), later(50, 'y');
  // Bytes 0 to 99 are missing, so nothing may reach the user yet and rcv_count stays 0.
  in({.seq = peer_nxt + 100, .ack = our_iss + 1, .data = later});
  EXPECT_EQ(t->rcv_count, 0);
  ASSERT_TRUE(t->held_segments);
  EXPECT_EQ(t->held_segments->length, 50);
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.ack.raw, peer_nxt) << "the gap is acknowledged at once";
  captured.clear();
  in({.seq = peer_nxt, .ack = our_iss + 1, .data = first});
  EXPECT_EQ(t->held_segments, nullptr);
  // Filling the gap delivers both pieces in one step, 100 + 50 bytes, with a single acknowledgment
  // for them all.
  EXPECT_EQ(t->rcv_count, 150);
  EXPECT_EQ(t->rcv_nxt.raw, peer_nxt + 150);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, 'r');
  EXPECT_EQ(events.back().a, 150);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.ack.raw, peer_nxt + 150);
  EXPECT_EQ(take_all(t), first + later);
}

TEST_F(TcpTest, established_held_segments_keep_sequence_and_each_byte_once) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  // s1x covers the same range as s1 and also begins with '1'. The two differ from the second byte
  // on, which is why the loop below looks at data[1].
  const std::string s1(10, '1'), s2(10, '2'), s3(10, '3'), s1x = "1x1x1x1x1x";
  // The pieces arrive as 30, 10, 20, so the list must be put in order by sequence number, not by
  // arrival.
  in({.seq = peer_nxt + 30, .ack = our_iss + 1, .data = s3});
  in({.seq = peer_nxt + 10, .ack = our_iss + 1, .data = s1});
  in({.seq = peer_nxt + 20, .ack = our_iss + 1, .data = s2});
  in({.seq = peer_nxt + 10, .ack = our_iss + 1, .data = s1x});
  std::vector<std::pair<uint32_t, char>> order;
  for (const held_segment* h = t->held_segments; h; h = h->next)
    order.emplace_back(h->header.seq.raw - peer_nxt, static_cast<char>(h->data->data[1]));
  EXPECT_EQ(order, (std::vector<std::pair<uint32_t, char>>{{10, '1'}, {20, '2'}, {30, '3'}}))
      << "the later copy of bytes already held is not kept";
  // Filling the gap delivers one copy of every byte.
  in({.seq = peer_nxt, .ack = our_iss + 1, .data = std::string(10, '0')});
  EXPECT_EQ(take_all(t), std::string(10, '0') + s1 + s2 + s3);
  EXPECT_EQ(t->held_segments, nullptr);
}

TEST_F(TcpTest, established_held_fin_closes_once_reached) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  // The FIN is held along with its data. It must not act while bytes 0 to 3 are missing, or the
  // close would overtake them.
  in({.flags = tcp_ack | tcp_fin, .seq = peer_nxt + 4, .ack = our_iss + 1, .data = "tail"});
  EXPECT_EQ(t->state, tcps_established);
  in({.seq = peer_nxt, .ack = our_iss + 1, .data = "head"});
  EXPECT_EQ(t->state, tcps_close_wait);
  // Four bytes, four more and one number for the FIN make 9.
  EXPECT_EQ(t->rcv_nxt.raw, peer_nxt + 9);
  EXPECT_EQ(take_all(t), "headtail");
}

// In a batch of arrivals (one read of the line) in-order data is
// acknowledged at every second full segment and at the batch's end; what
// tells of a loss or a close (out of order, a filled gap, a FIN) at once;
// out of a batch every segment at once.
TEST_F(TcpTest, established_batch_acknowledges_every_second_full_segment_and_at_its_end) {
  struct piece {
    // Counted from peer_nxt, so the rows do not depend on the peer's initial number.
    uint32_t offset;
    uint16_t length;
    bool fin = false;
  };
  struct {
    const char* what;
    bool batch;
    std::vector<piece> pieces;
    // In three_full_segments the first segment waits, the second releases one acknowledgment for
    // both, and the third waits until the batch ends, giving {0, 1, 0} and one more at the end.
    std::vector<std::size_t> acks;  // segments sent after each piece
    std::size_t at_end;             // segments sent when the batch ends
    // A FIN counts as well: 100 bytes and a FIN give 101.
    uint32_t last_ack;              // the last acknowledgment, from peer_nxt
  } cases[] = {
      {"two_full_segments", true, {{0, 512}, {512, 512}}, {0, 1}, 0, 1024},
      {"three_full_segments", true, {{0, 512}, {512, 512}, {1024, 512}}, {0, 1, 0}, 1, 1536},
      {"one_short_segment", true, {{0, 100}}, {0}, 1, 100},
      {"out_of_order_then_the_gap", true, {{512, 512}, {0, 512}}, {1, 1}, 0, 1024},
      {"a_fin", true, {{0, 100, true}}, {1}, 0, 101},
      {"out_of_a_batch", false, {{0, 512}, {512, 512}, {1024, 100}}, {1, 1, 1}, 0, 1124},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcb* t = drive_to(tcps_established);
    ASSERT_TRUE(t);
    // The rows call 512 bytes a full segment, which is true only with this mss.
    ASSERT_EQ(t->mss, 512);
    captured.clear();
    if (c.batch) tcp_ack_batch_begin();
    std::vector<std::size_t> acks;
    for (const piece& p : c.pieces) {
      std::size_t before = captured.size();
      in({.flags = static_cast<uint8_t>(tcp_ack | (p.fin ? tcp_fin : 0)), .seq = peer_nxt + p.offset,
          .ack = our_iss + 1, .data = std::string(p.length, 'd')});
      acks.push_back(captured.size() - before);
    }
    EXPECT_EQ(acks, c.acks);
    std::size_t before = captured.size();
    // The result tells whether ending the batch sent anything. It is also called when no batch was
    // begun, and then must send nothing and return false.
    EXPECT_EQ(tcp_ack_batch_end(), c.at_end != 0);
    EXPECT_EQ(captured.size() - before, c.at_end);
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(captured.back().h.ack.raw - peer_nxt, c.last_ack);
    // No acknowledgment may stay held once the batch is over.
    EXPECT_FALSE(t->flags & ack_held);
    // Takes the connection down and clears the records, so the next row starts on a new one.
    tcp_reset(t);
    tcp_delete(t);
    captured.clear();
    events.clear();
  }
}

TEST_F(TcpTest, established_data_past_window_is_cut) {
  tcb* t = open_active(16);
  ASSERT_TRUE(t);
  in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = our_iss + 1});
  peer_nxt = peer_iss + 1;
  uint32_t dup = t->dup_rcvd;
  captured.clear();
  // Nineteen bytes meet a window of 16: three are cut and counted, and the FIN behind them is
  // dropped too.
  in({.flags = tcp_ack | tcp_fin, .seq = peer_nxt, .ack = our_iss + 1, .data = "0123456789abcdefXYZ"});
  EXPECT_EQ(t->rcv_count, 16);
  EXPECT_EQ(t->rcv_wnd, 0);
  EXPECT_EQ(t->dup_rcvd - dup, 3u);
  EXPECT_EQ(t->state, tcps_established) << "the FIN lay beyond the window";
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.wnd, 0);
  // With the window closed, more data is refused and acknowledged.
  captured.clear();
  // This starts exactly at rcv_nxt, yet a closed window takes no data. The answer repeats the
  // number and the window so the peer knows where things stand.
  in({.seq = peer_nxt + 16, .ack = our_iss + 1, .data = "XYZ"});
  EXPECT_EQ(t->rcv_count, 16);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.ack.raw, peer_nxt + 16);
  // Reading opens the window and says so at once.
  captured.clear();
  // Taking all 16 bytes frees the whole window, and the peer is told without having to ask.
  EXPECT_EQ(take_all(t), "0123456789abcdef");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].h.wnd, 16);
}

TEST_F(TcpTest, established_sequence_wrap_is_judged_like_any_other) {
  // The peer's data crosses 2^32 in the first round and 2^31 in the second, where a signed or
  // unsigned comparison of raw values would go wrong.
  for (uint32_t start : {0xFFFFFFF8u, 0x7FFFFFF8u}) {
    peer_iss = start;
    // Sets up our initial number as 0xFFFFFFFE, so the SYN takes that one and our first data byte
    // gets 0xFFFFFFFF.
    next_iss(0xFFFFFFFE, pair_of());
    tcb* t = drive_to(tcps_established);
    ASSERT_TRUE(t);
    EXPECT_EQ(our_iss, 0xFFFFFFFEu);
    in({.seq = peer_nxt + 10, .ack = our_iss + 1, .data = "later"});
    in({.seq = peer_nxt, .ack = our_iss + 1, .data = "0123456789"});
    // Bytes 5 to 12 have all been received by now, so none of this may be delivered again.
    in({.seq = peer_nxt + 5, .ack = our_iss + 1, .data = "56789lat"});
    EXPECT_EQ(take_all(t), "0123456789later");
    // One number for the SYN and fifteen data bytes make 16.
    EXPECT_EQ(t->rcv_nxt.raw, start + 16);
    // Our side wraps too: data sent from 0xFFFFFFFF on is acknowledged past 0.
    captured.clear();
    ASSERT_EQ(tcp_send(t, chain_of("abcd")), 4);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].h.seq.raw, 0xFFFFFFFFu);
    // The four bytes take 0xFFFFFFFF, 0, 1 and 2, so acknowledging all of them means 3.
    in({.seq = t->rcv_nxt.raw, .ack = 3, .wnd = 4096});
    EXPECT_EQ(t->snd_una.raw, 3u);
    EXPECT_EQ(t->snd_count, 0);
    // With nothing left unacknowledged the retransmission timer has to stop.
    EXPECT_FALSE(t->rto.running);
    tcp_reset(t);
    tcp_delete(t);
  }
}

// ICMP errors about segments we sent: the quoted header begins with our
// port, the peer's port and the sequence number.
void icmp_about(uint8_t type, uint8_t code, uint32_t seq) {
  // Two ports of two octets and a sequence number of four fill these eight octets exactly.
  uint8_t quoted[8];
  store_be16(quoted, our_port);
  store_be16(quoted + 2, peer_port);
  store_be32(quoted + 4, seq);
  pktbuf* bp = pktbuf_from_data(quoted, 8);
  tcp_icmp_error(our_addr, peer_addr, type, code, bp);
  // tcp_icmp_error leaves the quote with its caller, so it is freed here.
  pktbuf_free_chain(bp);
}

TEST_F(TcpTest, syn_sent_unreachable_closes_with_icmp) {
  tcb* t = open_active();
  // Type 3 is destination unreachable. Our SYN is the only thing sent so far, and our_iss is its
  // number, so the error matches this attempt and ends it.
  icmp_about(3, 1, our_iss);
  EXPECT_EQ(t->state, tcps_closed);
  EXPECT_EQ(t->close_reason, close_icmp);
  EXPECT_EQ(t->icmp_type, 3);
  EXPECT_EQ(t->icmp_code, 1);
  EXPECT_FALSE(t->rto.running);
}

TEST_F(TcpTest, icmp_errors_by_state_and_type) {
  struct {
    tcp_state state;
    uint8_t type, code;
    // Signed so that -1 can name the number just before snd_una; the cast below makes the addition
    // wrap modulo 2^32.
    int32_t seq_off;  // from snd_una
    tcp_state to;
    // An established connection records the error but stays open, while one still being set up is
    // closed by it. An error that is ignored leaves icmp_type at 0.
    bool stored;
  } cases[] = {
      {tcps_syn_received, 11, 0, 0, tcps_closed, true},
      {tcps_established, 3, 3, 0, tcps_established, true},
      {tcps_established, 11, 1, 0, tcps_established, true},
      {tcps_syn_sent, 3, 1, 5, tcps_syn_sent, false},   // not a number we sent
      {tcps_syn_sent, 3, 1, -1, tcps_syn_sent, false},
      {tcps_syn_sent, 5, 0, 0, tcps_syn_sent, false},   // a redirect changes nothing
  };
  for (auto& c : cases) {
    tcb* t = drive_to(c.state);
    ASSERT_TRUE(t);
    icmp_about(c.type, c.code, t->snd_una.raw + static_cast<uint32_t>(c.seq_off));
    EXPECT_EQ(t->state, c.to) << tcp_state_name(c.state) << " type " << int{c.type};
    EXPECT_EQ(t->icmp_type, c.stored ? c.type : 0);
    tcp_delete(t);
  }
}

TEST_F(TcpTest, established_source_quench_halves_cwind_down_to_mss) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  // Four times the mss of 512, so the first quench gives 1024 and the second 512. The third would
  // give 256, but the window never falls below one mss.
  t->cwind = 2048;
  icmp_about(4, 0, t->snd_una.raw);
  EXPECT_EQ(t->cwind, 1024);
  icmp_about(4, 0, t->snd_una.raw);
  icmp_about(4, 0, t->snd_una.raw);
  EXPECT_EQ(t->cwind, 512);
  // A quench about a connection we do not have is ignored.
  uint8_t quoted[8] = {0, 9, 0, 9, 0, 0, 0, 0};
  pktbuf* bp = pktbuf_from_data(quoted, 8);
  tcp_icmp_error(our_addr, peer_addr, 4, 0, bp);
  pktbuf_free_chain(bp);
  // A quote too short to hold the sequence number is ignored.
  bp = pktbuf_from_data(quoted, 6);
  tcp_icmp_error(our_addr, peer_addr, 3, 0, bp);
  pktbuf_free_chain(bp);
  EXPECT_EQ(t->state, tcps_established);
}

}  // namespace
}  // namespace tessary::test
