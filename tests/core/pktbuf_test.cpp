// Packet chains and queues.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/pktbuf.h"
#include "tests/harness/arena_check.h"

namespace tessary {
namespace {

// Exercises packets held as chains of segments, joined by next, and queues of such packets, joined
// by anext. Tests build chains with chain_of, change them through the pktbuf calls, and read the
// outcome back with bytes_of and segments, so that both the content and the way it is split are
// checked. A call that may free or replace the first segment takes the address of the head
// pointer. Each test frees the chains it has not already emptied, views and added headers
// included.
class PktbufTest : public test::ArenaTest {};

// A chain of segments holding the given texts.
pktbuf* chain_of(std::initializer_list<const char*> parts) {
  pktbuf* head = nullptr;
  for (const char* p : parts) pktbuf_append(&head, pktbuf_from_data(p, static_cast<uint16_t>(std::strlen(p))));
  return head;
}

// Walks next only, so it stays within one packet of a queue. It reads through data and cnt, which
// works for views as well.
std::string bytes_of(const pktbuf* bp) {
  std::string s;
  for (; bp; bp = bp->next) s.append(reinterpret_cast<const char*>(bp->data), bp->cnt);
  return s;
}

int segments(const pktbuf* bp) {
  int n = 0;
  for (; bp; bp = bp->next) ++n;
  return n;
}

TEST_F(PktbufTest, pull_copies_or_discards_and_frees_emptied_segments) {
  pktbuf* bp = chain_of({"abc", "de", "fgh"});
  char out[8] = {};
  // Four bytes use up abc and the d of the second segment. The emptied first segment is freed,
  // leaving e and fgh. The zeroed buffer supplies the terminator for the string comparison.
  EXPECT_EQ(pktbuf_pull(&bp, out, 4), 4);
  EXPECT_STREQ(out, "abcd");
  EXPECT_EQ(segments(bp), 2);
  EXPECT_EQ(pktbuf_pull(&bp, nullptr, 2), 2);
  EXPECT_EQ(bytes_of(bp), "gh");
  // Asking for more than is left gives what there is, and the head becomes null, so nothing
  // remains to be freed.
  EXPECT_EQ(pktbuf_pull(&bp, out, 10), 2);
  EXPECT_EQ(bp, nullptr);
}

TEST_F(PktbufTest, pull_be16_on_one_byte_gives_zero_and_empties_the_chain) {
  pktbuf* bp = chain_of({"\x12"});
  EXPECT_EQ(pull_be16(&bp), 0);
  EXPECT_EQ(bp, nullptr);
  pktbuf* bp2 = chain_of({"\x12\x34", "\x56", "\x78\x9a"});
  // The four bytes come from three segments, 12 34, then 56, then 78, and 9a is left for the next
  // read.
  EXPECT_EQ(pull_be32(&bp2), 0x12345678u);
  EXPECT_EQ(pull_byte(&bp2), 0x9a);
  EXPECT_EQ(bp2, nullptr);
}

TEST_F(PktbufTest, dup_makes_views_over_the_range) {
  pktbuf* bp = chain_of({"abcd", "efgh", "ijkl"});
  struct { uint16_t offset, count, got; const char* bytes; int views; } cases[] = {
      {2, 8, 8, "cdefghij", 3},  // crosses three segments
      {4, 4, 4, "efgh", 1},
      {0, 100, 12, "abcdefghijkl", 3},  // the chain is shorter
      {12, 1, 0, "", 0},                // offset at the end
      {40, 1, 0, "", 0},                // beyond it
      {3, 0, 0, "", 0},                 // nothing asked
  };
  for (auto c : cases) {
    // The pointer starts as a value that is not null, so a call that gives no bytes must clear it
    // itself to pass.
    pktbuf* view = reinterpret_cast<pktbuf*>(1);
    EXPECT_EQ(pktbuf_dup(&view, bp, c.offset, c.count), c.got) << c.offset;
    EXPECT_EQ(bytes_of(view), c.bytes);
    EXPECT_EQ(segments(view), c.views);
    for (pktbuf* v = view; v; v = v->next) EXPECT_EQ(v->size, 0) << "views have no storage";
    // Views point into the storage of bp, so they go before the source does.
    pktbuf_free_chain(view);
  }
  pktbuf_free_chain(bp);
}

TEST_F(PktbufTest, trim_cases) {
  // A length of 5 keeps abcd and cuts the second segment to e. A length of 0 leaves a null head,
  // and one beyond the 10 bytes present changes nothing.
  struct { uint16_t length; const char* bytes; int segs; } cases[] = {
      {0, "", 0}, {4, "abcd", 1}, {5, "abcde", 2}, {6, "abcdef", 2}, {10, "abcdefghij", 3}, {99, "abcdefghij", 3},
  };
  for (auto c : cases) {
    pktbuf* bp = chain_of({"abcd", "ef", "ghij"});
    pktbuf_trim(&bp, c.length);
    EXPECT_EQ(bytes_of(bp), c.bytes) << c.length;
    EXPECT_EQ(segments(bp), c.segs) << c.length;
    pktbuf_free_chain(bp);
  }
}

TEST_F(PktbufTest, push_header_reuses_room_left_by_pull) {
  pktbuf* bp = chain_of({"HDRdata"});
  // Pulling three bytes moves the data start forward inside the segment, which leaves exactly
  // three bytes of room in front.
  pktbuf_pull(&bp, nullptr, 3);
  pktbuf* same = pktbuf_push_header(bp, 3);
  EXPECT_EQ(same, bp);
  std::memcpy(same->data, "NEW", 3);
  EXPECT_EQ(bytes_of(same), "NEWdata");
  // More than the room in front takes a new segment.
  pktbuf* bigger = pktbuf_push_header(same, 1);
  EXPECT_NE(bigger, same);
  EXPECT_EQ(bigger->next, same);
  EXPECT_EQ(bigger->cnt, 1);
  pktbuf_free_chain(bigger);
}

TEST_F(PktbufTest, push_header_on_a_view_or_fresh_segment_allocates) {
  pktbuf* fresh = chain_of({"xy"});
  pktbuf* h1 = pktbuf_push_header(fresh, 2);
  EXPECT_NE(h1, fresh);
  pktbuf* view = nullptr;
  // The bytes in front of a view would belong to another segment's storage, so a header for it
  // needs a segment of its own.
  pktbuf_dup(&view, fresh, 0, 2);
  pktbuf* h2 = pktbuf_push_header(view, 2);
  EXPECT_NE(h2, view);
  pktbuf_free_chain(h2);
  // This also frees fresh, which hangs behind h1; the view over it is already gone by now.
  pktbuf_free_chain(h1);
}

TEST_F(PktbufTest, queue_keeps_order_and_free_chain_gives_the_next_packet) {
  pktbuf* q = nullptr;
  pktbuf* a = chain_of({"a"});
  pktbuf* b = chain_of({"b", "b2"});
  pktbuf* c = chain_of({"c"});
  pktbuf_enqueue(&q, a);
  pktbuf_enqueue(&q, b);
  pktbuf_enqueue(&q, c);
  // Frees only packet a and returns its successor. The old q now dangles, so it has to be replaced
  // by the returned packet.
  EXPECT_EQ(pktbuf_free_chain(q), b);
  q = b;
  pktbuf* first = pktbuf_dequeue(&q);
  // Packet b comes off whole, with both its segments, and its queue link is cleared. The caller
  // now owns it and frees it below.
  EXPECT_EQ(first, b);
  EXPECT_EQ(first->anext, nullptr);
  EXPECT_EQ(pktbuf_dequeue(&q), c);
  EXPECT_EQ(pktbuf_dequeue(&q), nullptr);
  pktbuf_free_chain(b);
  pktbuf_free_chain(c);
}

TEST_F(PktbufTest, copy_flattens_without_changing_the_source) {
  pktbuf* bp = chain_of({"ab", "cde", "f"});
  pktbuf* cp = pktbuf_copy(bp, 5);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(segments(cp), 1);
  EXPECT_EQ(bytes_of(cp), "abcde");
  EXPECT_EQ(bytes_of(bp), "abcdef");
  EXPECT_EQ(pktbuf_copy(bp, 0), nullptr);
  pktbuf_free_chain(cp);
  pktbuf_free_chain(bp);
}

TEST_F(PktbufTest, store_and_lengths) {
  uint8_t buf[8];
  // The fill shows that the stores touch six bytes and leave the last two alone.
  std::memset(buf, 0xee, sizeof buf);
  uint8_t* p = store_be32(buf, 0x01020304);
  p = store_be16(p, 0xa0b0);
  EXPECT_EQ(p, buf + 6);
  const uint8_t want[8] = {1, 2, 3, 4, 0xa0, 0xb0, 0xee, 0xee};
  EXPECT_EQ(std::memcmp(buf, want, 8), 0);
  pktbuf* bp = chain_of({"abc", "de"});
  EXPECT_EQ(pktbuf_len(bp), 5);
  EXPECT_EQ(pktbuf_len(nullptr), 0);
  pktbuf_free_chain(bp);
}

TEST_F(PktbufTest, oversized_segments_are_refused) {
  EXPECT_EQ(pktbuf_alloc(pktbuf_max_size() + 1), nullptr);
  // The low 16 bits of this size are all zero, so a size cut to 16 bits before the check would
  // pass as 0.
  EXPECT_EQ(pktbuf_alloc(std::size_t{1} << 20), nullptr);
}

TEST_F(PktbufTest, none_arguments_do_nothing) {
  EXPECT_EQ(pktbuf_free(nullptr), nullptr);
  EXPECT_EQ(pktbuf_free_chain(nullptr), nullptr);
  pktbuf_trim(nullptr, 3);
  pktbuf_append(nullptr, nullptr);
  pktbuf_enqueue(nullptr, nullptr);
  EXPECT_EQ(pktbuf_dequeue(nullptr), nullptr);
  EXPECT_EQ(pktbuf_pull(nullptr, nullptr, 3), 0);
  EXPECT_EQ(pktbuf_dup(nullptr, nullptr, 0, 1), 0);
}

}  // namespace
}  // namespace tessary
