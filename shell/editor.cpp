// The line editor and the keyboard.
#include "shell/editor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console_io.h"
#include "platform/exit.h"
#include "services/console.h"
#include "shell/shell_state.h"

namespace tessary {
namespace {

// The editor's part of the shell's record.
line_editor_state& ed = shell_layer.editor;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void put_n(char c, int n) {
  while (n-- > 0) std::fputc(c, stdout);
}
void show(int from, int to) { std::fwrite(ed.buffer + from, 1, static_cast<std::size_t>(to - from), stdout); }

// Removes the k bytes before the cursor from the line and the screen.
void delete_before(int k, bool echo) {
  if (k <= 0) return;
  std::memmove(ed.buffer + ed.pos - k, ed.buffer + ed.pos, static_cast<std::size_t>(ed.len - ed.pos));
  ed.pos -= k;
  ed.len -= k;
  if (!echo) return;
  if (ed.pos == ed.len) {
    for (int i = 0; i < k; ++i) std::fputs("\b \b", stdout);
    return;
  }
  put_n('\b', k);
  show(ed.pos, ed.len);
  put_n(' ', k);
  put_n('\b', ed.len - ed.pos + k);
}

void clear_line(bool echo) {
  if (echo) show(ed.pos, ed.len);
  ed.pos = ed.len;
  delete_before(ed.len, echo);
}

void insert(char c, bool echo) {
  std::memmove(ed.buffer + ed.pos + 1, ed.buffer + ed.pos, static_cast<std::size_t>(ed.len - ed.pos));
  ed.buffer[ed.pos] = c;
  ++ed.len;
  if (echo && c != 0x1a) {
    show(ed.pos, ed.len);
    put_n('\b', ed.len - ed.pos - 1);
  }
  ++ed.pos;
}

// Draws the prompt (when shown) and the line, the cursor where it was.
void draw_line() {
  if (const char* prompt = console_prompt()) std::fputs(prompt, stdout);
  show(0, ed.len);
  put_n('\b', ed.len - ed.pos);
}

// Shows the line `back` steps back in the history (0: the draft).
void recall_line(int back, bool echo) {
  if (back < 0 || back > ed.history_count) return;
  if (ed.recall == 0 && back > 0) {
    std::memcpy(ed.draft.text, ed.buffer, static_cast<std::size_t>(ed.len));
    ed.draft.len = ed.len;
  }
  const history_line& h =
      back == 0 ? ed.draft : ed.history[(ed.history_next - back + history_lines) % history_lines];
  clear_line(echo);
  std::memcpy(ed.buffer, h.text, static_cast<std::size_t>(h.len));
  ed.len = ed.pos = h.len;
  ed.recall = back;
  if (echo) show(0, ed.len);
}

void remember(bool echo) {
  ed.recall = 0;
  if (!echo || ed.len == 0) return;
  const history_line& last = ed.history[(ed.history_next - 1 + history_lines) % history_lines];
  if (ed.history_count > 0 && last.len == ed.len &&
      std::memcmp(last.text, ed.buffer, static_cast<std::size_t>(ed.len)) == 0)
    return;
  history_line& h = ed.history[ed.history_next];
  std::memcpy(h.text, ed.buffer, static_cast<std::size_t>(ed.len));
  h.len = ed.len;
  ed.history_next = (ed.history_next + 1) % history_lines;
  if (ed.history_count < history_lines) ++ed.history_count;
}

// Hands the buffer on: n bytes from its start.
int hand_on(char** line) {
  int n = ed.len;
  ed.len = ed.pos = 0;
  console_prompt_taken();
  *line = ed.buffer;
  return n;
}

// A key that is not a byte: the cursor keys and the history.
void edit_key(int16_t key, bool echo) {
  if (!echo) return;
  switch (key) {
    case key_left:
      if (ed.pos > 0) {
        --ed.pos;
        std::fputc('\b', stdout);
      }
      break;
    case key_right:
      if (ed.pos < ed.len) {
        show(ed.pos, ed.pos + 1);
        ++ed.pos;
      }
      break;
    case key_home:
      put_n('\b', ed.pos);
      ed.pos = 0;
      break;
    case key_end:
      show(ed.pos, ed.len);
      ed.pos = ed.len;
      break;
    case key_up: recall_line(ed.recall + 1, echo); break;
    case key_down: recall_line(ed.recall - 1, echo); break;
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
    ed.buffer[ed.len++] = static_cast<char>(key);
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
        ed.recall = 0;
        break;
      case 0x08:
      case 0x7f:
        if (ed.pos > 0) delete_before(1, echo);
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
        ed.buffer[ed.len++] = '\r';
        if (ed.len < line_buffer_size) ed.buffer[ed.len++] = '\n';
        std::fputs("\n", stdout);
        n = hand_on(line);
        break;
      case 0x12:
        if (echo) std::fputs("^R", stdout);
        std::fputs("\n", stdout);
        if (echo) {
          show(0, ed.len);
          put_n('\b', ed.len - ed.pos);
        }
        break;
      case 0x15: clear_line(echo); break;
      case 0x16: editor_set_literal(); break;
      case 0x17: {
        int start = ed.pos;
        while (start > 0 && is_space(static_cast<unsigned char>(ed.buffer[start - 1]))) --start;
        while (start > 0 && !is_space(static_cast<unsigned char>(ed.buffer[start - 1]))) --start;
        // One blank before the word goes with it.
        if (start > 0) --start;
        delete_before(ed.pos - start, echo);
        break;
      }
      default:
        insert(static_cast<char>(c), echo);
        if (ed.len == line_buffer_size) n = hand_on(line);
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
  shell_layer.editor = line_editor_state{};
  console_prompt_taken();
  con_line_on_screen(false);
}

}  // namespace tessary
