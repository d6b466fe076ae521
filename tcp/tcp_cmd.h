// The tcp command.
#pragma once
#include <cstdint>

#include "core/cmd_table.h"

namespace tessary {

// Its subcommands; the ending row lists them.
extern const cmd_entry tcp_cmds[];

int16_t cmd_tcp(int argc, char** argv);

}  // namespace tessary
