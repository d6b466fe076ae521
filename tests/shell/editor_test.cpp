// The line editor in its three states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/console.h"
#include "shell/editor.h"

namespace tessary {
namespace {

// Passes keys to line_edit one at a time and collects the lines it hands on and the text it
// echoes. The editor keeps its buffer and state between calls, so a half-typed line carries over
// from one feed to the next. The fixture therefore resets it around each test, and loops over
// several cases reset it for each case.
struct fed {
  std::vector<std::string> lines;  // every line handed on
  std::string echo;                // what the editor printed
};

fed feed(const std::vector<int16_t>& keys) {
  fed f;
  testing::internal::CaptureStdout();
  for (int16_t k : keys) {
    char* line = nullptr;
    int n = line_edit(k, &line);
    if (n > 0) {
      EXPECT_NE(line, nullptr);
      // The returned count sets the length, so control bytes and any line end are kept as handed
      // on.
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
  // Going through unsigned char keeps 0x8d at 141 instead of a negative key.
  for (unsigned char c : s) k.push_back(c);
  return k;
}

std::string rub(int n) {
  std::string s;
  while (n-- > 0) s += "\b \b";
  return s;
}

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override { editor_reset(); }
  void TearDown() override { editor_reset(); }
};

TEST_F(EditorTest, cooked_keys) {
  // Ctrl-w removes the trailing blanks, the word and the blank before it: 2 + 3 + 1 gives the six
  // rubouts. 0x8d without its top bit is 0x0d, a CR.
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
    editor_reset();
    fed f = feed(keys(c.typed));
    EXPECT_EQ(f.lines, c.lines) << c.name;
    EXPECT_EQ(f.echo, c.echo) << c.name;
  }
}

TEST_F(EditorTest, echo_off) {
  editor_echo_off();
  fed f = feed(keys("pw\x12\x15z\r"));
  EXPECT_EQ(f.lines, std::vector<std::string>{"z\r\n"});
  EXPECT_EQ(f.echo, "\n\n") << "ctrl-r prints only the newline, ctrl-u nothing";
}

TEST_F(EditorTest, full_buffer_hands_on_without_line_end) {
  std::string many(256, 'k');
  // The 256th key fills the buffer and hands it on at once; "n" then waits for the CR in the next
  // feed.
  fed f = feed(keys(many + "n"));
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], many);
  fed g = feed(keys("\r"));
  EXPECT_EQ(g.lines, std::vector<std::string>{"n\r\n"}) << "the next key started a new line";
}

TEST_F(EditorTest, line_end_with_255_bytes_stays_in_the_buffer) {
  for (const char* end : {"\r", "\n"}) {
    editor_reset();
    std::string typed(255, 'q');
    fed f = feed(keys(typed + end));
    ASSERT_EQ(f.lines.size(), 1u);
    // One place is left after 255 bytes, so the CR goes in and the LF is left out, whichever key
    // ended the line.
    EXPECT_EQ(f.lines[0], typed + "\r") << "every typed byte kept, the CR fits";
    EXPECT_EQ(feed(keys("x\r")).lines, std::vector<std::string>{"x\r\n"});
  }
}

TEST_F(EditorTest, literal_and_raw) {
  // After 0x16 the next key is stored as it is and the line goes out at once, without a line end.
  fed f = feed(keys("ab\x16\x03"));
  EXPECT_EQ(f.lines, std::vector<std::string>{"ab\x03"});
  EXPECT_EQ(editor_state(), edit_cooked);
  feed(keys("ab"));
  editor_set_raw();
  f = feed(keys("c"));
  EXPECT_EQ(f.lines, std::vector<std::string>{"abc"}) << "raw hands on what was typed with the key";
  // In raw state each key is its own line, so CR gains no LF and 0x7f erases nothing.
  f = feed(keys("\r\x7f"));
  EXPECT_EQ(f.lines, (std::vector<std::string>{"\r", "\x7f"}));
  EXPECT_EQ(f.echo, "");
  editor_set_cooked();
}

}  // namespace
}  // namespace tessary
