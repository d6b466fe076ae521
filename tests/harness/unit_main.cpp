// Entry point of the unit-test programs: the arena is handed to the
// allocator once, as console_init does at start-up.
#include <gtest/gtest.h>

#include "core/alloc.h"

int main(int argc, char** argv) {
  tessary::heap_init();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
