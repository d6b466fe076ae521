// Command tables: the record of one command, the parser that splits a line
// into words and runs it through a table, dispatch of a sub-command, and
// the port word that many commands take. Every layer's commands are rows of
// such tables; the shell runs its main table, the FTP client its own.
#pragma once
#include <cstdint>

namespace tessary {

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

// Splits the line into words (quotes, "$" variables, "#" comments) and runs
// the row the first word names by prefix. A line with a quote left open
// runs nothing and returns -1, as one no row takes does; cmd_split_fault
// then says why. More than cmd_max_words words are said so, and nothing
// runs (cmd_refused).
constexpr int16_t cmd_refused = -2;
int16_t cmd_execute(const cmd_entry* table, char* line);
// Why the last line cmd_execute was given could not be split into words
// ("Unterminated quote: no closing \""), or none. The shell says it; the
// FTP client sends such a line to the server as typed.
const char* cmd_split_fault();
// The first row whose name starts with word, or none; then *end is the
// table's ending row.
const cmd_entry* cmd_find_row(const cmd_entry* table, const char* word, const cmd_entry** end);
// Runs argv[1] as a command of the table, with argv[1..] as its words;
// without argv[1], or when it names no row, prints the ending row's usage
// (the list of the subcommands) and returns -1.
int16_t subcmd(const cmd_entry* table, int argc, char** argv);
// A port number word from 1 to 65535; prints "Invalid port %s" and
// returns false for anything else.
bool port_word(const char* text, uint16_t* port);
// A decimal number word from low to high: digits only (no sign, no blank),
// never wrapped. False for anything else, with nothing printed.
bool decimal_word(const char* text, uint32_t low, uint32_t high, uint32_t* value);
// The same, printing "Bad value: WORD (LOW to HIGH)" when it is false.
bool value_word(const char* text, uint32_t low, uint32_t high, uint32_t* value);

}  // namespace tessary
