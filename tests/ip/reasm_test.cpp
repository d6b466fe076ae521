// Fragment reassembly: orders, duplicates, overlaps, the 540-tick timer and
// lengths that would not fit 16 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "core/alloc.h"
#include "core/core_state.h"
#include "core/timer.h"
#include "ip/icmp.h"
#include "ip/ip_state.h"
#include "ip/reasm.h"
#include "tests/ip/ip_fixture.h"

namespace tessary::test {
namespace {

// Drives reassembly mostly by calling reasm_fragment directly, with headers built from slices of a
// known byte string, and compares the completed chain with the bytes expected. Between calls the
// tests read the shared ip_layer.reasm state: the list of waiting datagrams, their runs and
// timers, the bytes charged and the evicted and refused counts. A completed chain belongs to the
// test, which frees it, and several tests empty the list themselves before checking that the
// charge is back to zero. The echo test alone goes in through arrive, to cover the path from IP
// input to the reply.
class ReasmTest : public IpTest {
 protected:
  // Hands bytes [offset, offset + n) of the datagram's data to reassembly;
  // the whole data when it completed (header.length then tells its size).
  pktbuf* fragment(const bytes& whole, unsigned offset, std::size_t n, bool mf, uint16_t optlen = 0,
                   uint16_t id = 0x77) {
    header = ip_header{};
    header.version = 4;
    header.id = id;
    header.protocol = 1;
    header.source = peer_addr;
    header.dest = local_addr;
    header.optlen = optlen;
    // The field counts units of 8 bytes, so offset must be a multiple of 8 or the remainder is
    // lost. Offset 24 with more to come gives ip_flag_mf | 3.
    header.flags_offset = static_cast<uint16_t>((mf ? ip_flag_mf : 0) | (offset / 8));
    header.length = static_cast<uint16_t>(20 + optlen + n);
    bytes part(whole.begin() + offset, whole.begin() + static_cast<long>(offset + n));
    return reasm_fragment(header, chain_of(part, {1000}));
  }
  // The runs of the one datagram being collected, as (offset, last).
  static std::vector<std::pair<unsigned, unsigned>> runs() {
    // Only the head of the list is looked at, and an empty list gives no runs. The second number
    // is one past the run's end: 24 bytes at offset 24 show as (24, 48).
    std::vector<std::pair<unsigned, unsigned>> r;
    if (ip_layer.reasm.list)
      for (const frag_entry* f = ip_layer.reasm.list->fragments; f; f = f->next) r.emplace_back(f->offset, f->last);
    return r;
  }
  // Consecutive values make a misplaced piece visible. They wrap after 256 bytes, so longer fills
  // repeat.
  static bytes filled(std::size_t n, uint8_t base) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(base + i);
    return b;
  }
  // Takes a completed chain: its bytes, and the chain freed.
  static bytes take(pktbuf* chain) {
    bytes b = bytes_of(chain);
    pktbuf_free_chain(chain);
    return b;
  }
  // Kept as a member because reasm_fragment updates it: after a completing call the test reads the
  // whole datagram's length here.
  ip_header header{};
};

TEST_F(ReasmTest, any_arrival_order_gives_the_datagram_once_complete) {
  const bytes whole = filled(82, 1);
  struct piece {
    unsigned offset;
    std::size_t n;
    bool mf;
  };
  // The pieces add up to 24 + 24 + 24 + 10 = 82. Only the last may have a size that is not a
  // multiple of 8, since no offset has to follow it.
  const piece pieces[] = {{0, 24, true}, {24, 24, true}, {48, 24, true}, {72, 10, false}};
  // Among these orders the final piece arrives first, second, third and fourth, and each of the
  // four pieces is at least once the one that completes the datagram.
  const std::vector<int> orders[] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}, {3, 0, 2, 1}};
  for (const auto& order : orders) {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2] << order[3]);
    for (std::size_t i = 0; i < order.size(); ++i) {
      const piece& p = pieces[order[i]];
      pktbuf* done = fragment(whole, p.offset, p.n, p.mf);
      if (i + 1 < order.size()) {
        EXPECT_EQ(done, nullptr);
        // Has something to free only if the datagram wrongly completed early.
        pktbuf_free_chain(done);
        continue;
      }
      EXPECT_EQ(take(done), whole);
      EXPECT_EQ(header.length, 20 + 82);
    }
    // Completion must take the entry off the list, since the next order uses the same id and has
    // to start from nothing.
    EXPECT_EQ(ip_layer.reasm.list, nullptr);
  }
}

TEST_F(ReasmTest, repeated_fragment_changes_nothing) {
  const bytes whole = filled(48, 0);
  EXPECT_EQ(fragment(whole, 24, 24, false), nullptr);
  EXPECT_EQ(fragment(whole, 24, 24, false), nullptr);
  EXPECT_EQ(fragment(whole, 32, 8, true), nullptr);  // inside what is there
  EXPECT_EQ(runs(), (std::vector<std::pair<unsigned, unsigned>>{{24, 48}}));
  // The length comes from the fragment without MF, 24 + 24 = 48. The later piece at 32..40 has MF
  // set and must not disturb it.
  EXPECT_EQ(ip_layer.reasm.list->length, 48);
  EXPECT_EQ(take(fragment(whole, 0, 24, true)), whole);
}

TEST_F(ReasmTest, overlaps_keep_the_earlier_front_and_the_newer_middle) {
  // Runs 0..16 of a and 32..48 of b; c over 8..40 is cut to 16..40 and cuts
  // b to 40..48, and the three join.
  const bytes a = filled(56, 0x10), b = filled(56, 0x80), c = filled(56, 0xC0);
  // The three fills share no byte value (they start at 0x10, 0x80 and 0xC0 and are 56 long), so
  // each byte of the result shows which fragment it came from.
  EXPECT_EQ(fragment(a, 0, 16, true), nullptr);
  EXPECT_EQ(fragment(b, 32, 16, true), nullptr);
  EXPECT_EQ(fragment(c, 8, 32, true), nullptr);
  EXPECT_EQ(runs(), (std::vector<std::pair<unsigned, unsigned>>{{0, 48}}));
  bytes expect(a.begin(), a.begin() + 16);
  expect.insert(expect.end(), c.begin() + 16, c.begin() + 40);
  expect.insert(expect.end(), b.begin() + 40, b.begin() + 56);
  EXPECT_EQ(take(fragment(b, 48, 8, false)), expect);
}

TEST_F(ReasmTest, fragment_over_whole_runs_replaces_them) {
  const bytes old_data = filled(64, 0), fresh = filled(64, 0x40);
  EXPECT_EQ(fragment(old_data, 16, 8, true), nullptr);
  EXPECT_EQ(fragment(old_data, 32, 8, true), nullptr);
  EXPECT_EQ(fragment(old_data, 56, 8, false), nullptr);
  EXPECT_EQ(runs(), (std::vector<std::pair<unsigned, unsigned>>{{16, 24}, {32, 40}, {56, 64}}));
  // Covers 8..48, which swallows the runs 16..24 and 32..40 whole but stops short of 56..64.
  EXPECT_EQ(fragment(fresh, 8, 40, true), nullptr);
  EXPECT_EQ(runs(), (std::vector<std::pair<unsigned, unsigned>>{{8, 48}, {56, 64}}));
  // Fills the gap 48..56 exactly and touches both neighbours, so the two runs become one. Bytes
  // 0..8 are still missing, so nothing completes yet.
  EXPECT_EQ(fragment(fresh, 48, 8, true), nullptr);
  EXPECT_EQ(runs(), (std::vector<std::pair<unsigned, unsigned>>{{8, 64}}));
  bytes expect(fresh.begin(), fresh.begin() + 56);
  expect.insert(expect.end(), old_data.begin() + 56, old_data.end());
  EXPECT_EQ(take(fragment(fresh, 0, 8, true)), expect);
}

TEST_F(ReasmTest, last_fragment_first_sets_the_length) {
  const bytes whole = filled(40, 3);
  EXPECT_EQ(fragment(whole, 32, 8, false), nullptr);
  EXPECT_EQ(ip_layer.reasm.list->length, 40);
  EXPECT_EQ(fragment(whole, 0, 16, true), nullptr);
  // The length is already known, yet the hole at 16..32 keeps the datagram waiting. Filling it
  // completes the datagram even though that piece has MF set.
  EXPECT_EQ(runs(), (std::vector<std::pair<unsigned, unsigned>>{{0, 16}, {32, 40}}));
  EXPECT_EQ(take(fragment(whole, 16, 16, true)), whole);
}

TEST_F(ReasmTest, whole_datagram_with_the_same_key_discards_the_waiting_fragments) {
  const bytes whole = filled(40, 9);
  EXPECT_EQ(fragment(whole, 8, 8, true), nullptr);
  EXPECT_EQ(fragment(whole, 0, 8, true, 0, 0x99), nullptr);  // another datagram
  // Offset 0 without MF is a datagram complete in itself. It comes straight back, and the entry
  // with id 0x77 that held 8..16 goes, while id 0x99 stays.
  EXPECT_EQ(take(fragment(whole, 0, 40, false)), whole);
  ASSERT_NE(ip_layer.reasm.list, nullptr);
  EXPECT_EQ(ip_layer.reasm.list->id, 0x99);
  EXPECT_EQ(ip_layer.reasm.list->next, nullptr);
}

TEST_F(ReasmTest, incomplete_datagram_is_dropped_540_ticks_after_its_latest_fragment) {
  const bytes whole = filled(40, 0);
  EXPECT_EQ(fragment(whole, 8, 8, true), nullptr);
  for (int i = 0; i < 300; ++i) timer_tick();
  EXPECT_EQ(fragment(whole, 24, 8, true), nullptr);  // restarts the timer
  ASSERT_NE(ip_layer.reasm.list, nullptr);
  EXPECT_EQ(ip_layer.reasm.list->timer.count, 540u);
  // By now 300 + 539 = 839 ticks have passed since the first fragment, so the entry survives only
  // because the second one restarted the count.
  for (int i = 0; i < 539; ++i) timer_tick();
  ASSERT_NE(ip_layer.reasm.list, nullptr);
  EXPECT_EQ(ip_layer.reasm.list->timer.count, 1u);
  timer_tick();
  EXPECT_EQ(ip_layer.reasm.list, nullptr);
  EXPECT_TRUE(take_sent().empty()) << "dropped silently";
  EXPECT_EQ(ip_layer.icmp.out_count[icmp_time_exceed], 0);
}

TEST_F(ReasmTest, fragments_reaching_past_65535_bytes_are_dropped) {
  struct edge {
    unsigned offset;
    std::size_t n;
    bool kept;
  };
  // Data may reach 65515 bytes behind a 20-byte header.
  const edge cases[] = {{65528, 16, false}, {65504, 12, false}, {65504, 11, true}, {65496, 8, true}};
  for (const auto& k : cases) {
    bytes whole(k.offset + k.n, 0x5A);
    // Null is expected for kept and dropped fragments alike, as the bytes before the offset never
    // arrive. The list below tells the two apart.
    EXPECT_EQ(fragment(whole, k.offset, k.n, false), nullptr) << k.offset << "+" << k.n;
    EXPECT_EQ(ip_layer.reasm.list != nullptr, k.kept) << k.offset << "+" << k.n;
    while (ip_layer.reasm.list) reasm_free(ip_layer.reasm.list);
  }
}

TEST_F(ReasmTest, total_that_does_not_fit_the_completing_header_is_dropped) {
  // The last fragment, with a bare header, announces 65515 data bytes; the
  // first comes behind a 60-byte header, and 65515 + 60 does not fit.
  bytes whole(65515, 0x11);
  EXPECT_EQ(fragment(whole, 32752, 32763, false), nullptr);
  ASSERT_NE(ip_layer.reasm.list, nullptr);
  // This piece fills the only hole, 0..32752, so the call would otherwise complete. The total of
  // 65575 exceeds 65535, and the waiting entry is dropped along with the fragment.
  EXPECT_EQ(fragment(whole, 0, 32752, true, 40), nullptr);
  EXPECT_EQ(ip_layer.reasm.list, nullptr);
}

TEST_F(ReasmTest, fragmented_echo_request_is_answered_once_whole) {
  bytes message = icmp_message(icmp_echo, 0, 3, 4, filled(100, 0x20));
  dgram first, second;
  first.flags_offset = ip_flag_mf;
  // The message is 8 + 100 = 108 bytes. The cut at 56 is a multiple of 8, as the second fragment's
  // offset requires.
  first.data.assign(message.begin(), message.begin() + 56);
  second.flags_offset = 56 / 8;
  second.data.assign(message.begin() + 56, message.end());
  EXPECT_EQ(arrive(second), 0);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(arrive(first), 0);
  auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].length(), 20 + 108);
  EXPECT_EQ(out[0].data(), icmp_message(icmp_echo_reply, 0, 3, 4, filled(100, 0x20)));

  // The protocol is tested on every fragment, before reassembly.
  dgram odd = first;
  odd.protocol = 99;  // no protocol of this host's
  arrive(odd);
  // The copy still has MF set, so a check made after reassembly would leave it waiting here
  // instead of answering at once.
  EXPECT_EQ(ip_layer.reasm.list, nullptr);
  out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].icmp_code(), unreach_protocol);
}

// The heap reassembly holds is bounded: a flood of incomplete datagrams
// drops the oldest first, a datagram larger than the limit is refused, and
// what is held is counted back to nothing once it is gone.
TEST_F(ReasmTest, flood_of_incomplete_datagrams_stays_within_the_limit_oldest_dropped_first) {
  const uint32_t saved = ip_layer.reasm.max_bytes;
  const bytes whole = filled(64, 3);
  struct limit_case {
    const char* name;
    uint32_t limit;
    int datagrams;  // each one fragment of 16 bytes at offset 16, never complete
  };
  const limit_case cases[] = {
      {"small_limit", 2000, 200},
      {"default_limit", reasm_max_default, 3000},
      {"one_datagram_fits", 600, 20},
  };
  for (const auto& c : cases) {
    ip_layer.reasm.max_bytes = c.limit;
    // The count runs on from case to case, so each case measures the difference from its own
    // start.
    uint16_t evicted = ip_layer.reasm.evicted;
    for (int i = 0; i < c.datagrams; ++i) {
      // The loop index serves as the id, which makes every fragment a separate datagram and lets
      // the ids left over show which were evicted.
      EXPECT_EQ(fragment(whole, 16, 16, true, 0, static_cast<uint16_t>(i)), nullptr);
      ASSERT_LE(ip_layer.reasm.bytes, c.limit) << c.name << " after datagram " << i;
    }
    // The newest is always kept, the oldest went first: the ids held are
    // the last ones sent, without a gap.
    ASSERT_NE(ip_layer.reasm.list, nullptr) << c.name;
    int held = 0;
    // New entries go to the front of the list, so the walk must meet the ids counting down from
    // the last one sent.
    int expect_id = c.datagrams - 1;
    for (const reasm_entry* e = ip_layer.reasm.list; e; e = e->next, --expect_id, ++held)
      EXPECT_EQ(e->id, expect_id) << c.name;
    // Every datagram is either still held or counted as evicted; none may vanish uncounted.
    EXPECT_EQ(ip_layer.reasm.evicted - evicted, c.datagrams - held) << c.name;
    EXPECT_LT(held, c.datagrams) << c.name << ": the limit was never reached";
    // A held datagram still completes.
    pktbuf* done = fragment(whole, 0, 16, true, 0, static_cast<uint16_t>(c.datagrams - 1));
    EXPECT_EQ(done, nullptr);
    // The held run 16..32 now has 0..16 before it, and this piece brings 32..64 and the end,
    // giving all 64 bytes.
    done = fragment(whole, 32, 32, false, 0, static_cast<uint16_t>(c.datagrams - 1));
    ASSERT_NE(done, nullptr) << c.name;
    EXPECT_EQ(take(done), whole) << c.name;
    while (ip_layer.reasm.list) reasm_free(ip_layer.reasm.list);
    EXPECT_EQ(ip_layer.reasm.bytes, 0u) << c.name;
  }
  ip_layer.reasm.max_bytes = saved;
}

TEST_F(ReasmTest, datagram_larger_than_the_limit_is_refused_and_frees_what_it_held) {
  const uint32_t saved = ip_layer.reasm.max_bytes;
  ip_layer.reasm.max_bytes = 3000;
  const bytes whole = filled(4000, 9);
  uint16_t refused = ip_layer.reasm.refused;
  for (unsigned off = 0; off < 4000; off += 200) {
    // Twenty pieces of 200 bytes, with MF clear only at offset 3800. Even that one returns null,
    // since 4000 data bytes cannot be held under a limit of 3000.
    EXPECT_EQ(fragment(whole, off, 200, off + 200 < 4000), nullptr) << off;
    EXPECT_LE(ip_layer.reasm.bytes, ip_layer.reasm.max_bytes) << off;
  }
  EXPECT_GT(ip_layer.reasm.refused - refused, 0);
  while (ip_layer.reasm.list) reasm_free(ip_layer.reasm.list);
  EXPECT_EQ(ip_layer.reasm.bytes, 0u);
  // Expiry gives it back as well.
  ip_layer.reasm.max_bytes = saved;
  // One piece that never completes, under the restored limit, so that the timer alone has to
  // release the charge.
  EXPECT_EQ(fragment(whole, 200, 200, true), nullptr);
  EXPECT_GT(ip_layer.reasm.bytes, 0u);
  for (uint32_t i = 0; i < reasm_ticks; ++i) timer_tick();
  EXPECT_EQ(ip_layer.reasm.list, nullptr);
  EXPECT_EQ(ip_layer.reasm.bytes, 0u);
}

TEST_F(ReasmTest, repeated_out_of_order_fragments_are_charged_once) {
  const bytes whole = filled(64, 1);
  EXPECT_EQ(fragment(whole, 16, 8, true), nullptr);
  const uint32_t once = ip_layer.reasm.bytes;
  // ASSERT stops at the first failure instead of reporting it up to 20000 times. The repeats must
  // neither add to the charge nor complete anything.
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(fragment(whole, 16, 8, true), nullptr);
  EXPECT_EQ(ip_layer.reasm.bytes, once);
  while (ip_layer.reasm.list) reasm_free(ip_layer.reasm.list);
  EXPECT_EQ(ip_layer.reasm.bytes, 0u);
}

TEST_F(ReasmTest, heap_in_its_reserve_takes_no_fragments) {
  const std::size_t saved = core_layer.heap.reserve;
  const bytes whole = filled(64, 1);
  // One byte more than is free now, so the heap already counts as being in its reserve when the
  // fragment arrives.
  core_layer.heap.reserve = heap_free_bytes() + 1;
  uint16_t refused = ip_layer.reasm.refused;
  EXPECT_EQ(fragment(whole, 16, 8, true), nullptr);
  // Refusal must leave no empty entry behind, and it is counted once.
  EXPECT_EQ(ip_layer.reasm.list, nullptr);
  EXPECT_EQ(ip_layer.reasm.refused - refused, 1);
  // A whole datagram is not held, so it still passes.
  pktbuf* alone = fragment(whole, 0, 64, false);
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(take(alone), whole);
  core_layer.heap.reserve = saved;
  EXPECT_EQ(ip_layer.reasm.bytes, 0u);
}

}  // namespace
}  // namespace tessary::test
