// Local ports of outgoing calls: a run starts at a point drawn at random
// below 64512, and the ports run to 65535 and wrap to 1025, never to 0 or
// into the well-known ports.
#include <gtest/gtest.h>

#include "services/services_state.h"
#include "services/session.h"
#include "tests/harness/arena_check.h"

namespace tessary::test {
namespace {

class LocalPortTest : public ArenaTest {
 protected:
  void SetUp() override {
    ArenaTest::SetUp();
    saved_ = services_layer.next_local_port;
  }
  void TearDown() override {
    services_layer.next_local_port = saved_;
    ArenaTest::TearDown();
  }

 private:
  uint16_t saved_ = 0;
};

TEST_F(LocalPortTest, first_port_of_a_run_from_a_draw) {
  struct {
    uint16_t draw, port;
  } cases[] = {
      {0, 1025}, {1, 1026}, {63486, 64511}, {63487, 1025}, {65535, 1025 + 65535 % 63487}, {40000, 41025},
  };
  for (auto& c : cases) {
    EXPECT_EQ(local_port_start(c.draw), c.port) << c.draw;
    EXPECT_GE(local_port_start(c.draw), local_port_first);
    EXPECT_LE(local_port_start(c.draw), local_port_start_last);
  }
}

TEST_F(LocalPortTest, ports_advance_and_wrap_into_the_range) {
  struct {
    uint16_t next;
    uint16_t taken, after;
  } cases[] = {
      {1025, 1025, 1026}, {40000, 40000, 40001}, {65534, 65534, 65535}, {65535, 65535, 1025}, {0, 1025, 1026},
      {80, 1025, 1026},
  };
  for (auto& c : cases) {
    services_layer.next_local_port = c.next;
    EXPECT_EQ(local_port_take(), c.taken) << c.next;
    EXPECT_EQ(services_layer.next_local_port, c.after) << c.next;
  }
}

}  // namespace
}  // namespace tessary::test
