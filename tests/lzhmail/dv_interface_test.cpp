// The register and message call layer: the slot layout on the stack, what
// the block keeps between calls, the register calls and text parameters.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dv_interface.h"
#include "far_pointer.h"

namespace tessary::lzhmail::test {
namespace {

// A machine whose interrupt handler the test supplies.
struct seen {
  std::uint8_t vector;
  dv_registers regs;
  // Index of the top word in the stack's word array, not a byte address: the snapshot reads
  // word_at(sp + i).
  std::size_t sp;
  std::vector<std::uint16_t> top;  // the 20 words at the top of the stack
};

// Runs after the snapshot in interrupt() is taken. While it is empty, the registers and the stack
// go back as they were passed.
std::function<void(std::uint8_t, dv_registers&, dv_stack&)> handler;
std::vector<seen> log;

// Logs first and calls the handler second, so the log holds what the call layer passed and not
// what the handler answered. Twenty words are ten doublewords, which covers slots 1 to 10.
void interrupt(std::uint8_t vector, dv_registers& r, dv_stack& st) {
  seen s{vector, r, st.sp, {}};
  for (std::size_t i = 0; i < 20; ++i) s.top.push_back(st.word_at(st.sp + i));
  log.push_back(s);
  if (handler) handler(vector, r, st);
}

const dv_machine machine{interrupt, nullptr};

// dv_block, dv_regs, handler and log outlive a test, so SetUp clears them before attaching the
// machine. TearDown drops the handler because some tests install a lambda that refers to their own
// locals.
class DvLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    handler = nullptr;
    log.clear();
    dv_block.fill(0);
    dv_regs = dv_registers{};
    dv_attach(machine);
  }
  void TearDown() override { handler = nullptr; }
};

TEST_F(DvLayerTest, message_call_lays_slots_1_to_10_on_the_stack_low_word_first_slot_1_on_top) {
  // Gives each slot a value whose halves differ: slot 3 holds 30006003h, so 6003h must lie at word
  // 4 and 3000h at word 5. Swapped halves or shifted slots would both show.
  for (std::size_t i = 1; i < dv_slots; ++i) dv_block[i] = static_cast<std::int32_t>(0x10002000u * i + i);
  // A negative value must cross as its bit pattern. Slot 7 starts at word 2 * (7 - 1) = 12, which
  // is checked on its own at the end.
  dv_block[7] = -2;  // FFFFFFFEh
  dv_regs.ax = 0x00AB;
  dv_message(0x12, 0x34);
  ASSERT_EQ(log.size(), 1u);
  const seen& s = log[0];
  EXPECT_EQ(s.vector, 0x15);
  EXPECT_EQ(s.regs.ax, 0x12AB);  // AH = 12h, AL untouched
  EXPECT_EQ(s.regs.bx, 0x1234);  // BH = message, BL = object
  EXPECT_EQ(dv_block[0], 0x34 + 256 * 0x12);
  for (std::size_t i = 1; i < dv_slots; ++i) {
    auto v = static_cast<std::uint32_t>(dv_block[i]);
    EXPECT_EQ(s.top[2 * (i - 1)], v & 0xFFFF) << "low word of slot " << i;
    EXPECT_EQ(s.top[2 * (i - 1) + 1], v >> 16) << "high word of slot " << i;
  }
  EXPECT_EQ(s.top[12], 0xFFFE);
  EXPECT_EQ(s.top[13], 0xFFFF);
}

TEST_F(DvLayerTest, only_the_low_16_bits_of_slot_0_reach_bx) {
  // 112h * 256 + 3 is 11203h. Slot 0 keeps the whole value, while BX has room for 1203h only, so
  // the interrupt sees message 12h.
  dv_message(0x112, 0x03);
  EXPECT_EQ(dv_block[0], 0x11203);
  EXPECT_EQ(log.at(0).regs.bx, 0x1203);
}

TEST_F(DvLayerTest, the_block_keeps_what_the_previous_call_left_and_the_stack_is_restored) {
  for (std::size_t i = 1; i < dv_slots; ++i) dv_block[i] = static_cast<std::int32_t>(100 + i);
  handler = [](std::uint8_t, dv_registers&, dv_stack& st) {
    // Change slot 3 in place: the third doubleword from the top.
    st.word[st.sp + 4] = 0x5678;
    st.word[st.sp + 5] = 0x1234;
  };
  dv_message(1, 0);
  std::vector<std::int32_t> expect = {101, 102, 0x12345678, 104, 105, 106, 107, 108, 109, 110};
  EXPECT_EQ(std::vector<std::int32_t>(dv_block.begin() + 1, dv_block.end()), expect);

  // A second call without setting any slot passes the same values again,
  // at the same place on the stack.
  handler = nullptr;
  dv_message(2, 0);
  ASSERT_EQ(log.size(), 2u);
  // An equal sp shows that the first call took its doublewords off the stack again. Words 4 and 5
  // show that the handler's change was copied back into the block and is passed on.
  EXPECT_EQ(log[1].sp, log[0].sp);
  EXPECT_EQ(log[1].top[4], 0x5678);
  EXPECT_EQ(log[1].top[5], 0x1234);
  EXPECT_EQ(std::vector<std::int32_t>(dv_block.begin() + 1, dv_block.end()), expect);
}

TEST_F(DvLayerTest, a_call_that_leaves_more_or_fewer_doublewords_shifts_the_slots) {
  for (std::size_t i = 1; i < dv_slots; ++i) dv_block[i] = static_cast<std::int32_t>(i);
  // With one doubleword more on the stack, the ten read back start at -7. Slot 10 receives the old
  // slot 9, and the old value 10 is left over.
  handler = [](std::uint8_t, dv_registers&, dv_stack& st) { st.push(-7); };
  dv_message(0, 1);
  EXPECT_EQ(std::vector<std::int32_t>(dv_block.begin() + 1, dv_block.end()),
            (std::vector<std::int32_t>{-7, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  for (std::size_t i = 1; i < dv_slots; ++i) dv_block[i] = static_cast<std::int32_t>(i);
  // Two doublewords fewer make the old slot 3 the new slot 1, so the last two slots have no value
  // of their own to take.
  handler = [](std::uint8_t, dv_registers&, dv_stack& st) {
    st.pop();
    st.pop();
  };
  dv_message(0, 1);
  // Nothing lies below the ten doublewords: what comes back from there is 0.
  EXPECT_EQ(std::vector<std::int32_t>(dv_block.begin() + 1, dv_block.end()),
            (std::vector<std::int32_t>{3, 4, 5, 6, 7, 8, 9, 10, 0, 0}));
  ASSERT_EQ(log.size(), 2u);
  // The first call ended with a doubleword too many, yet the second starts at the same place: the
  // stack is restored by position and not by counting pops.
  EXPECT_EQ(log[1].sp, log[0].sp);
}

TEST_F(DvLayerTest, presence_call_sets_its_registers_and_reads_the_version_from_bx) {
  struct row {
    std::uint16_t answered;
    std::uint16_t version;
  };
  for (row r : {row{0x0000, 0x0000}, row{0x0002, 0x0200}, row{0x021A, 0x021A}, row{0x0300, 0x0300}}) {
    log.clear();
    // Nonzero registers show that the call sets all four itself, BX = 0 included.
    dv_regs = dv_registers{0x1111, 0x2222, 0x3333, 0x4444};
    handler = [&](std::uint8_t, dv_registers& regs, dv_stack&) { regs.bx = r.answered; };
    dv_call(dv_presence);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].vector, 0x21);
    EXPECT_EQ(log[0].regs.ax, 0x2B01);
    EXPECT_EQ(log[0].regs.bx, 0x0000);
    EXPECT_EQ(log[0].regs.cx, 0x4445);
    EXPECT_EQ(log[0].regs.dx, 0x5351);
    EXPECT_EQ(dv_regs.bx, r.version) << "answered " << r.answered;
  }
}

TEST_F(DvLayerTest, required_version_answered_with_ax_2_is_asked_again_with_the_bytes_swapped) {
  int calls = 0;
  handler = [&](std::uint8_t, dv_registers& regs, dv_stack&) {
    // An answer of 2 in AX makes the call layer ask again with 021Ah turned into 1A02h. It swaps
    // the second answer too, so 3412h ends up as 1234h.
    if (++calls == 1) regs.ax = 0x0002;  // BX comes back unchanged
    else regs.bx = 0x3412;
  };
  // The required version is an input taken from BX, so it has to be set before the call.
  dv_regs.bx = 0x021A;
  dv_call(dv_required);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].vector, 0x15);
  EXPECT_EQ(log[0].regs.ax, 0x110B);
  EXPECT_EQ(log[0].regs.bx, 0x021A);
  EXPECT_EQ(log[1].vector, 0x15);
  EXPECT_EQ(log[1].regs.ax, 0x110B);
  EXPECT_EQ(log[1].regs.bx, 0x1A02);
  EXPECT_EQ(dv_regs.bx, 0x1234);  // the second answer swapped too
}

TEST_F(DvLayerTest, required_version_with_any_other_answer_is_one_call) {
  // The row 0200h has its 2 in the high byte and must not cause a second call. In these rows BX
  // comes back as answered, without a swap.
  for (std::uint16_t ax : {std::uint16_t{0x110B}, std::uint16_t{0x0000}, std::uint16_t{0x0001},
                           std::uint16_t{0x0200}}) {
    log.clear();
    handler = [&](std::uint8_t, dv_registers& regs, dv_stack&) {
      regs.ax = ax;
      regs.bx = 0x0102;
    };
    dv_regs.bx = 0x021A;
    dv_call(dv_required);
    EXPECT_EQ(log.size(), 1u) << "AX " << ax;
    EXPECT_EQ(dv_regs.bx, 0x0102) << "AX " << ax;
  }
}

TEST_F(DvLayerTest, video_call_sets_ax_only) {
  dv_regs = dv_registers{0x1111, 0x2222, 0x3333, 0x4444};
  dv_call(dv_video);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].vector, 0x10);
  EXPECT_EQ(log[0].regs.ax, 0xFE00);
  EXPECT_EQ(log[0].regs.bx, 0x2222);
  EXPECT_EQ(log[0].regs.cx, 0x3333);
  EXPECT_EQ(log[0].regs.dx, 0x4444);
}

TEST(DvTextParameterTest, length_and_far_pointer_name_the_text) {
  static const char text[] = "BRDLZH and more";
  // Only the first 6 bytes are named as a text, though the array goes on. The checks for 7 bytes
  // below rely on this difference.
  dv_text t = string_address(std::string_view(text, 6));
  EXPECT_EQ(t.length, 6);
  EXPECT_NE(t.address, 0);
  // Compares pointers, not characters: the far address must lead back to the very same bytes.
  EXPECT_EQ(far_bytes(t.address, 6), text);
  EXPECT_EQ(t.address, far_pointer(far_segment(t.address), far_offset(t.address)));

  // The same bytes again, and bytes inside them: the same segment.
  EXPECT_EQ(string_address(std::string_view(text, 6)).address, t.address);
  dv_text inner = string_address(std::string_view(text + 2, 3));
  EXPECT_EQ(far_segment(inner.address), far_segment(t.address));
  EXPECT_EQ(far_offset(inner.address), far_offset(t.address) + 2);
  EXPECT_EQ(far_bytes(inner.address, 3), text + 2);

  // Nothing past the region, and no unnamed segment.
  EXPECT_EQ(far_bytes(t.address, 7), nullptr);
  // The inner text starts at offset 2, so 5 bytes would end at 7, one past the 6 named bytes.
  EXPECT_EQ(far_bytes(inner.address, 5), nullptr);
  EXPECT_EQ(far_bytes(0, 1), nullptr);
  EXPECT_EQ(far_bytes(far_pointer(0xFFFF, 0), 1), nullptr);
}

TEST(DvTextParameterTest, far_pointer_is_segment_times_65536_plus_offset) {
  EXPECT_EQ(far_pointer(0x1234, 0x5678), 0x12345678);
  // A segment of 8000h or more sets the sign bit, so the far pointer is a negative number.
  // far_segment must still return B800h without sign extension.
  EXPECT_EQ(far_pointer(0xB800, 0x0010), static_cast<std::int32_t>(0xB8000010u));
  EXPECT_EQ(far_segment(static_cast<std::int32_t>(0xB8000010u)), 0xB800);
  EXPECT_EQ(far_offset(static_cast<std::int32_t>(0xB8000010u)), 0x0010);
  EXPECT_EQ(byte_swap(0x021A), 0x1A02);
}

}  // namespace
}  // namespace tessary::lzhmail::test
