// The ping command and its clock.
#pragma once
#include <cstdint>

namespace tessary {

extern uint16_t ping_clock;

int16_t cmd_ping(int argc, char** argv);

}  // namespace tessary
