// The core's reset: the host cache is forgotten, while the heap, the
// running timers and the attached interfaces, which live for the whole
// run, are kept.
#include <gtest/gtest.h>

#include "core/alloc.h"
#include "core/core_reset.h"
#include "core/core_state.h"
#include "core/timer.h"
#include "tests/harness/arena_check.h"

namespace tessary::test {
namespace {

class CoreResetTest : public ArenaTest {};

void never(void*) {}

TEST_F(CoreResetTest, running_timer_interface_and_heap_outlive_the_reset_and_the_cache_does_not) {
  net_timer t{};
  t.start = 100;
  t.func = never;
  timer_start(&t);
  slip_port iface{};
  core_layer.iface_list = &iface;
  core_layer.hosts.name = str_dup("gate");
  core_layer.hosts.addr = 0x0A000001;
  const heap_state heap = core_layer.heap;
  const std::size_t free_before = heap_free_bytes();

  core_reset();
  EXPECT_EQ(core_layer.hosts.name, nullptr);
  EXPECT_EQ(core_layer.hosts.addr, 0u);
  EXPECT_EQ(core_layer.timers.list, &t) << "a running timer is its owner's to stop";
  EXPECT_EQ(core_layer.iface_list, &iface);
  EXPECT_EQ(core_layer.heap.base, heap.base);
  EXPECT_EQ(core_layer.heap.reserve, heap.reserve);
  EXPECT_EQ(core_layer.heap.malloc_fails, heap.malloc_fails);
  EXPECT_GT(heap_free_bytes(), free_before) << "the cached name was freed";

  timer_stop(&t);
  core_layer.iface_list = nullptr;
}

}  // namespace
}  // namespace tessary::test
