// The fatal stop: the status reaches the exit, through the stop the shell
// hands down when there is one; the timer list's own check ends that way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "core/fatal.h"
#include "core/timer.h"

namespace tessary {
namespace {

// A stand-in for the console's stop: it says that it ran and with what,
// and exits with the status plus 10 so that the test tells it from a plain
// exit.
[[noreturn]] void marked_stop(int status) {
  std::fprintf(stderr, "stop handed %d\n", status);
  _exit(status + 10);
}

// A stop that forgets to end the program: fatal_stop exits all the same.
void returning_stop(int) { std::fprintf(stderr, "returned\n"); }

class FatalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, without_a_stop_handed_down_the_program_exits_with_the_status) {
  EXPECT_EXIT(
      {
        fatal_set_stop(nullptr);
        fatal_stop(3);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(FatalDeathTest, the_stop_handed_down_runs_with_the_status) {
  EXPECT_EXIT(
      {
        fatal_set_stop(marked_stop);
        fatal_stop(4);
      },
      ::testing::ExitedWithCode(14), "stop handed 4");
}

TEST_F(FatalDeathTest, a_stop_that_returns_still_ends_the_program) {
  EXPECT_EXIT(
      {
        fatal_set_stop(returning_stop);
        fatal_stop(5);
      },
      ::testing::ExitedWithCode(5), "returned");
}

TEST_F(FatalDeathTest, a_timer_list_that_loops_ends_through_the_stop) {
  EXPECT_EXIT(
      {
        fatal_set_stop(marked_stop);
        static net_timer t{};
        t.start = 5;
        timer_start(&t);
        t.next = &t;
        timer_tick();
      },
      ::testing::ExitedWithCode(11), "stop handed 1");
}

}  // namespace
}  // namespace tessary
