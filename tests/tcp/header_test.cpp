// The TCP header on the wire, its options, and the modulo-2^32 sequence
// comparisons.
#include <gtest/gtest.h>

#include <vector>

#include "tests/tcp/tcp_fixture.h"

namespace tessary::test {
namespace {

std::vector<uint8_t> bytes_of(const pktbuf* bp) {
  std::vector<uint8_t> v;
  for (; bp; bp = bp->next) v.insert(v.end(), bp->data, bp->data + bp->cnt);
  return v;
}

class TcpHeaderTest : public ArenaTest {};

TEST_F(TcpHeaderTest, put_builds_golden_bytes_and_get_reads_them_back) {
  tcp_header h{0x0417, 0x0017, 0x01020304, 0xA0B0C0D0, tcp_syn | tcp_ack, 0x0800, 0, 512};
  pseudo_header ph{our_addr, peer_addr, ip_proto_tcp, 24};
  pktbuf* seg = tcp_header_put(h, nullptr, ph);
  ASSERT_TRUE(seg);
  std::vector<uint8_t> want = {0x04, 0x17, 0x00, 0x17, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0,
                               0x60, 0x12, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x04, 0x02, 0x00};
  std::vector<uint8_t> got = bytes_of(seg);
  ASSERT_EQ(got.size(), want.size());
  // The checksum is checked by verifying it, then left out of the comparison.
  EXPECT_EQ(ip_checksum(&ph, seg, 24), 0);
  got[16] = got[17] = 0;
  EXPECT_EQ(got, want);
  tcp_header back{};
  pktbuf* bp = seg;
  EXPECT_EQ(tcp_header_get(back, &bp), 24);
  EXPECT_EQ(back.source_port, h.source_port);
  EXPECT_EQ(back.dest_port, h.dest_port);
  EXPECT_EQ(back.seq, h.seq);
  EXPECT_EQ(back.ack, h.ack);
  EXPECT_EQ(back.flags, h.flags);
  EXPECT_EQ(back.wnd, h.wnd);
  EXPECT_EQ(back.mss, 512);
  EXPECT_EQ(bp, nullptr);
}

TEST_F(TcpHeaderTest, put_in_front_of_data_covers_data_in_checksum) {
  tcp_header h{1, 2, 3, 4, tcp_ack | tcp_psh, 5, 0, 0};
  pktbuf* data = pktbuf_from_data("hello", 5);
  pseudo_header ph{our_addr, peer_addr, ip_proto_tcp, 25};
  pktbuf* seg = tcp_header_put(h, data, ph);
  ASSERT_TRUE(seg);
  std::vector<uint8_t> got = bytes_of(seg);
  ASSERT_EQ(got.size(), 25u);
  EXPECT_EQ(got[12], 0x50);
  EXPECT_EQ(std::string(got.begin() + 20, got.end()), "hello");
  EXPECT_EQ(ip_checksum(&ph, seg, 25), 0);
  seg->next->data[0] ^= 0x01;  // a changed data byte breaks it
  EXPECT_NE(ip_checksum(&ph, seg, 25), 0);
  pktbuf_free_chain(seg);
}

// Headers with options: what mss comes out, the length returned, and that
// the data after the header is untouched.
struct option_case {
  const char* name;
  std::vector<uint8_t> options;
  int result;  // header length
  uint16_t mss;
};

const option_case option_cases[] = {
    {"mss_alone", {2, 4, 0x05, 0xB4}, 24, 1460},
    {"nop_nop_mss", {1, 1, 2, 4, 0x02, 0x18, 0, 0, 0, 0, 0, 0}, 32, 536},
    {"window_scale_and_timestamp",
     {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0, 1, 1},
     40,
     1460},
    {"end_of_list_stops_the_walk", {0, 2, 4, 1, 0}, 28, 0},
    {"mss_of_wrong_length_is_skipped", {2, 6, 1, 2, 3, 4, 2, 4, 0, 99}, 32, 99},
    {"length_octet_below_two", {8, 1, 2, 4, 1, 0}, 28, 0},
    {"length_past_the_header", {8, 10, 1, 2}, 24, 0},
    {"kind_without_length", {1, 1, 1, 8}, 24, 0},
};

class TcpOptionTest : public ArenaTest, public ::testing::WithParamInterface<option_case> {};

TEST_P(TcpOptionTest, parsed_with_data_intact) {
  const option_case& c = GetParam();
  std::vector<uint8_t> raw = {0, 1, 0, 2, 0, 0, 0, 9, 0, 0, 0, 8, 0, tcp_ack, 0, 100, 0, 0, 0, 0};
  std::vector<uint8_t> opts = c.options;
  while (opts.size() % 4) opts.push_back(0);
  raw[12] = static_cast<uint8_t>(((20 + opts.size()) / 4) << 4);
  raw.insert(raw.end(), opts.begin(), opts.end());
  raw.insert(raw.end(), {'d', 'a', 't', 'a'});
  pktbuf* bp = pktbuf_from_data(raw.data(), static_cast<uint16_t>(raw.size()));
  tcp_header h{};
  int n = tcp_header_get(h, &bp);
  EXPECT_EQ(n, c.result);
  EXPECT_EQ(h.mss, c.mss);
  EXPECT_EQ(h.seq, 9u);
  EXPECT_EQ(h.ack, 8u);
  EXPECT_EQ(h.wnd, 100);
  std::vector<uint8_t> rest = bytes_of(bp);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "data");
  pktbuf_free_chain(bp);
}

INSTANTIATE_TEST_SUITE_P(Tcp, TcpOptionTest, ::testing::ValuesIn(option_cases),
                         [](const auto& info) { return std::string(info.param.name); });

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
    pktbuf* bp = c.raw.empty() ? nullptr : pktbuf_from_data(c.raw.data(), static_cast<uint16_t>(c.raw.size()));
    tcp_header h{};
    EXPECT_EQ(tcp_header_get(h, &bp), -1) << c.raw.size() << " bytes";
    pktbuf_free_chain(bp);
  }
}

// Sequence comparisons: the result depends only on the distance, wherever
// the numbers lie.
TEST(TcpSeq, comparisons_across_the_top_bit_and_the_wrap) {
  struct {
    uint32_t x, y;
    bool before, after;
  } cases[] = {
      {1, 2, true, false},
      {2, 1, false, true},
      {5, 5, false, false},
      {0x7FFFFFFF, 0x80000000, true, false},
      {0x80000000, 0x7FFFFFFF, false, true},
      {0xFFFFFFFF, 0, true, false},
      {0, 0xFFFFFFFF, false, true},
      {0xFFFFFF00, 0x00000100, true, false},
      {0x00000100, 0xFFFFFF00, false, true},
      {0, 0x7FFFFFFF, true, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(seq_before(c.x, c.y), c.before) << std::hex << c.x << " " << c.y;
    EXPECT_EQ(seq_after(c.x, c.y), c.after) << std::hex << c.x << " " << c.y;
    EXPECT_EQ(seq_after_eq(c.x, c.y), !c.before) << std::hex << c.x << " " << c.y;
  }
  struct {
    uint32_t x, low, high;
    bool in;
  } ranges[] = {
      {5, 5, 5, true},         {4, 5, 5, false},         {6, 5, 5, false},
      {0, 0xFFFFFFF0, 0x10, true},  {0xFFFFFFF0, 0xFFFFFFF0, 0x10, true}, {0x10, 0xFFFFFFF0, 0x10, true},
      {0x11, 0xFFFFFFF0, 0x10, false}, {0xFFFFFFEF, 0xFFFFFFF0, 0x10, false},
      {0x80000000, 0x7FFFFFF0, 0x80000010, true}, {0x7FFFFFEF, 0x7FFFFFF0, 0x80000010, false},
  };
  for (auto& r : ranges)
    EXPECT_EQ(seq_in_range(r.x, r.low, r.high), r.in) << std::hex << r.x << " in " << r.low << ".." << r.high;
}

}  // namespace
}  // namespace tessary::test
