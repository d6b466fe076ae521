// The line editor and the keyboard.
#include "shell/editor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console_io.h"
#include "platform/exit.h"
#include "services/console.h"

namespace tessary {
namespace {

char buffer[line_buffer_size];
int len = 0;  // bytes in the line
int pos = 0;  // the cursor, 0 to len

// Lines handed on, kept in memory: the newest at history[(next - 1) %
// history_lines]. recall counts how far back Up has gone (0: the line being
// typed, saved in draft while an older one is shown).
struct history_line {
  char text[line_buffer_size];
  int len;
};
history_line history[history_lines];
int history_count = 0;
int history_next = 0;
int recall = 0;
history_line draft;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void put_n(char c, int n) {
  while (n-- > 0) std::fputc(c, stdout);
}
void show(int from, int to) { std::fwrite(buffer + from, 1, static_cast<std::size_t>(to - from), stdout); }

// Removes the k bytes before the cursor from the line and the screen.
void delete_before(int k, bool echo) {
  if (k <= 0) return;
  std::memmove(buffer + pos - k, buffer + pos, static_cast<std::size_t>(len - pos));
  pos -= k;
  len -= k;
  if (!echo) return;
  if (pos == len) {
    for (int i = 0; i < k; ++i) std::fputs("\b \b", stdout);
    return;
  }
  put_n('\b', k);
  show(pos, len);
  put_n(' ', k);
  put_n('\b', len - pos + k);
}

void clear_line(bool echo) {
  if (echo) show(pos, len);
  pos = len;
  delete_before(len, echo);
}

void insert(char c, bool echo) {
  std::memmove(buffer + pos + 1, buffer + pos, static_cast<std::size_t>(len - pos));
  buffer[pos] = c;
  ++len;
  if (echo && c != 0x1a) {
    show(pos, len);
    put_n('\b', len - pos - 1);
  }
  ++pos;
}

// Draws the prompt (when shown) and the line, the cursor where it was.
void draw_line() {
  if (const char* prompt = console_prompt()) std::fputs(prompt, stdout);
  show(0, len);
  put_n('\b', len - pos);
}

// Shows the line `back` steps back in the history (0: the draft).
void recall_line(int back, bool echo) {
  if (back < 0 || back > history_count) return;
  if (recall == 0 && back > 0) {
    std::memcpy(draft.text, buffer, static_cast<std::size_t>(len));
    draft.len = len;
  }
  const history_line& h =
      back == 0 ? draft : history[(history_next - back + history_lines) % history_lines];
  clear_line(echo);
  std::memcpy(buffer, h.text, static_cast<std::size_t>(h.len));
  len = pos = h.len;
  recall = back;
  if (echo) show(0, len);
}

void remember(bool echo) {
  recall = 0;
  if (!echo || len == 0) return;
  const history_line& last = history[(history_next - 1 + history_lines) % history_lines];
  if (history_count > 0 && last.len == len && std::memcmp(last.text, buffer, static_cast<std::size_t>(len)) == 0)
    return;
  history_line& h = history[history_next];
  std::memcpy(h.text, buffer, static_cast<std::size_t>(len));
  h.len = len;
  history_next = (history_next + 1) % history_lines;
  if (history_count < history_lines) ++history_count;
}

// Hands the buffer on: n bytes from its start.
int hand_on(char** line) {
  int n = len;
  len = pos = 0;
  console_prompt_taken();
  *line = buffer;
  return n;
}

// A key that is not a byte: the cursor keys and the history.
void edit_key(int16_t key, bool echo) {
  if (!echo) return;
  switch (key) {
    case key_left:
      if (pos > 0) {
        --pos;
        std::fputc('\b', stdout);
      }
      break;
    case key_right:
      if (pos < len) {
        show(pos, pos + 1);
        ++pos;
      }
      break;
    case key_home:
      put_n('\b', pos);
      pos = 0;
      break;
    case key_end:
      show(pos, len);
      pos = len;
      break;
    case key_up: recall_line(recall + 1, echo); break;
    case key_down: recall_line(recall - 1, echo); break;
    default: break;
  }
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
  const bool echo = editor_echoing();
  // What the editor writes is not a line printed over its own.
  con_line_on_screen(false);
  if (key < 0) {
    // The cursor keys edit a cooked line; raw keys and the key after
    // Ctrl-V are bytes only.
    if (editor_state() == edit_cooked) edit_key(key, echo);
  } else if (editor_state() != edit_cooked) {
    // Raw editing, and the key after Ctrl-V: stored behind what was typed
    // and everything handed on at once, without echo.
    if (editor_state() == edit_literal) editor_set_cooked();
    buffer[len++] = static_cast<char>(key);
    n = hand_on(line);
  } else {
    auto c = static_cast<unsigned char>(key);
    // At the shell's prompt Ctrl-C clears the line and Ctrl-L draws it
    // again; in a session's line they are bytes for the peer.
    int action = c & 0x7f;
    if ((action == 0x03 || action == 0x0c) && !console_prompt()) action = -1;  // stored as typed
    switch (action) {
      case 0x00:
        // A NUL would end the line where it stands: it is not taken.
        break;
      case 0x03:
        // Ctrl-C: the line is cleared.
        clear_line(echo);
        recall = 0;
        break;
      case 0x08:
      case 0x7f:
        if (pos > 0) delete_before(1, echo);
        break;
      case 0x0c:
        // Ctrl-L: a clean screen, the prompt and the line drawn again.
        if (echo) {
          std::fputs(con_is_terminal() ? "\x1b[H\x1b[2J" : "\n", stdout);
          draw_line();
        }
        break;
      case 0x0d:
      case 0x0a:
        // The line end takes two bytes. With 255 bytes typed only the CR
        // fits: the line is handed on ending in CR alone, so no typed byte
        // is lost and nothing is written past the buffer.
        remember(echo);
        buffer[len++] = '\r';
        if (len < line_buffer_size) buffer[len++] = '\n';
        std::fputs("\n", stdout);
        n = hand_on(line);
        break;
      case 0x12:
        if (echo) std::fputs("^R", stdout);
        std::fputs("\n", stdout);
        if (echo) {
          show(0, len);
          put_n('\b', len - pos);
        }
        break;
      case 0x15: clear_line(echo); break;
      case 0x16: editor_set_literal(); break;
      case 0x17: {
        int start = pos;
        while (start > 0 && is_space(static_cast<unsigned char>(buffer[start - 1]))) --start;
        while (start > 0 && !is_space(static_cast<unsigned char>(buffer[start - 1]))) --start;
        // One blank before the word goes with it.
        if (start > 0) --start;
        delete_before(pos - start, echo);
        break;
      }
      default:
        insert(static_cast<char>(c), echo);
        if (len == line_buffer_size) n = hand_on(line);
        break;
    }
  }
  std::fflush(stdout);
  con_line_on_screen(console_prompt() != nullptr);
  return n;
}

void editor_redraw_after_output() {
  if (!con_take_redraw() || !console_prompt()) return;
  if (!con_output_ends_line()) std::fputs("\n", stdout);
  if (editor_echoing()) {
    draw_line();
  } else {
    std::fputs(console_prompt(), stdout);
  }
  std::fflush(stdout);
  con_line_on_screen(true);
}

void editor_reset() {
  editor_set_cooked();
  editor_echo_on();
  len = pos = 0;
  console_prompt_taken();
  history_count = history_next = recall = 0;
  con_line_on_screen(false);
}

}  // namespace tessary
