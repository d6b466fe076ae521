// The resolver's commands: dns (its settings and status) and lookup.
#pragma once
#include <cstdint>

#include "core/cmd_table.h"

namespace tessary {

// Its subcommands; the ending row lists them.
extern const cmd_entry dns_cmds[];

int16_t cmd_dns(int argc, char** argv);
int16_t cmd_lookup(int argc, char** argv);

}  // namespace tessary
