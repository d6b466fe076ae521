// The line editor and the keyboard of command and conversation mode.
#pragma once
#include <cstdint>

#include "platform/console_io.h"
#include "services/console.h"

namespace tessary {

constexpr int16_t key_none = -1;
constexpr int16_t key_f10 = con_key_f10;
constexpr int16_t key_up = con_key_up;
constexpr int16_t key_down = con_key_down;
constexpr int16_t key_left = con_key_left;
constexpr int16_t key_right = con_key_right;
constexpr int16_t key_home = con_key_home;
constexpr int16_t key_end = con_key_end;

// How many lines Up and Down can recall.
constexpr int history_lines = 32;

struct history_line {
  char text[line_buffer_size];
  int len;
};

// The line being typed and the lines handed on, kept in memory: the newest
// at history[(history_next - 1) % history_lines]. recall counts how far
// back Up has gone (0: the line being typed, saved in draft while an older
// one is shown).
struct line_editor_state {
  char buffer[line_buffer_size]{};
  int len = 0;  // bytes in the line
  int pos = 0;  // the cursor, 0 to len
  history_line history[history_lines]{};
  int history_count = 0;
  int history_next = 0;
  int recall = 0;
  history_line draft{};
};

// The next key, or key_none; the end of standard input ends the program.
int16_t kb_poll();
// Takes one key; the count of bytes of a line (or raw keys) handed on in
// *line, else 0. A cooked line is edited with Left, Right, Home, End,
// Backspace, Ctrl-U, Ctrl-W and Ctrl-C (which clears it); Up and Down bring
// back lines handed on before (not those typed with echo off); Ctrl-L
// clears the screen and draws the prompt and the line again.
int line_edit(int16_t key, char** line);
// After a pass printed something over the prompt's line: draws the prompt
// and what had been typed again.
void editor_redraw_after_output();
// Resets the editor to its start-up state, its history emptied (tests).
void editor_reset();

}  // namespace tessary
