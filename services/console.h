// The console: its set-up and restoring, and the editor's modes, which the
// applications switch as their peers ask (a Telnet host that echoes makes
// the editor raw; an FTP client asking for a password turns echo off).
#pragma once
#include <cstdint>

namespace tessary {

enum : int16_t { edit_literal = 0, edit_raw = 1, edit_cooked = 2 };

// The longest line the editor hands on.
constexpr int line_buffer_size = 256;

void console_init();

// The shell's prompt.
constexpr char shell_prompt[] = "tessary> ";
// Shows a prompt; until the line typed after it is handed on, that line is
// drawn again, prompt and all, below any line printed meanwhile.
void console_show_prompt(const char* text);
// The prompt shown before the line being typed, or none; the editor takes
// it away when it hands the line on.
const char* console_prompt();
void console_prompt_taken();
// Raw: every key is handed on at once, unechoed. Cooked: keys are edited
// into a line. Literal: the next key is taken as it is, then cooked again.
void editor_set_raw();
void editor_set_cooked();
void editor_set_literal();
void editor_echo_on();
void editor_echo_off();
int16_t editor_state();
bool editor_echoing();

}  // namespace tessary
