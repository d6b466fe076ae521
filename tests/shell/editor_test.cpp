// The line editor in its three states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console_io.h"
#include "services/console.h"
#include "shell/editor.h"
#include "tests/harness/arena_check.h"

namespace tessary {
namespace {

// Feeds key codes one at a time to line_edit and compares both the lines it hands on and the bytes
// it prints. keys() and operator+ build the input, mixing typed bytes with cursor keys, and feed()
// plays it and returns the two results together. The editor keeps its state between calls to
// feed(), so a test can type part of a line, switch the mode and go on. The fixture resets the
// editor around each test, and tables whose rows must not affect one another reset it before each
// row.
struct fed {
  std::vector<std::string> lines;  // every line handed on
  std::string echo;                // what the editor printed
};

// A positive result from line_edit is the length of a line; otherwise the pointer must still be
// null. GoogleTest allows one stdout capture at a time, so a caller must end its own before
// calling this.
fed feed(const std::vector<int16_t>& keys) {
  fed f;
  testing::internal::CaptureStdout();
  for (int16_t k : keys) {
    char* line = nullptr;
    int n = line_edit(k, &line);
    if (n > 0) {
      EXPECT_NE(line, nullptr);
      f.lines.emplace_back(line, static_cast<std::size_t>(n));
    } else {
      EXPECT_EQ(line, nullptr);
    }
  }
  f.echo = testing::internal::GetCapturedStdout();
  return f;
}

std::vector<int16_t> keys(const std::string& s) {
  std::vector<int16_t> k;
  // Going through unsigned char keeps bytes from 0x80 up positive: 0x8d becomes 141, not a
  // negative key code.
  for (unsigned char c : s) k.push_back(c);
  return k;
}

std::vector<int16_t> operator+(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<int16_t> left{key_left}, right{key_right}, home{key_home}, end_key{key_end}, up{key_up},
    down{key_down};

// Each round steps back, blanks the cell and steps back again, so rub(3) leaves the cursor three
// columns to the left.
std::string rub(int n) {
  std::string s;
  while (n-- > 0) s += "\b \b";
  return s;
}

class EditorTest : public test::ArenaTest {
 protected:
  void SetUp() override {
    ArenaTest::SetUp();
    con_assume_terminal(0);
    editor_reset();
  }
  void TearDown() override {
    editor_reset();
    con_assume_terminal(-1);
    ArenaTest::TearDown();
  }
};

TEST_F(EditorTest, cooked_keys) {
  // The ctrl-w row rubs out six cells: two trailing blanks, the three letters of "def" and the
  // blank before them, leaving "abc". In the last row 0x8d without its top bit is 0x0d, a CR.
  struct { const char* name; std::string typed; std::vector<std::string> lines; std::string echo; } cases[] = {
      {"line", "ab\r", {"ab\r\n"}, "ab\n"},
      {"lf ends too", "ab\n", {"ab\r\n"}, "ab\n"},
      {"backspace", "abc\b\x7f" "d\r", {"ad\r\n"}, "abc\b \b\b \bd\n"},
      {"backspace on empty", "\b\r", {"\r\n"}, "\n"},
      {"ctrl-u", "abc\x15x\r", {"x\r\n"}, "abc\b \b\b \b\b \bx\n"},
      {"ctrl-r", "ab\x12", {}, "ab^R\nab"},
      {"ctrl-w", "abc def  \x17\r", {"abc\r\n"}, "abc def  " + rub(6) + "\n"},
      {"ctrl-z stored unechoed", "a\x1a\r", {"a\x1a\r\n"}, "a\n"},
      {"top bit cr", "ab\x8d", {"ab\r\n"}, "ab\n"},
  };
  for (const auto& c : cases) {
    // The ctrl-r row never ends its line, so without this its "ab" would run into the next row.
    editor_reset();
    fed f = feed(keys(c.typed));
    EXPECT_EQ(f.lines, c.lines) << c.name;
    EXPECT_EQ(f.echo, c.echo) << c.name;
  }
}

// The cursor keys move within the line; what is typed goes in at the
// cursor, and a key that is not a byte never reaches the line.
TEST_F(EditorTest, cooked_line_edited_at_the_cursor) {
  // A change inside the line reprints the tail and then steps back. In "backspace inside", \b
  // moves onto the X, "c " covers the old tail and its last cell, and two \b return the cursor to
  // before the c.
  struct {
    const char* name;
    std::vector<int16_t> typed;
    std::string line;
    std::string echo;
  } cases[] = {
      {"insert after left", keys("ac") + left + keys("b\r"), "abc\r\n", "ac\bbc\b\n"},
      {"home and end", keys("bc") + home + keys("a") + end_key + keys("d\r"), "abcd\r\n", "bc\b\babc\b\bbcd\n"},
      {"backspace inside", keys("abXc") + left + keys("\b\r"), "abc\r\n", "abXc\b\bc \b\b\n"},
      {"right at the end does nothing", keys("ab") + right + keys("\r"), "ab\r\n", "ab\n"},
      {"left at the start does nothing", keys("a") + home + left + keys("b\r"), "ba\r\n", "a\bba\b\n"},
      {"right steps over a byte", keys("ab") + home + right + keys("X\r"), "aXb\r\n", "ab\b\baXb\b\n"},
      {"ctrl-w before the cursor", keys("one two") + left + keys("\x17\r"), "oneo\r\n",
       "one two\b" "\b\b\bo   \b\b\b\b\n"},
      {"nul is not taken", keys(std::string("a\0b\r", 4)), "ab\r\n", "ab\n"},
      {"up with no history", keys("ab") + up + down + keys("\r"), "ab\r\n", "ab\n"},
  };
  for (const auto& c : cases) {
    // The reset empties the history too, which the "up with no history" row needs after the lines
    // of the rows before it.
    editor_reset();
    fed f = feed(c.typed);
    EXPECT_EQ(f.lines, std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(f.echo, c.echo) << c.name;
  }
}

// At the shell's prompt Ctrl-C clears the line and Ctrl-L draws the prompt
// and the line again; in a session's line (no prompt) both are bytes.
TEST_F(EditorTest, ctrl_c_and_ctrl_l_at_the_prompt_and_in_a_sessions_line) {
  // Ctrl-C with the cursor inside first reprints the tail to reach the end ("bc" after two lefts),
  // then rubs out all three bytes.
  struct {
    const char* name;
    bool at_prompt;
    std::vector<int16_t> typed;
    std::string line;
    std::string echo;
  } cases[] = {
      {"ctrl-c clears", true, keys("abc\x03x\r"), "x\r\n", "p> abc" + rub(3) + "x\n"},
      {"ctrl-c inside clears all", true, keys("abc") + left + left + keys("\x03x\r"), "x\r\n",
       "p> abc\b\bbc" + rub(3) + "x\n"},
      {"ctrl-l draws the line again", true, keys("ab\x0c" "c\r"), "abc\r\n", "p> ab\np> abc\n"},
      {"ctrl-l keeps the cursor", true, keys("ab") + left + keys("\x0c" "X\r"), "aXb\r\n",
       "p> ab\b\np> ab\bXb\b\n"},
      {"ctrl-c in a session's line", false, keys("a\x03\r"), "a\x03\r\n", "a\x03\n"},
      {"ctrl-l in a session's line", false, keys("a\x0c\r"), "a\x0c\r\n", "a\x0c\n"},
  };
  for (const auto& c : cases) {
    editor_reset();
    testing::internal::CaptureStdout();
    if (c.at_prompt) console_show_prompt("p> ");
    std::string prompt = testing::internal::GetCapturedStdout();
    fed f = feed(c.typed);
    EXPECT_EQ(f.lines, std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(prompt + f.echo, c.echo) << c.name;
  }
}

TEST_F(EditorTest, history_recalls_lines_handed_on_before) {
  feed(keys("one\rtwo\rtwo\r"));
  struct {
    const char* name;
    std::vector<int16_t> typed;
    std::string line;
  } cases[] = {
      {"up: the last line", up + keys("\r"), "two\r\n"},
      {"a line repeated is kept once", up + up + keys("\r"), "one\r\n"},
      {"up past the oldest stays there", up + up + up + up + keys("\r"), "one\r\n"},
      {"down again", up + up + up + down + keys("\r"), "two\r\n"},
      {"a recalled line is edited", up + keys("\bo\r"), "two\r\n"},
      {"down to what was being typed", keys("dr") + up + up + down + down + keys("aft\r"), "draft\r\n"},
  };
  // No reset here, since the rows recall what was typed above. A recalled line that is handed on
  // joins the history as the newest, so the order of the rows matters: the edited row finds "two"
  // because the row before it handed that on.
  for (const auto& c : cases) {
    fed f = feed(c.typed);
    EXPECT_EQ(f.lines, std::vector<std::string>{c.line}) << c.name;
  }
  editor_reset();
  fed f = feed(keys("abc\r") + keys("xy") + up);
  EXPECT_EQ(f.echo, "abc\nxy" + rub(2) + "abc") << "the line on the screen is replaced";
}

TEST_F(EditorTest, history_holds_the_last_lines_and_skips_those_typed_unechoed) {
  for (int i = 0; i < history_lines + 8; ++i) feed(keys("line " + std::to_string(i) + "\r"));
  std::vector<int16_t> far;
  for (int i = 0; i < history_lines + 5; ++i) far = far + up;
  fed f = feed(far + keys("\r"));
  EXPECT_EQ(f.lines, std::vector<std::string>{"line 8\r\n"}) << "the oldest of the last " << history_lines;
  static_assert(history_lines >= 20);
  editor_echo_off();
  feed(keys("secret\r"));
  f = feed(up + keys("\r"));
  EXPECT_EQ(f.lines, std::vector<std::string>{"\r\n"}) << "no recall while echo is off";
  editor_echo_on();
  f = feed(up + keys("\r"));
  EXPECT_EQ(f.lines, std::vector<std::string>{"line 8\r\n"}) << "the password is not in the history";
}

TEST_F(EditorTest, echo_off) {
  editor_echo_off();
  // Ctrl-U still empties the line with echo off, so "pw" is missing from what is handed on.
  fed f = feed(keys("pw\x12\x15z\r"));
  EXPECT_EQ(f.lines, std::vector<std::string>{"z\r\n"});
  EXPECT_EQ(f.echo, "\n\n") << "ctrl-r prints only the newline, ctrl-u nothing";
}

TEST_F(EditorTest, full_buffer_hands_on_without_line_end) {
  // The 256th byte fills the buffer and hands the line on with no Enter; the "n" after it is
  // already the next line.
  std::string many(256, 'k');
  fed f = feed(keys(many + "n"));
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], many);
  fed g = feed(keys("\r"));
  EXPECT_EQ(g.lines, std::vector<std::string>{"n\r\n"}) << "the next key started a new line";
}

TEST_F(EditorTest, line_end_with_255_bytes_stays_in_the_buffer) {
  for (const char* end : {"\r", "\n"}) {
    editor_reset();
    // 255 bytes and the CR make 256, which leaves no room for the LF.
    std::string typed(255, 'q');
    fed f = feed(keys(typed + end));
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], typed + "\r") << "every typed byte kept, the CR fits";
    EXPECT_EQ(feed(keys("x\r")).lines, std::vector<std::string>{"x\r\n"});
  }
}

TEST_F(EditorTest, literal_and_raw) {
  // After Ctrl-V the next key is taken as a plain byte and the line is handed on at once, without
  // a line end.
  fed f = feed(keys("ab\x16\x03"));
  EXPECT_EQ(f.lines, std::vector<std::string>{"ab\x03"});
  EXPECT_EQ(editor_state(), edit_cooked);
  feed(keys("ab"));
  editor_set_raw();
  f = feed(keys("c"));
  EXPECT_EQ(f.lines, std::vector<std::string>{"abc"}) << "raw hands on what was typed with the key";
  f = feed(keys("\r\x7f"));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(f.lines, (std::vector<std::string>{"\r", "\x7f"}));
  EXPECT_EQ(f.echo, "");
  editor_set_cooked();
}

}  // namespace
}  // namespace tessary
