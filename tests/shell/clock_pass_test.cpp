// The clock pass: one service step for every tick since the last pass.
#include <gtest/gtest.h>

#include "core/timer.h"
#include "ip/ip_state.h"
#include "ip/ping.h"
#include "platform/clock.h"
#include "shell/main_loop.h"
#include "tcp/iss.h"
#include "tcp/tcp_layer_state.h"

namespace tessary {
namespace {

// The tests move time by assigning this. It keeps its last value from test to test, so each test
// sets it before its first pass.
uint16_t fake_now = 0;
uint16_t fake_clock() { return fake_now; }

int expiries = 0;
void count_expiry(void*) { ++expiries; }

class ClockPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_set_source(fake_clock);
    clock_reset();
  }
  void TearDown() override {
    clock_set_source(nullptr);
    clock_reset();
  }
};

// After clock_reset there is no earlier reading to count from, so a clock at 500 must not turn
// into 500 steps.
TEST_F(ClockPassTest, first_pass_only_records_the_clock) {
  fake_now = 500;
  uint16_t ping = ip_layer.ping.clock;
  uint32_t iss = tcp_layer.iss_counter;
  clock_pass();
  EXPECT_EQ(ip_layer.ping.clock, ping);
  EXPECT_EQ(tcp_layer.iss_counter, iss);
}

TEST_F(ClockPassTest, catches_up_every_missed_tick) {
  fake_now = 100;
  // Records 100 as the starting point; the timer is started after it, so exactly the ticks 101,
  // 102 and 103 count against it.
  clock_pass();
  net_timer t{};
  t.start = 3;
  t.func = count_expiry;
  expiries = 0;
  timer_start(&t);
  uint16_t ping = ip_layer.ping.clock;
  uint32_t iss = tcp_layer.iss_counter;
  fake_now = 103;
  clock_pass();
  EXPECT_EQ(static_cast<uint16_t>(ip_layer.ping.clock - ping), 3);
  // Three steps of 250000 each.
  EXPECT_EQ(tcp_layer.iss_counter - iss, 750000u);
  EXPECT_EQ(expiries, 1) << "a timer with 3 ticks left expires during the catch-up";
  clock_pass();
  EXPECT_EQ(static_cast<uint16_t>(ip_layer.ping.clock - ping), 3) << "no tick passed";
}

TEST_F(ClockPassTest, walks_through_the_wrap_of_the_16_bit_count) {
  fake_now = 65534;
  clock_pass();
  uint16_t ping = ip_layer.ping.clock;
  fake_now = 2;
  clock_pass();
  // From 65534 the count goes 65535, 0, 1, 2: four steps. The cast keeps the difference right if
  // the ping clock wraps as well.
  EXPECT_EQ(static_cast<uint16_t>(ip_layer.ping.clock - ping), 4);
}

}  // namespace
}  // namespace tessary
