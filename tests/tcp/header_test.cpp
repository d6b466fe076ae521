// The TCP header on the wire, its options, and the modulo-2^32 sequence
// comparisons.
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "tests/tcp/tcp_fixture.h"

namespace tessary::test {
namespace {

// Flattens a chain by following next and taking cnt bytes from each buffer, so a test compares
// content however the bytes are split between buffers. A null chain gives an empty vector.
std::vector<uint8_t> bytes_of(const pktbuf* bp) {
  std::vector<uint8_t> v;
  for (; bp; bp = bp->next) v.insert(v.end(), bp->data, bp->data + bp->cnt);
  return v;
}

class TcpHeaderTest : public ArenaTest {};

// Builds a segment with no data, compares it octet by octet with a hand-written header, then
// parses the same buffers and expects the starting values again.
TEST_F(TcpHeaderTest, put_builds_golden_bytes_and_get_reads_them_back) {
  tcp_header h{0x0417, 0x0017, {0x01020304}, {0xA0B0C0D0}, tcp_syn | tcp_ack, 0x0800, 0, 512};
  // The length in the pseudo header is part of the checksum, so it must equal header plus data: 20
  // fixed bytes and the 4-byte MSS option make 24.
  pseudo_header ph{our_addr, peer_addr, ip_proto_tcp, 24};
  pktbuf* seg = tcp_header_put(h, nullptr, ph);
  ASSERT_TRUE(seg);
  // Octet 12 is 0x60: six 32-bit words, or 24 bytes. 0x12 is SYN with ACK, and the last four
  // octets are the MSS option, kind 2, length 4, value 0x0200 = 512.
  std::vector<uint8_t> want = {0x04, 0x17, 0x00, 0x17, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0,
                               0x60, 0x12, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x04, 0x02, 0x00};
  std::vector<uint8_t> got = bytes_of(seg);
  // Stops the test on a wrong size, because octets 16 and 17 are indexed below.
  ASSERT_EQ(got.size(), want.size());
  // The checksum is checked by verifying it, then left out of the comparison.
  EXPECT_EQ(ip_checksum(&ph, seg, 24), 0);
  // Octets 16 and 17 hold the checksum, which is zero in the expected bytes.
  got[16] = got[17] = 0;
  EXPECT_EQ(got, want);
  tcp_header back{};
  pktbuf* bp = seg;
  EXPECT_EQ(tcp_header_get(back, &bp), 24);
  EXPECT_EQ(back.source_port, h.source_port);
  EXPECT_EQ(back.dest_port, h.dest_port);
  EXPECT_EQ(back.seq.raw, h.seq.raw);
  EXPECT_EQ(back.ack.raw, h.ack.raw);
  EXPECT_EQ(back.flags, h.flags);
  EXPECT_EQ(back.wnd, h.wnd);
  EXPECT_EQ(back.mss, 512);
  // The header was the whole segment, so parsing moves the caller's pointer past it to null, and
  // this test has no chain left to free.
  EXPECT_EQ(bp, nullptr);
}

// Puts a header in front of existing data and shows that the checksum depends on the data as well
// as on the header.
TEST_F(TcpHeaderTest, put_in_front_of_data_covers_data_in_checksum) {
  tcp_header h{1, 2, {3}, {4}, tcp_ack | tcp_psh, 5, 0, 0};
  pktbuf* data = pktbuf_from_data("hello", 5);
  pseudo_header ph{our_addr, peer_addr, ip_proto_tcp, 25};
  pktbuf* seg = tcp_header_put(h, data, ph);
  ASSERT_TRUE(seg);
  std::vector<uint8_t> got = bytes_of(seg);
  ASSERT_EQ(got.size(), 25u);
  // With mss 0 and no option flags there are no options: 0x50 means five words, the bare 20 bytes,
  // so the data starts at octet 20.
  EXPECT_EQ(got[12], 0x50);
  EXPECT_EQ(std::string(got.begin() + 20, got.end()), "hello");
  EXPECT_EQ(ip_checksum(&ph, seg, 25), 0);
  // The data sits in the buffer after the header's, so seg->next starts with 'h'. Flipping one bit
  // always changes a one's complement sum, so verification has to fail.
  seg->next->data[0] ^= 0x01;  // a changed data byte breaks it
  EXPECT_NE(ip_checksum(&ph, seg, 25), 0);
  pktbuf_free_chain(seg);
}

// Headers with options: what mss, SACK and timestamps come out, the
// length returned, and that the data after the header is untouched. An
// option whose length does not fit its kind is ignored, never read past.
struct option_case {
  const char* name;
  // Raw option octets as they follow the fixed header. The test pads them with zeros to a multiple
  // of four, so a row need not do so itself.
  std::vector<uint8_t> options;
  // Counts the padding too: ten option octets are padded to twelve and give 32.
  int result;  // header length
  // Zero when no usable MSS option was found; finding one sets no bit in flags.
  uint16_t mss;
  uint8_t flags = 0;  // tcp_opt_* found
  uint32_t ts_val = 0, ts_ecr = 0;
  // Blocks in the order they stand in the option. They set no bit in flags either, so sack_count
  // alone tells of them.
  std::vector<sack_block> sacks = {};
};

// Four bytes of a 32-bit number, big-endian.
#define BE32(x) uint8_t((x) >> 24), uint8_t((x) >> 16), uint8_t((x) >> 8), uint8_t(x)

// Several rows put a valid MSS option after a bad one to show whether the walk went on. A wrong
// length that still fits is stepped over: {2, 6, ...} skips six octets and then finds 99. A length
// below two ends the walk: in {8, 1, 2, 4, 1, 0} the MSS of 256 must not appear. Five SACK blocks
// need 42 octets, more than the 40 a header can hold, so that list yields nothing.
const option_case option_cases[] = {
    {"mss_alone", {2, 4, 0x05, 0xB4}, 24, 1460},
    {"nop_nop_mss", {1, 1, 2, 4, 0x02, 0x18, 0, 0, 0, 0, 0, 0}, 32, 536},
    {"window_scale_and_timestamp",
     {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 1},
     40,
     1460,
     tcp_opt_timestamp,
     0x01020304,
     0},
    {"end_of_list_stops_the_walk", {0, 2, 4, 1, 0}, 28, 0},
    {"mss_of_wrong_length_is_skipped", {2, 6, 1, 2, 3, 4, 2, 4, 0, 99}, 32, 99},
    {"length_octet_below_two", {8, 1, 2, 4, 1, 0}, 28, 0},
    {"length_past_the_header", {8, 10, 1, 2}, 24, 0},
    {"kind_without_length", {1, 1, 1, 8}, 24, 0},
    {"sack_permitted", {2, 4, 0x02, 0x00, 4, 2}, 28, 512, tcp_opt_sack_permitted},
    {"sack_permitted_of_wrong_length_is_skipped", {4, 3, 1, 2, 4, 0x01, 0x00}, 28, 256},
    {"timestamp", {1, 1, 8, 10, BE32(5), BE32(0xFFFFFFF7)}, 32, 0, tcp_opt_timestamp, 5, 0xFFFFFFF7},
    {"timestamp_of_wrong_length", {8, 8, 1, 2, 3, 4, 5, 6}, 28, 0},
    {"timestamp_running_past_the_header", {1, 1, 8, 10, 1, 2, 3, 4}, 28, 0},
    {"sack_one_block", {1, 1, 5, 10, BE32(10), BE32(20)}, 32, 0, 0, 0, 0, {{{10}, {20}}}},
    {"sack_four_blocks",
     {1, 1, 5, 34, BE32(1), BE32(2), BE32(3), BE32(4), BE32(5), BE32(6), BE32(0xFFFFFFF0), BE32(8)},
     56,
     0,
     0,
     0,
     0,
     {{{1}, {2}}, {{3}, {4}}, {{5}, {6}}, {{0xFFFFFFF0}, {8}}}},
    {"sack_list_running_past_the_header", {1, 1, 5, 18, BE32(10), BE32(20)}, 32, 0},
    {"sack_of_five_blocks", {5, 42, BE32(1), BE32(2), BE32(3), BE32(4), BE32(5), BE32(6), BE32(7), BE32(8),
                             BE32(9), 0, 0},
     60, 0},
    {"sack_not_whole_blocks", {5, 6, 1, 2, 3, 4}, 28, 0},
    {"sack_without_blocks", {5, 2, 1, 1}, 24, 0},
    {"timestamp_and_three_blocks",
     {1, 1, 8, 10, BE32(77), BE32(66), 1, 1, 5, 26, BE32(100), BE32(200), BE32(300), BE32(400), BE32(50),
      BE32(60)},
     60,
     0,
     tcp_opt_timestamp,
     77,
     66,
     {{{100}, {200}}, {{300}, {400}}, {{50}, {60}}}},
};

// Each row of option_cases runs as a separate test on this fixture.
class TcpOptionTest : public ArenaTest, public ::testing::WithParamInterface<option_case> {};

// Assembles the segment by hand instead of with tcp_header_put, so malformed options can reach the
// parser. Options and data go into one pktbuf_from_data call, and the parser has to find the
// border between them.
TEST_P(TcpOptionTest, parsed_with_data_intact) {
  const option_case& c = GetParam();
  // Ports 1 and 2, sequence number 9, acknowledgment 8, window 100. Octet 12 is filled in below;
  // the checksum stays zero, and parsing is expected to succeed all the same.
  std::vector<uint8_t> raw = {0, 1, 0, 2, 0, 0, 0, 9, 0, 0, 0, 8, 0, tcp_ack, 0, 100, 0, 0, 0, 0};
  std::vector<uint8_t> opts = c.options;
  while (opts.size() % 4) opts.push_back(0);
  // The header length goes into the high four bits in 32-bit words: 12 option octets give 32 / 4 =
  // 8, stored as 0x80. Forty option octets give 15, the largest value that fits, so a row must not
  // have more.
  raw[12] = static_cast<uint8_t>(((20 + opts.size()) / 4) << 4);
  raw.insert(raw.end(), opts.begin(), opts.end());
  raw.insert(raw.end(), {'d', 'a', 't', 'a'});
  pktbuf* bp = pktbuf_from_data(raw.data(), static_cast<uint16_t>(raw.size()));
  tcp_header h{};
  int n = tcp_header_get(h, &bp);
  EXPECT_EQ(n, c.result);
  EXPECT_EQ(h.mss, c.mss);
  EXPECT_EQ(h.options, c.flags);
  EXPECT_EQ(h.ts_val, c.ts_val);
  EXPECT_EQ(h.ts_ecr, c.ts_ecr);
  // Stops here on a wrong count, so the loop below compares only blocks that both sides have.
  ASSERT_EQ(h.sack_count, c.sacks.size());
  for (std::size_t i = 0; i < c.sacks.size(); i++) {
    EXPECT_EQ(h.sacks[i].left.raw, c.sacks[i].left.raw) << i;
    EXPECT_EQ(h.sacks[i].right.raw, c.sacks[i].right.raw) << i;
  }
  EXPECT_EQ(h.seq.raw, 9u);
  EXPECT_EQ(h.ack.raw, 8u);
  EXPECT_EQ(h.wnd, 100);
  // After parsing, bp must stand at the first data byte. Reading exactly "data" shows that neither
  // padding nor a bad option length moved the border.
  std::vector<uint8_t> rest = bytes_of(bp);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "data");
  pktbuf_free_chain(bp);
}

// The row's name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Tcp, TcpOptionTest, ::testing::ValuesIn(option_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What this host sends comes back the same through the parser, the
// header as long as its options ask, and never more than 60 bytes: the
// SACK blocks are cut to what fits beside the other options.
TEST_F(TcpHeaderTest, options_put_then_get) {
  struct {
    const char* what;
    uint16_t mss;
    uint8_t flags;
    int blocks;
    // An MSS takes 4 bytes, timestamps 12 with padding, and SACK blocks 4 plus 8 each.
    // SACK-permitted adds 4 alone but nothing beside timestamps, hence 36 in both rows. Timestamps
    // and three blocks fill 20 + 12 + 28 = 60; with an MSS as well a third block would make 64, so
    // two remain and the length is 56.
    int hlen, blocks_back;
  } cases[] = {
      {"syn_offering_both", 512, tcp_opt_sack_permitted | tcp_opt_timestamp, 0, 36, 0},
      {"syn_with_sack_only", 512, tcp_opt_sack_permitted, 0, 28, 0},
      {"syn_with_timestamps_only", 966, tcp_opt_timestamp, 0, 36, 0},
      {"timestamps", 0, tcp_opt_timestamp, 0, 32, 0},
      {"timestamps_and_one_block", 0, tcp_opt_timestamp, 1, 44, 1},
      {"timestamps_and_four_blocks_keep_three", 0, tcp_opt_timestamp, 4, 60, 3},
      {"four_blocks", 0, 0, 4, 56, 4},
      {"mss_timestamps_and_blocks_keep_two", 512, tcp_opt_timestamp, 4, 56, 2},
  };
  for (auto& c : cases) {
    tcp_header h{1, 2, {3}, {4}, tcp_ack, 5, 0, c.mss};
    h.options = c.flags;
    h.ts_val = 0x11223344;
    h.ts_ecr = 0x55667788;
    h.sack_count = static_cast<uint8_t>(c.blocks);
    // Each block has its own range, 1000 to 1500, 2000 to 2500 and so on, so the check below also
    // shows that the first blocks are the ones kept.
    for (int i = 0; i < c.blocks; i++) h.sacks[i] = sack_block{tcp_seq{1000u * (i + 1)}, tcp_seq{1000u * (i + 1) + 500}};
    // The length has to be known before the header is built, because the pseudo header carries it.
    ASSERT_EQ(tcp_header_length(h), c.hlen) << c.what;
    pseudo_header ph{our_addr, peer_addr, ip_proto_tcp, static_cast<uint16_t>(c.hlen)};
    pktbuf* seg = tcp_header_put(h, nullptr, ph);
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(ip_checksum(&ph, seg, static_cast<uint16_t>(c.hlen)), 0) << c.what;
    pktbuf* bp = seg;
    tcp_header back{};
    EXPECT_EQ(tcp_header_get(back, &bp), c.hlen) << c.what;
    EXPECT_EQ(back.mss, c.mss) << c.what;
    EXPECT_EQ(back.options, c.flags) << c.what;
    // The timestamp values are set in every case but travel only when the flag asks for them, so
    // only then can they come back.
    if (c.flags & tcp_opt_timestamp) {
      EXPECT_EQ(back.ts_val, 0x11223344u) << c.what;
      EXPECT_EQ(back.ts_ecr, 0x55667788u) << c.what;
    }
    ASSERT_EQ(back.sack_count, c.blocks_back) << c.what;
    for (int i = 0; i < c.blocks_back; i++) {
      EXPECT_EQ(back.sacks[i].left.raw, 1000u * (i + 1)) << c.what;
      EXPECT_EQ(back.sacks[i].right.raw, 1000u * (i + 1) + 500) << c.what;
    }
    pktbuf_free_chain(bp);
  }
}

// A header that is cut short, or that announces fewer than 20 bytes or more than are present,
// gives -1 instead of a length.
TEST_F(TcpHeaderTest, get_refuses_short_and_malformed_headers) {
  struct {
    std::vector<uint8_t> raw;
  } cases[] = {
      {{}},
      {{0, 1, 0, 2, 0, 0, 0, 9, 0, 0, 0, 8}},                                   // ends before the length octet
      {{0, 1, 0, 2, 0, 0, 0, 9, 0, 0, 0, 8, 0x50, 0x10, 0, 100}},               // 20 announced, ends at the window
      {{0, 1, 0, 2, 0, 0, 0, 9, 0, 0, 0, 8, 0x40, 0, 0, 0, 0, 0, 0, 0}},          // 16 bytes announced
      {{0, 1, 0, 2, 0, 0, 0, 9, 0, 0, 0, 8, 0x70, 0, 0, 0, 0, 0, 0, 0, 1, 1}},    // options cut short
      {{0, 1, 0, 2, 0, 0, 0, 9, 0, 0, 0, 8, 0xF0, 0, 0, 0, 0, 0, 0, 0}},          // 60 bytes announced
  };
  for (auto& c : cases) {
    // The empty row is passed as a null chain, not as a buffer of length zero.
    pktbuf* bp = c.raw.empty() ? nullptr : pktbuf_from_data(c.raw.data(), static_cast<uint16_t>(c.raw.size()));
    tcp_header h{};
    EXPECT_EQ(tcp_header_get(h, &bp), -1) << c.raw.size() << " bytes";
    pktbuf_free_chain(bp);
  }
}

// Sequence numbers have no integer order: a plain comparison of two of
// them, or their use as an integer, does not compile.
template <typename A, typename B>
concept any_plain_order = requires(A a, B b) { a < b; } || requires(A a, B b) { a <= b; } ||
                          requires(A a, B b) { a > b; } || requires(A a, B b) { a >= b; } ||
                          requires(A a, B b) { a <=> b; };
static_assert(any_plain_order<uint32_t, uint32_t>);  // the check itself sees integer order
static_assert(!any_plain_order<tcp_seq, tcp_seq>);
// Comparing with a plain integer must fail too, or a raw number could slip in on one side.
static_assert(!any_plain_order<tcp_seq, uint32_t>);
static_assert(!std::is_convertible_v<tcp_seq, uint32_t>);
// Only implicit conversion is ruled out; naming the type, as in tcp_seq{5}, still works.
static_assert(!std::is_convertible_v<uint32_t, tcp_seq>);

// Sequence comparisons: the result depends only on the distance, wherever
// the numbers lie, up to 2^31 either way.
class TcpSeq : public ArenaTest {};

// The expected diff is x - y modulo 2^32 read as a signed number: 0xFFFFFF00 - 0x100 = 0xFFFFFE00,
// which is -0x200, so x comes before y although its raw value is larger.
TEST_F(TcpSeq, comparisons_across_the_top_bit_and_the_wrap) {
  struct {
    uint32_t x, y;
    int32_t diff;
    // At a distance of exactly 2^31 the signed difference is the most negative value, so x counts
    // as before y.
    bool before, after;
  } cases[] = {
      {1, 2, -1, true, false},
      {2, 1, 1, false, true},
      {5, 5, 0, false, false},
      {0x7FFFFFFF, 0x80000000, -1, true, false},
      {0x80000000, 0x7FFFFFFF, 1, false, true},
      {0xFFFFFFFF, 0, -1, true, false},
      {0, 0xFFFFFFFF, 1, false, true},
      {0xFFFFFF00, 0x00000100, -0x200, true, false},
      {0x00000100, 0xFFFFFF00, 0x200, false, true},
      {0, 0x7FFFFFFF, -0x7FFFFFFF, true, false},
      {0x7FFFFFFF, 0, 0x7FFFFFFF, false, true},
      {0xFFFFFFFF, 0x7FFFFFFF, -0x7FFFFFFF - 1, true, false},  // exactly 2^31 apart
      {0x80000001, 0, -0x7FFFFFFF, true, false},
      {0xFFFFFFFE, 0x00000001, -3, true, false},
  };
  for (auto& c : cases) {
    const tcp_seq x{c.x}, y{c.y};
    EXPECT_EQ(seq_diff(x, y), c.diff) << std::hex << c.x << " " << c.y;
    EXPECT_EQ(seq_before(x, y), c.before) << std::hex << c.x << " " << c.y;
    EXPECT_EQ(seq_after(x, y), c.after) << std::hex << c.x << " " << c.y;
    // The inclusive forms are the exact opposites of the strict ones, so they need no columns of
    // their own.
    EXPECT_EQ(seq_after_eq(x, y), !c.before) << std::hex << c.x << " " << c.y;
    EXPECT_EQ(seq_before_eq(x, y), !c.after) << std::hex << c.x << " " << c.y;
    EXPECT_EQ(x == y, !c.before && !c.after) << std::hex << c.x << " " << c.y;
    // Moving y by the difference lands on x, across the wrap too.
    EXPECT_EQ((y + static_cast<uint32_t>(c.diff)).raw, c.x) << std::hex << c.x << " " << c.y;
    EXPECT_EQ((x - static_cast<uint32_t>(c.diff)).raw, c.y) << std::hex << c.x << " " << c.y;
    // Subtracting two sequence numbers gives the unsigned distance, where seq_diff gives the
    // signed one.
    EXPECT_EQ(x - y, static_cast<uint32_t>(c.diff)) << std::hex << c.x << " " << c.y;
  }
  struct {
    // Both ends belong to the range, and it may wrap. From 0xFFFFFFF0 to 0x10 is a distance of
    // 0x20: 0x10 lies at 0x20 and is inside, 0x11 lies at 0x21 and is outside.
    uint32_t x, low, high;
    bool in;
  } ranges[] = {
      {5, 5, 5, true},         {4, 5, 5, false},         {6, 5, 5, false},
      {0, 0xFFFFFFF0, 0x10, true},  {0xFFFFFFF0, 0xFFFFFFF0, 0x10, true}, {0x10, 0xFFFFFFF0, 0x10, true},
      {0x11, 0xFFFFFFF0, 0x10, false}, {0xFFFFFFEF, 0xFFFFFFF0, 0x10, false},
      {0x80000000, 0x7FFFFFF0, 0x80000010, true}, {0x7FFFFFEF, 0x7FFFFFF0, 0x80000010, false},
  };
  for (auto& r : ranges)
    EXPECT_EQ(seq_in_range(tcp_seq{r.x}, tcp_seq{r.low}, tcp_seq{r.high}), r.in)
        << std::hex << r.x << " in " << r.low << ".." << r.high;
}

// Counting forward past 2^32 wraps to the bottom; stepping one at a time
// does the same as adding.
TEST_F(TcpSeq, counting_past_the_top_wraps) {
  tcp_seq s{0xFFFFFFFE};
  // The postfix form returns the value from before the step; the prefix form below returns the new
  // one.
  const tcp_seq was = s++;
  EXPECT_EQ(was.raw, 0xFFFFFFFEu);
  EXPECT_EQ(s.raw, 0xFFFFFFFFu);
  EXPECT_EQ((++s).raw, 0u);
  s += 0x10;
  EXPECT_EQ(s.raw, 0x10u);
  // 0x10 less 0x11 wraps back below zero to 0xFFFFFFFF.
  s -= 0x11;
  EXPECT_EQ(s.raw, 0xFFFFFFFFu);
  // s + 2 is 1 here, a smaller raw number that still counts as later.
  EXPECT_TRUE(seq_after(s + 2, s));
  EXPECT_EQ((s + 2) - s, 2u);
}

}  // namespace
}  // namespace tessary::test
