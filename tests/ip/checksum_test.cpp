// The Internet checksum: a known header, and the same byte streams cut into
// segments of every shape and alignment against a plain word-by-word sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ip/ip.h"
#include "tests/harness/arena_check.h"
#include "tests/ip/ip_fixture.h"

namespace tessary::test {
namespace {

// RFC 1071 read literally: big-endian words, a last odd byte as the high
// byte of a word, end-around carry, complement.
uint16_t reference_sum(const bytes& b, std::size_t count, const pseudo_header* ph = nullptr) {
  // The sum is 64 bits wide, so no carry is lost while adding and the folding loop below can bring
  // them all back in at the end.
  uint64_t sum = 0;
  if (ph) sum += (ph->source >> 16) + (ph->source & 0xFFFF) + (ph->dest >> 16) + (ph->dest & 0xFFFF) +
                 ph->protocol + ph->length;
  // Clipping here lets a caller pass a count beyond the data, which must then mean the whole of
  // it.
  if (count > b.size()) count = b.size();
  for (std::size_t i = 0; i < count; i += 2)
    sum += (uint32_t{b[i]} << 8) | (i + 1 < count ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The same n and seed give the same bytes on every run. Bits 16 to 23 of the state are taken
// because the lowest bits of such a generator repeat after a few steps.
bytes pattern(std::size_t n, unsigned seed) {
  bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

class ChecksumTest : public ArenaTest {};

TEST_F(ChecksumTest, known_header_gives_its_checksum_and_then_zero) {
  // Bytes 10 and 11, the checksum field, start as zero. The words add up to 2479Ch, which folds to
  // 479Eh, and its complement is B861h.
  bytes h = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
             0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  pktbuf* c = chain_of(h);
  EXPECT_EQ(ip_checksum(nullptr, c, 20), 0xB861);
  // With the checksum stored the words sum to FFFFh, so the complement is 0. Writing through
  // c->data needs both bytes to be in the first buffer.
  c->data[10] = 0xB8;
  c->data[11] = 0x61;
  EXPECT_EQ(ip_checksum(nullptr, c, 20), 0);
  pktbuf_free_chain(c);
}

TEST_F(ChecksumTest, last_odd_byte_counts_as_high_byte) {
  // 01h is taken as the word 0100h, complement FEFFh. Taken as a low byte it would give FFFEh.
  pktbuf* c = chain_of({0x01});
  EXPECT_EQ(ip_checksum(nullptr, c, 1), 0xFEFF);
  pktbuf_free_chain(c);
}

struct cut_case {
  std::size_t length;
  // Only a view of the braced list, which lives as long as the cases array, so a cut_case must not
  // be copied to somewhere that outlives it. The sizes need not add up to length.
  std::initializer_list<uint16_t> sizes;
  bool odd_start;
};

TEST_F(ChecksumTest, independent_of_segment_boundaries_and_alignment) {
  const cut_case cases[] = {
      {1, {}, false},        {1, {}, true},        {2, {1}, true},          {37, {}, true},
      {37, {1}, false},      {100, {3, 5, 7}, true}, {100, {2}, true},      {101, {13, 1, 2}, false},
      {1500, {}, false},     {1500, {}, true},     {1501, {999, 1}, true},  {64, {33}, false},
      {257, {40}, true},     {513, {1, 511}, true},
  };
  for (const auto& k : cases) {
    // The seed is the length, so cases of equal length hold the same bytes and differ only in how
    // they are cut.
    bytes b = pattern(k.length, static_cast<unsigned>(k.length));
    pktbuf* c = chain_of(b, k.sizes, k.odd_start);
    SCOPED_TRACE(testing::Message() << "length " << k.length << " odd start " << k.odd_start);
    EXPECT_EQ(ip_checksum(nullptr, c, static_cast<uint16_t>(b.size())), reference_sum(b, b.size()));
    // A count short of the chain covers only that many bytes; a count past
    // its end covers the whole chain.
    std::size_t part = k.length / 2 + 1;
    // 37 bytes give a part of 19, and a length of 1 gives 1, so part never exceeds the data.
    EXPECT_EQ(ip_checksum(nullptr, c, static_cast<uint16_t>(part)), reference_sum(b, part));
    EXPECT_EQ(ip_checksum(nullptr, c, 0xFFFF), reference_sum(b, b.size()));
    pktbuf_free_chain(c);
  }
}

TEST_F(ChecksumTest, pseudo_header_is_added_in) {
  bytes seg = pattern(41, 7);
  // The length is odd and the cuts fall at bytes 5 and 21, so words straddle both boundaries while
  // the pseudo-header is added.
  pseudo_header ph{0x0A000002, 0xC0A80509, 6, 41};
  pktbuf* c = chain_of(seg, {5, 16}, true);
  EXPECT_EQ(ip_checksum(&ph, c, 41), reference_sum(seg, 41, &ph));
  pktbuf_free_chain(c);
}

TEST_F(ChecksumTest, word_sum_and_fold) {
  for (std::size_t words : {0u, 1u, 15u, 16u, 17u, 33u, 700u}) {
    bytes b = pattern(2 * words, static_cast<unsigned>(words));
    // ip_word_sum returns the folded sum without the complement, so the complement in
    // reference_sum is undone here. For 0 words both sides are 0.
    uint16_t expect = static_cast<uint16_t>(~reference_sum(b, b.size()));
    EXPECT_EQ(ip_word_sum(b.data(), words), expect) << words << " words";
  }
  // FFFFFFFFh needs two folds: FFFFh + FFFFh is 1FFFEh, then FFFEh + 1 is FFFFh. 12345678h needs
  // one: 1234h + 5678h is 68ACh.
  const std::pair<uint32_t, uint16_t> folds[] = {
      {0, 0}, {0xFFFF, 0xFFFF}, {0x10000, 1}, {0x2FFFD, 0xFFFF}, {0xFFFFFFFF, 0xFFFF}, {0x12345678, 0x68AC},
  };
  for (auto [sum, folded] : folds) EXPECT_EQ(ip_fold(sum), folded) << std::hex << sum;
}

}  // namespace
}  // namespace tessary::test
