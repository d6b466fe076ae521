// Command tables, the parser and the shell's own settings.
#pragma once
#include <cstdint>

namespace tessary {

struct tcb;

using cmd_func = int16_t (*)(int argc, char** argv);

// One row of a command table; a row with no name ends the table. In the
// ending row, usage is the text printed for a word that matches no row.
struct cmd_entry {
  const char* name;
  cmd_func func;
  int16_t argc_min;   // least argc the handler accepts, command word included
  const char* usage;  // printed after "Usage: " when too few words are given
  const char* errmsg; // printed when the handler returns a negative value
};

constexpr int cmd_max_words = 40;
constexpr int arg_pool_size = 400;

extern const cmd_entry main_cmds[];
extern const cmd_entry start_cmds[];
extern const cmd_entry stop_cmds[];

extern int16_t echo_refuse;
extern int16_t eol_unix;
extern char hostname[64];

int16_t cmd_execute(const cmd_entry* table, char* line);
int16_t subcmd(const cmd_entry* table, int argc, char** argv);
void log_event(const tcb* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A port number word from 1 to 65535; prints "Invalid port %s" and
// returns false for anything else.
bool port_word(const char* text, uint16_t* port);

// The shell's own commands.
int16_t cmd_help(int argc, char** argv);
int16_t cmd_exit(int argc, char** argv);
int16_t cmd_hostname(int argc, char** argv);
int16_t cmd_echo(int argc, char** argv);
int16_t cmd_eol(int argc, char** argv);
int16_t cmd_start(int argc, char** argv);
int16_t cmd_stop(int argc, char** argv);

}  // namespace tessary
