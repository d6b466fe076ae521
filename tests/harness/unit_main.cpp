// Entry point of the unit-test programs: the arena is handed to the
// allocator once, as console_init does at start-up, and TCP and UDP register
// with IP as start-up has it do (not in the tests of the layers below IP,
// which link only those layers).
#include <gtest/gtest.h>

#include "core/alloc.h"
#ifndef TESSARY_TEST_BELOW_IP
#include "ip/udp.h"
#include "tcp/input.h"
#endif

int main(int argc, char** argv) {
  tessary::heap_init();
#ifndef TESSARY_TEST_BELOW_IP
  tessary::tcp_register();
  tessary::udp_register();
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
