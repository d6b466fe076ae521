// The TCB's own checks, on connections in every state and on TCBs spoilt
// one field at a time, and the TCP layer's reset.
#include <gtest/gtest.h>

#include <cstring>

#include "core/core_state.h"
#include "core/timer.h"
#include "tcp/tcb_check.h"
#include "tcp/tcp_layer_state.h"
#include "tcp/tcp_reset_layer.h"
#include "tests/tcp/tcp_fixture.h"

namespace tessary::test {
namespace {

class TcbCheckTest : public TcpTest {};

TEST_F(TcbCheckTest, connections_driven_by_real_segments_are_sound_in_every_state) {
  for (uint8_t i = 0; i < tcp_state_count; ++i) {
    const tcp_state state = static_cast<tcp_state>(i);
    tcb* t = drive_to(state);
    ASSERT_TRUE(t) << tcp_state_name(state);
    const char* bad = tcb_table_check();
    EXPECT_EQ(bad, nullptr) << tcp_state_name(state) << ": " << bad;
    tcp_reset_layer();
    tcp_layer.output_hook = capture_segment;
  }
}

TEST_F(TcbCheckTest, each_broken_invariant_is_named) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  ASSERT_TRUE(queue_received(t, "hello"));
  ASSERT_EQ(tcb_check(t), nullptr);
  struct spoil {
    const char* name;
    void (*apply)(tcb*);
    void (*undo)(tcb*);
    const char* expected;
  };
  const spoil cases[] = {
      {"a state past the last", [](tcb* x) { x->state = static_cast<tcp_state>(tcp_state_count); },
       [](tcb* x) { x->state = tcps_established; }, "no such state"},
      {"snd_pos behind snd_una", [](tcb* x) { x->snd_pos = x->snd_una - 1; },
       [](tcb* x) { x->snd_pos = x->snd_una; }, "snd_pos outside snd_una..snd_nxt"},
      {"rcv_count short of the queue, the window making up for it",
       [](tcb* x) {
         x->rcv_count--;
         x->rcv_wnd++;
       },
       [](tcb* x) {
         x->rcv_count++;
         x->rcv_wnd--;
       },
       "rcv_count differs from the receive queue"},
      {"a window that grew from nowhere", [](tcb* x) { x->rcv_wnd++; }, [](tcb* x) { x->rcv_wnd--; },
       "received data and window do not add up to the user's window"},
      {"recovery without recover", [](tcb* x) { x->opt_flags |= tcpo_in_recovery; },
       [](tcb* x) { x->opt_flags &= static_cast<uint8_t>(~tcpo_in_recovery); }, "recovery without recover"},
      {"a scoreboard past its bound", [](tcb* x) { x->board.count = sack_board_max + 1; },
       [](tcb* x) { x->board.count = 0; }, "scoreboard past its bound"},
      {"a receive queue that loops", [](tcb* x) { x->rcv_queue->next = x->rcv_queue; },
       [](tcb* x) { x->rcv_queue->next = nullptr; }, "the chain loops"},
  };
  for (const spoil& c : cases) {
    c.apply(t);
    const char* got = tcb_check(t);
    EXPECT_STREQ(got ? got : "(sound)", c.expected) << c.name;
    c.undo(t);
    ASSERT_EQ(tcb_check(t), nullptr) << c.name;
  }
  EXPECT_EQ(tcb_table_check(), nullptr);
}

TEST_F(TcbCheckTest, the_layer_reset_deletes_every_tcb_and_puts_the_settings_back) {
  tcb* t = drive_to(tcps_established);
  ASSERT_TRUE(t);
  socket local{our_addr, 99};
  ASSERT_TRUE(tcp_open(&local, nullptr, tcp_server, 0, nullptr, nullptr, nullptr, 0, nullptr));
  ASSERT_EQ(tcp_send(t, pktbuf_from_data("data", 4)), 4);
  ASSERT_TRUE(t->rto.running);
  tcp_layer.defaults.mss = 100;
  tcp_layer.defaults.window = 99;
  tcp_layer.defaults.irtt = 7;
  tcp_layer.guard.syn_max = 1;
  tcp_layer.counters.conin = 5;
  tcp_layer.guard_counters.stuck_reset = 3;
  tcp_reset_layer();
  for (tcb* h : tcp_layer.tcb_table) EXPECT_EQ(h, nullptr);
  EXPECT_EQ(core_layer.timers.list, nullptr) << "a deleted TCB left a timer running";
  EXPECT_EQ(tcp_layer.output_hook, nullptr);
  EXPECT_EQ(tcp_layer.defaults.mss, tcp_start_mss);
  EXPECT_EQ(tcp_layer.defaults.window, tcp_start_window);
  EXPECT_EQ(tcp_layer.defaults.irtt, tcp_start_irtt);
  EXPECT_EQ(std::memcmp(&tcp_layer.guard, &tcp_guard_defaults, sizeof tcp_layer.guard), 0);
  EXPECT_EQ(tcp_layer.counters.conin, 0u);
  EXPECT_EQ(tcp_layer.guard_counters.stuck_reset, 0u);
}

}  // namespace
}  // namespace tessary::test
