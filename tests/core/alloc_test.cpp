// The allocator: unit arithmetic, merging, garbage frees and memstat.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/core_state.h"
#include "platform/arena.h"
#include "tests/harness/arena_check.h"

namespace tessary {
namespace {

using test::ArenaTest;

// The header lies directly before the memory handed out, so this holds only for a pointer exactly
// as malloc returned it.
mem_header* header_of(void* p) { return static_cast<mem_header*>(p) - 1; }

// Google Test allows one stdout capture at a time, so this must not be called while a test is
// capturing output itself.
std::string memstat_text() {
  testing::internal::CaptureStdout();
  cmd_memstat(1, nullptr);
  return testing::internal::GetCapturedStdout();
}

// The number of blocks memstat lists.
std::size_t free_blocks() {
  // The "malloc fails" line comes first, so even the first block's line has a newline before it to
  // match.
  std::string t = memstat_text();
  std::size_t n = 0;
  for (std::size_t at = 0; (at = t.find("\n0x", at)) != std::string::npos; ++at) ++n;
  return n;
}

class AllocTest : public ArenaTest {};

// The units are the bytes rounded up to 16s plus one for the header: 17 bytes need two data units,
// so 3 in all. A request for 0 bytes still gets one data unit.
TEST_F(AllocTest, request_takes_units_of_sixteen_bytes_plus_header) {
  struct { std::size_t bytes; uint16_t units; } cases[] = {
      {1, 2}, {16, 2}, {17, 3}, {32, 3}, {10, 2}, {0, 2},
  };
  for (auto c : cases) {
    void* p = malloc(c.bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(header_of(p)->s.units, c.units) << c.bytes << " bytes";
    EXPECT_EQ(header_of(p)->s.ptr, header_of(p)) << "a block in use points at itself";
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    free(p);
  }
}

TEST_F(AllocTest, freeing_adjacent_blocks_in_any_order_merges_them) {
  // All six orders are tried, because a block may find a free neighbour below it, above it, or on
  // both sides, as the middle one does when freed last.
  const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}, {2, 0, 1}, {1, 2, 0}};
  for (const auto& order : orders) {
    std::size_t before = free_blocks(), total = heap_free_total();
    void* b[3] = {malloc(100), malloc(100), malloc(100)};
    // Blocks come from the high end of the same free block, so they touch:
    // 100 bytes take 8 units.
    ASSERT_EQ(static_cast<char*>(b[0]) - static_cast<char*>(b[1]), 8 * 16);
    // Each later block lies 128 bytes below the one before it: 100 bytes round up to 7 units, and
    // the header makes 8.
    ASSERT_EQ(static_cast<char*>(b[1]) - static_cast<char*>(b[2]), 8 * 16);
    for (int i : order) free(b[i]);
    // They merged into their neighbours: no new free block, nothing lost.
    EXPECT_EQ(free_blocks(), before);
    EXPECT_EQ(heap_free_total(), total);
  }
}

TEST_F(AllocTest, double_free_prints_both_warning_lines_and_changes_nothing) {
  void* p = malloc(40);
  free(p);
  // The state to compare with is taken after the first, valid free, so that any change seen later
  // comes from the second one.
  std::size_t total = heap_free_total();
  std::string before = memstat_text();
  testing::internal::CaptureStdout();
  free(p);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("p->s.ptr: 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("  p: 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("WARNING!! freeing garbage (0x"), std::string::npos) << out;
  EXPECT_NE(out.find(") pc = 0x"), std::string::npos) << out;
  EXPECT_EQ(heap_free_total(), total);
  EXPECT_EQ(memstat_text(), before);
}

TEST_F(AllocTest, pointers_outside_the_arena_are_reported_not_followed) {
  static unsigned char outside[64];
  int on_stack = 0;
  // Four kinds of bad pointer: static storage, the stack, an address past the arena's end, and one
  // 8 bytes into a live block. That block is allocated before memstat is read, so it doesn't
  // disturb the comparison, and the real pointer is recovered for the free at the end.
  void* bad[] = {outside + 16, &on_stack, arena_base() + arena_size() + 4096,
                 static_cast<char*>(malloc(48)) + 8};
  std::string before = memstat_text();
  for (void* p : bad) {
    testing::internal::CaptureStdout();
    free(p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING!! freeing garbage"), std::string::npos) << out;
  }
  EXPECT_EQ(memstat_text(), before);
  free(static_cast<char*>(bad[3]) - 8);
}

TEST_F(AllocTest, too_large_a_request_fails_and_is_counted) {
  uint16_t fails = core_layer.heap.malloc_fails;
  EXPECT_EQ(malloc(mem_max_request + 1), nullptr);
  EXPECT_EQ(malloc(std::size_t{1} << 40), nullptr);
  // 2^33 times 2^33 is 2^66, which is 0 in 64 bits; a wrapped product would turn this into a tiny
  // request that succeeds.
  EXPECT_EQ(calloc(std::size_t{1} << 33, std::size_t{1} << 33), nullptr) << "the product must not wrap";
  // Each of the three refusals counts once, calloc's included.
  EXPECT_EQ(core_layer.heap.malloc_fails, fails + 3);
  std::string text = memstat_text();
  EXPECT_NE(text.find("malloc fails " + std::to_string(fails + 3) + "\n"), std::string::npos);
}

TEST_F(AllocTest, the_arena_runs_out_and_recovers) {
  std::vector<void*> held;
  uint16_t fails = core_layer.heap.malloc_fails;
  // The loop is meant to end at the first null, which leaves exactly one failure to count; the
  // limit only keeps it finite. Each block takes 3751 units: 3750 for the data and one for the
  // header.
  for (int i = 0; i < 100000; ++i) {
    void* p = malloc(60000);
    if (!p) break;
    held.push_back(p);
  }
  EXPECT_EQ(core_layer.heap.malloc_fails, fails + 1) << "one request found no room";
  EXPECT_GT(held.size(), 10u);
  for (void* p : held) free(p);
  void* again = malloc(60000);
  EXPECT_NE(again, nullptr);
  free(again);
}

TEST_F(AllocTest, calloc_clears_its_memory) {
  void* dirty = malloc(40);
  // The pattern is left in freed memory so that a calloc which gets the same block back without
  // clearing it would show 0xa5.
  std::memset(dirty, 0xa5, 40);
  free(dirty);
  auto* p = static_cast<unsigned char*>(calloc(1, 40));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(p[i], 0) << i;
  free(p);
}

TEST_F(AllocTest, memstat_lists_heap_base_and_sums_the_blocks) {
  std::string text = memstat_text();
  ASSERT_EQ(text.rfind("malloc fails ", 0), 0u);
  std::size_t sum = 0;
  std::size_t pos = text.find('\n') + 1;
  bool first = true, saw_allocp = false;
  // Walks the block lines up to the total. The size check also ends the loop if no total is
  // printed, and the comparison after the loop then fails.
  while (pos < text.size() && text.compare(pos, 6, "Total:") != 0) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    unsigned long off = 0, size = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "0x%lx %lu", &off, &size), 2) << line;
    if (first) {
      EXPECT_EQ(off, 0u) << "heap_base comes first";
      EXPECT_EQ(size, 16u);
      first = false;
    }
    // A block's unit count has 16 bits, so no single block can be larger than 65535 units, or
    // 1048560 bytes.
    EXPECT_LE(size, std::size_t{65535} * 16);
    if (line.find(" <-- allocp") != std::string::npos) saw_allocp = true;
    sum += size;
    pos = end + 1;
  }
  EXPECT_TRUE(saw_allocp);
  // Compares everything that is left, so the total must be the last line.
  EXPECT_EQ(text.substr(pos), "Total: " + std::to_string(sum) + " bytes\n");
  EXPECT_EQ(sum, heap_free_total());
}

// The running count of free bytes agrees with the walked free list after
// allocations, frees in any order, merges and a garbage free.
TEST_F(AllocTest, free_count_follows_the_free_list) {
  EXPECT_EQ(heap_free_bytes(), heap_free_total());
  std::vector<void*> blocks;
  for (std::size_t n : {1u, 17u, 100u, 4000u, 65000u, 3u}) {
    blocks.push_back(malloc(n));
    ASSERT_NE(blocks.back(), nullptr);
    EXPECT_EQ(heap_free_bytes(), heap_free_total()) << "after malloc(" << n << ")";
  }
  testing::internal::CaptureStdout();
  // One unit into a live block the pointer is still aligned to 16, so alignment alone can't give
  // it away; the place where its header would be holds the block's own data. The capture keeps the
  // warning out of the test's output.
  free(static_cast<char*>(blocks[2]) + 16);  // not a block: nothing changes
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(heap_free_bytes(), heap_free_total());
  // Block 2 goes last, when the blocks allocated just before and after it are already free.
  for (std::size_t i : {3u, 0u, 5u, 1u, 4u, 2u}) {
    free(blocks[i]);
    EXPECT_EQ(heap_free_bytes(), heap_free_total()) << "after freeing block " << i;
  }
}

// Low-priority requests never take the heap below the reserve; ordinary
// ones may.
TEST_F(AllocTest, low_priority_request_leaves_the_reserve_alone) {
  // The reserve belongs to the shared heap state, so the old value is put back at the end.
  const std::size_t saved = core_layer.heap.reserve;
  struct reserve_case {
    const char* name;
    std::size_t request;
    std::size_t room;  // free bytes beyond the reserve before the request
    bool low_met;
  };
  const reserve_case cases[] = {
      {"fits_with_room_to_spare", 100, 1000, true},
      {"fits_exactly", 96, 112, true},     // 96 bytes take 7 units of 16
      {"one_unit_short", 97, 112, false},  // 97 bytes take 8 units
      {"reserve_already_reached", 1, 0, false},
      {"larger_than_a_block", mem_max_request + 1, 2000, false},
  };
  for (const auto& c : cases) {
    std::size_t free_now = heap_free_bytes();
    ASSERT_GT(free_now, c.room);
    // Sets the reserve so that exactly c.room bytes lie above it. With 112 bytes of room, a
    // request for 96 takes 7 units and lands on the reserve exactly, while 97 takes 8 units, or
    // 128 bytes, and is refused.
    core_layer.heap.reserve = free_now - (c.room > free_now ? free_now : c.room);
    uint16_t fails = core_layer.heap.malloc_fails;
    void* low = malloc_low(c.request);
    EXPECT_EQ(low != nullptr, c.low_met) << c.name;
    // A low-priority request refused for the reserve's sake counts as a malloc failure like any
    // other.
    EXPECT_EQ(core_layer.heap.malloc_fails - fails, c.low_met ? 0 : 1) << c.name;
    if (low) {
      EXPECT_GE(heap_free_bytes(), core_layer.heap.reserve) << c.name;
    }
    // The comparison is strict: a heap with exactly the reserve left is not yet in it.
    EXPECT_EQ(heap_in_reserve(), heap_free_bytes() < core_layer.heap.reserve) << c.name;
    // In the refused cases low is null, so this also relies on free accepting null.
    free(low);
    // An ordinary request of a size the heap holds dips into the reserve.
    if (c.request <= mem_max_request) {
      // For one_unit_short this takes 128 bytes with only 112 above the reserve, so it goes 16
      // bytes into it.
      void* normal = malloc(c.request);
      EXPECT_NE(normal, nullptr) << c.name;
      free(normal);
    }
  }
  // calloc_low zeroes what it gives and keeps to the same rule.
  core_layer.heap.reserve = heap_free_bytes() - 200;
  auto* z = static_cast<unsigned char*>(calloc_low(10, 10));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(z[i], 0);
  // The block above took 128 of the 200 bytes of room, leaving 72; 200 bytes more would need 14
  // units, or 224 bytes.
  EXPECT_EQ(calloc_low(10, 20), nullptr);
  free(z);
  core_layer.heap.reserve = saved;
}

// The copy comes from the heap and belongs to the caller, who frees it.
TEST_F(AllocTest, str_dup_copies_the_text) {
  char* p = str_dup("gateway");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "gateway");
  free(p);
}

}  // namespace
}  // namespace tessary
