// The shell's command tables and the shell's own commands.
#pragma once
#include <cstdint>

#include "core/cmd_table.h"

namespace tessary {

extern const cmd_entry main_cmds[];
extern const cmd_entry start_cmds[];
extern const cmd_entry stop_cmds[];

// The shell's own commands.
int16_t cmd_help(int argc, char** argv);
int16_t cmd_exit(int argc, char** argv);
int16_t cmd_hostname(int argc, char** argv);
int16_t cmd_echo(int argc, char** argv);
int16_t cmd_eol(int argc, char** argv);
int16_t cmd_start(int argc, char** argv);
int16_t cmd_stop(int argc, char** argv);

}  // namespace tessary
