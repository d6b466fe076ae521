// The attach command: attach port <comm> <mtu> [slip|cslip|adaptive].
#pragma once
#include <cstdint>

namespace tessary {

int16_t cmd_attach(int argc, char** argv);

}  // namespace tessary
