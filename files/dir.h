// Directory listings and the dir command.
#pragma once
#include <cstdint>

namespace tessary {

int16_t cmd_dir(int argc, char** argv);

}  // namespace tessary
