// The attach command: attach port <comm> <mtu>.
#pragma once
#include <cstdint>

namespace tessary {

int16_t cmd_attach(int argc, char** argv);

}  // namespace tessary
