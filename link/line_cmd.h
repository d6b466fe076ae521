// The line command: the attached line's mode and counters.
#pragma once
#include <cstdint>

namespace tessary {

int16_t cmd_line(int argc, char** argv);

}  // namespace tessary
