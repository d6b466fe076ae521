// Console set-up and the editor's modes.
#include "services/console.h"

#include <cstdio>
#include <cstdlib>

#include "core/alloc.h"
#include "platform/console_io.h"

namespace tessary {
namespace {

int16_t state = edit_cooked;
bool echo = true;
// Large enough for a window of data shown in one pass: the main loop
// flushes it once per pass (and after every prompt, command and key).
char stdout_buffer[64 * 1024];
const char* prompt = nullptr;

}  // namespace

void console_init() {
  // The auxiliary and printer streams have no counterpart here.
  heap_init();
  // The console's set-up may give the screen a stream of its own, so the
  // buffer is set after it.
  con_setup();
  std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
}

void console_show_prompt(const char* text) {
  prompt = text;
  std::fputs(text, stdout);
  std::fflush(stdout);
  con_line_on_screen(true);
}

const char* console_prompt() { return prompt; }

void console_prompt_taken() {
  prompt = nullptr;
  con_line_on_screen(false);
}

void editor_set_raw() { state = edit_raw; }
void editor_set_cooked() { state = edit_cooked; }
void editor_set_literal() { state = edit_literal; }
void editor_echo_on() { echo = true; }
void editor_echo_off() { echo = false; }
int16_t editor_state() { return state; }
bool editor_echoing() { return echo; }

}  // namespace tessary
