// The line editor and the keyboard of command and conversation mode.
#pragma once
#include <cstdint>

namespace tessary {

constexpr int16_t key_none = -1;
constexpr int16_t key_f10 = -2;

// The next key, or key_none; the end of standard input ends the program.
int16_t kb_poll();
// Takes one key; the count of bytes of a line (or raw keys) handed on in
// *line, else 0.
int line_edit(int16_t key, char** line);
// Resets the editor to its start-up state (tests).
void editor_reset();

}  // namespace tessary
