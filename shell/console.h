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
