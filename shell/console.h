// Console and line editor.
#pragma once
#include <cstdint>

namespace tessary {

constexpr int16_t key_none = -1;
constexpr int16_t key_f10 = -2;

enum : int16_t { edit_literal = 0, edit_raw = 1, edit_cooked = 2 };

constexpr int line_buffer_size = 256;

void console_init();
int16_t kb_poll();
int line_edit(int16_t key, char** line);
void editor_set_raw();
void editor_set_cooked();
void editor_echo_on();
void editor_echo_off();

// Editor state, for the applications and tests.
int16_t editor_state();
// Resets the editor to its start-up state (tests).
void editor_reset();

}  // namespace tessary
