// Console set-up and the editor's modes.
#include "services/console.h"

#include <cstdio>
#include <cstdlib>

#include "core/alloc.h"
#include "platform/console_io.h"
#include "services/services_state.h"

namespace tessary {
namespace {

// Large enough for a window of data shown in one pass: the main loop
// flushes it once per pass (and after every prompt, command and key).
char stdout_buffer[64 * 1024];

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
  services_layer.prompt = text;
  std::fputs(text, stdout);
  std::fflush(stdout);
  con_line_on_screen(true);
}

const char* console_prompt() { return services_layer.prompt; }

void console_prompt_taken() {
  services_layer.prompt = nullptr;
  con_line_on_screen(false);
}

void editor_set_raw() { services_layer.edit_mode = edit_raw; }
void editor_set_cooked() { services_layer.edit_mode = edit_cooked; }
void editor_set_literal() { services_layer.edit_mode = edit_literal; }
void editor_echo_on() { services_layer.echo = true; }
void editor_echo_off() { services_layer.echo = false; }
int16_t editor_state() { return services_layer.edit_mode; }
bool editor_echoing() { return services_layer.echo; }

}  // namespace tessary
