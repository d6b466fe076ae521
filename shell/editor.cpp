// The line editor and the keyboard.
#include "shell/editor.h"

#include <cstdio>
#include <cstdlib>

#include "platform/console_io.h"
#include "platform/exit.h"
#include "shell/console.h"

namespace tessary {
namespace {

char buffer[line_buffer_size];
int pos = 0;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void rub_out() { std::fputs("\b \b", stdout); }

// Hands the buffer on: n bytes from its start.
int hand_on(char** line) {
  int n = pos;
  pos = 0;
  *line = buffer;
  return n;
}

}  // namespace

int16_t kb_poll() {
  int16_t k = con_poll_key();
  if (k == key_none && con_input_ended()) {
    // The end of standard input ends the program as exit does.
    platform_exit(0);
  }
  return k;
}

int line_edit(int16_t key, char** line) {
  *line = nullptr;
  int n = 0;
  auto c = static_cast<unsigned char>(key);
  const bool echo = editor_echoing();
  if (editor_state() != edit_cooked) {
    // Raw editing, and the key after Ctrl-V: stored behind what was typed
    // and everything handed on at once, without echo.
    if (editor_state() == edit_literal) editor_set_cooked();
    buffer[pos++] = static_cast<char>(c);
    n = hand_on(line);
    std::fflush(stdout);
    return n;
  }
  switch (c & 0x7f) {
    case 0x08:
    case 0x7f:
      if (pos > 0) {
        --pos;
        if (echo) rub_out();
      }
      break;
    case 0x0d:
    case 0x0a:
      // The line end takes two bytes. With 255 bytes typed only the CR
      // fits: the line is handed on ending in CR alone, so no typed byte
      // is lost and nothing is written past the buffer.
      buffer[pos++] = '\r';
      if (pos < line_buffer_size) buffer[pos++] = '\n';
      std::fputs("\n", stdout);
      n = hand_on(line);
      break;
    case 0x12:
      if (echo) std::fputs("^R", stdout);
      std::fputs("\n", stdout);
      if (echo) std::fwrite(buffer, 1, static_cast<std::size_t>(pos), stdout);
      break;
    case 0x15:
      if (echo)
        while (pos > 0) {
          --pos;
          rub_out();
        }
      pos = 0;
      break;
    case 0x16:
      editor_set_literal();
      break;
    case 0x17: {
      bool word = false;
      while (pos > 0) {
        auto b = static_cast<unsigned char>(buffer[pos - 1]);
        if (is_space(b) && word) {
          --pos;
          if (echo) rub_out();
          break;
        }
        if (!is_space(b)) word = true;
        --pos;
        if (echo) rub_out();
      }
      break;
    }
    default:
      buffer[pos++] = static_cast<char>(c);
      if (echo && c != 0x1a) std::fputc(c, stdout);
      if (pos == line_buffer_size) n = hand_on(line);
      break;
  }
  std::fflush(stdout);
  return n;
}

void editor_reset() {
  editor_set_cooked();
  editor_echo_on();
  pos = 0;
}

}  // namespace tessary
