// The tcp command.
#pragma once
#include <cstdint>

namespace tessary {

int16_t cmd_tcp(int argc, char** argv);

}  // namespace tessary
