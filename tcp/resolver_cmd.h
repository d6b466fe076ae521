// The resolver's commands: dns (its settings and status) and lookup.
#pragma once
#include <cstdint>

namespace tessary {

int16_t cmd_dns(int argc, char** argv);
int16_t cmd_lookup(int argc, char** argv);

}  // namespace tessary
