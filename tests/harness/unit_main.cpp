// Entry point of the unit-test programs: the arena is handed to the
// allocator once, as console_init does at start-up, and TCP registers
// with IP as start-up has it do.
#include <gtest/gtest.h>

#include "core/alloc.h"
#include "tcp/input.h"

int main(int argc, char** argv) {
  tessary::heap_init();
  tessary::tcp_register();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
