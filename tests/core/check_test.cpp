// The packet chain's check, the failed check's way out and the wipe of a
// secret.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/check.h"
#include "core/pktbuf.h"
#include "core/wipe.h"
#include "tests/harness/arena_check.h"

namespace tessary {
namespace {

class CheckTest : public test::ArenaTest {};

// Each case spoils one thing in a sound three-segment chain, the middle one
// a view into the first, and puts it right again before the chain is freed.
TEST_F(CheckTest, pktbuf_check_names_what_is_wrong_with_a_chain) {
  pktbuf* head = pktbuf_from_data("abcdef", 6);
  pktbuf* view = nullptr;
  ASSERT_EQ(pktbuf_dup(&view, head, 2, 3), 3);
  pktbuf_append(&head, view);
  pktbuf_append(&head, pktbuf_from_data("xyz", 3));
  ASSERT_EQ(pktbuf_check(head), nullptr);
  EXPECT_EQ(pktbuf_check(nullptr), nullptr);
  uint32_t bytes = 0;
  EXPECT_EQ(pktbuf_check_counted(head, &bytes), nullptr);
  EXPECT_EQ(bytes, 12u);
  pktbuf* last = head->next->next;

  struct spoil {
    const char* name;
    void (*apply)(pktbuf* head, pktbuf* last);
    void (*undo)(pktbuf* head, pktbuf* last);
    const char* expected;
  };
  const spoil cases[] = {
      {"the last segment points back at the first", [](pktbuf* h, pktbuf* l) { l->next = h; },
       [](pktbuf*, pktbuf* l) { l->next = nullptr; }, "the chain loops"},
      {"a segment points at itself", [](pktbuf*, pktbuf* l) { l->next = l; },
       [](pktbuf*, pktbuf* l) { l->next = nullptr; }, "the chain loops"},
      {"data before the storage", [](pktbuf*, pktbuf* l) { l->data -= 1; }, [](pktbuf*, pktbuf* l) { l->data += 1; },
       "a segment's data lies outside its storage"},
      {"a count past the storage", [](pktbuf*, pktbuf* l) { l->cnt = 4; }, [](pktbuf*, pktbuf* l) { l->cnt = 3; },
       "a segment's count runs past its storage"},
      {"data moved up, count kept", [](pktbuf* h, pktbuf*) { h->data += 1; }, [](pktbuf* h, pktbuf*) { h->data -= 1; },
       "a segment's count runs past its storage"},
      {"a view that counts without data", [](pktbuf* h, pktbuf*) { h->next->data = nullptr; },
       [](pktbuf* h, pktbuf*) { h->next->data = h->data + 2; }, "a view segment counts bytes it does not point to"},
  };
  for (const spoil& c : cases) {
    c.apply(head, last);
    const char* got = pktbuf_check(head);
    EXPECT_STREQ(got ? got : "(sound)", c.expected) << c.name;
    // A spoilt segment is found on its own too; a loop is the chain's.
    const char* alone = pktbuf_check_segment(last);
    if (!alone) alone = pktbuf_check_segment(head);
    if (!alone) alone = pktbuf_check_segment(head->next);
    EXPECT_STREQ(alone ? alone : "the chain loops", c.expected) << c.name;
    c.undo(head, last);
    ASSERT_EQ(pktbuf_check(head), nullptr) << c.name;
  }
  pktbuf_free_chain(head);
}

// A failed check is a program fault: it tells where and what, and aborts.
TEST(CheckDeathTest, a_failed_check_prints_what_failed_and_aborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(check_failed("the chain loops", "core/pktbuf.cpp", 42), "core/pktbuf.cpp:42: check failed: the chain loops");
  EXPECT_DEATH(check_verdict("a byte held twice", "x.cpp", 7), "x.cpp:7: check failed: a byte held twice");
  check_verdict(nullptr, "x.cpp", 7);  // a sound verdict goes on
#ifdef TESSARY_CHECKS
  EXPECT_DEATH(TESSARY_CHECK("spoiled"), "check failed: spoiled");
#else
  // Off in this build: the expression is not even evaluated.
  int evaluated = 0;
  TESSARY_CHECK((++evaluated, "spoiled"));
  EXPECT_EQ(evaluated, 0);
#endif
}

TEST(WipeTest, secure_wipe_clears_exactly_the_bytes_given) {
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  std::memcpy(buffer + 4, "secret!!", 8);
  secure_wipe(buffer + 4, 8);
  EXPECT_EQ(std::string(buffer, 4), "####");
  EXPECT_EQ(std::string(buffer + 4, 8), std::string(8, '\0'));
  EXPECT_EQ(std::string(buffer + 12, 4), "####");
}

}  // namespace
}  // namespace tessary
