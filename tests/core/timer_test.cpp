// Countdown timers: expiry, restart, order and changes made by expiry
// functions.
#include <gtest/gtest.h>

#include <vector>

#include "core/core_state.h"
#include "core/timer.h"

namespace tessary {
namespace {

// Drives countdown timers by hand, one timer_tick at a time, and records which expiry functions
// ran and in what order. Each probe wraps a timer with orders for its expiry; arm fills it in,
// timer_start puts it in the running list, and on_expire notes the id here before it stops or
// starts timers. That lets the tests change the list in the middle of a tick. The log and
// timer_list are shared by the tests, so the fixture clears the first and checks that the second
// ends empty.
std::vector<int> fired;

struct probe {
  net_timer t{};
  int id = 0;
  net_timer* stop_other = nullptr;
  net_timer* start_other = nullptr;
  bool restart_self = false;
};

void on_expire(void* arg) {
  auto* p = static_cast<probe*>(arg);
  fired.push_back(p->id);
  if (p->stop_other) timer_stop(p->stop_other);
  if (p->start_other) timer_start(p->start_other);
  if (p->restart_self) timer_start(&p->t);
}

void arm(probe& p, int id, uint32_t ticks) {
  p.id = id;
  p.t.start = ticks;
  p.t.func = on_expire;
  // The timer keeps a pointer to its probe, so a probe must stay where it is while its timer runs.
  p.t.arg = &p;
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { fired.clear(); }
  void TearDown() override { EXPECT_EQ(core_layer.timers.list, nullptr) << "a test left a timer running"; }
};

TEST_F(TimerTest, expires_after_its_duration) {
  for (uint32_t d : {1u, 3u, 7u}) {
    fired.clear();
    probe p;
    arm(p, 1, d);
    timer_start(&p.t);
    // This makes d - 1 ticks, none for a duration of 1, so the function must run on tick d
    // exactly.
    for (uint32_t i = 1; i < d; ++i) timer_tick();
    EXPECT_TRUE(fired.empty()) << d;
    timer_tick();
    EXPECT_EQ(fired, std::vector<int>{1}) << d;
    EXPECT_EQ(p.t.state, timer_expired);
  }
}

TEST_F(TimerTest, zero_duration_never_starts) {
  probe p;
  arm(p, 1, 0);
  timer_start(&p.t);
  EXPECT_EQ(p.t.state, timer_stopped);
  for (int i = 0; i < 5; ++i) timer_tick();
  EXPECT_TRUE(fired.empty());
}

TEST_F(TimerTest, restart_reloads_the_count_and_keeps_the_place) {
  probe a, b;
  arm(a, 1, 5);
  arm(b, 2, 5);
  timer_start(&a.t);
  timer_start(&b.t);
  timer_tick();
  timer_tick();
  timer_start(&a.t);
  EXPECT_EQ(a.t.count, 5u);
  EXPECT_EQ(core_layer.timers.list, &b.t) << "a restarted running timer is not moved";
  timer_stop(&a.t);
  timer_stop(&b.t);
}

TEST_F(TimerTest, same_tick_expiries_run_in_insertion_order) {
  probe a, b, c;
  arm(a, 1, 2);
  arm(b, 2, 2);
  arm(c, 3, 2);
  timer_start(&a.t);
  timer_start(&b.t);
  timer_start(&c.t);
  timer_tick();
  timer_tick();
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST_F(TimerTest, expiry_function_restarting_itself_keeps_running) {
  probe a;
  arm(a, 1, 3);
  a.restart_self = true;
  timer_start(&a.t);
  for (int i = 0; i < 3; ++i) timer_tick();
  // The tick must not mark the timer expired after its function has returned, or this restart
  // would be lost.
  EXPECT_EQ(a.t.state, timer_running);
  EXPECT_EQ(a.t.count, 3u);
  timer_stop(&a.t);
}

TEST_F(TimerTest, stopping_a_timer_expiring_on_the_same_tick_prevents_its_call) {
  probe a, b;
  arm(a, 1, 1);
  arm(b, 2, 1);
  a.stop_other = &b.t;
  timer_start(&a.t);
  timer_start(&b.t);
  timer_tick();
  // Both run out on the one tick, and a is called first. Its stop must still reach b, whose time
  // is up but whose function has not been called.
  EXPECT_EQ(fired, std::vector<int>{1});
  EXPECT_EQ(b.t.state, timer_stopped);
}

TEST_F(TimerTest, starting_a_timer_expiring_on_the_same_tick_does_not_lose_the_others) {
  // a's function restarts b, which expired on the same tick; c, behind b,
  // must still have its function called.
  probe a, b, c;
  arm(a, 1, 1);
  arm(b, 2, 1);
  arm(c, 3, 1);
  a.start_other = &b.t;
  timer_start(&a.t);
  timer_start(&b.t);
  timer_start(&c.t);
  timer_tick();
  // The restart takes back b's pending call, so 2 is missing; b now counts afresh and has to be
  // stopped for the fixture's check.
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
  EXPECT_EQ(b.t.state, timer_running);
  timer_stop(&b.t);
}

TEST_F(TimerTest, ticks_to_next_is_the_nearest_running_expiry) {
  // The idle wait sleeps this long, so a wrong answer makes a timer late.
  EXPECT_EQ(timer_ticks_to_next(), UINT32_MAX) << "nothing runs";
  probe a, b, c;
  arm(a, 1, 40);
  arm(b, 2, 7);
  arm(c, 3, 3);
  timer_start(&a.t);
  timer_start(&b.t);
  EXPECT_EQ(timer_ticks_to_next(), 7u);
  timer_tick();
  EXPECT_EQ(timer_ticks_to_next(), 6u) << "counts down with the ticks";
  timer_start(&c.t);
  EXPECT_EQ(timer_ticks_to_next(), 3u);
  timer_stop(&c.t);
  timer_stop(&b.t);
  // Timer a started with 40 and has seen one tick.
  EXPECT_EQ(timer_ticks_to_next(), 39u) << "stopped timers do not count";
  timer_stop(&a.t);
  EXPECT_EQ(timer_ticks_to_next(), UINT32_MAX);
}

TEST_F(TimerTest, catching_up_five_ticks_expires_a_timer_with_three_left) {
  probe a;
  arm(a, 1, 10);
  timer_start(&a.t);
  for (int i = 0; i < 7; ++i) timer_tick();
  EXPECT_EQ(a.t.count, 3u);
  // The function runs on the third of these ticks, and the two that follow must not call it again.
  for (int i = 0; i < 5; ++i) timer_tick();
  EXPECT_EQ(fired, std::vector<int>{1});
}

TEST(TimerDeathTest, a_timer_linked_to_itself_ends_the_program) {
  // In this style the child runs the test program afresh, so the looped list never exists in the
  // parent. With five ticks to go the timer cannot expire on the first, so the exit comes from the
  // list check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static net_timer t{};
        t.start = 5;
        timer_start(&t);
        t.next = &t;
        timer_tick();
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tessary
