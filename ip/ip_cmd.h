// The ip command.
#pragma once
#include <cstdint>

namespace tessary {

int16_t cmd_ip(int argc, char** argv);

}  // namespace tessary
