// Bytes from the network as the screen shows them.
#include <gtest/gtest.h>

#include <string>

#include "core/shown_text.h"
#include "tests/harness/arena_check.h"
#include "tests/harness/stdout_capture.h"

namespace tessary {
namespace {

class ShownTextTest : public test::ArenaTest {};

std::string shown(const std::string& in, std::size_t size = 256) {
  std::string out(size, '#');
  std::size_t n = shown_text(out.data(), size, in.data(), in.size());
  EXPECT_EQ(out[n], '\0');
  return out.substr(0, n);
}

TEST_F(ShownTextTest, controls_are_escaped_and_text_passes_in_ascii_and_utf8) {
  struct shown_case {
    std::string in;
    const char* want;
  };
  const shown_case cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"\x1b[2J", "\\x1b[2J"},                            // ESC
      {std::string("a\0b", 3), "a\\x00b"},               // NUL
      {"\r\n\t\a\b", "\\x0d\\x0a\\x09\\x07\\x08"},       // the rest of C0
      {"del\x7f", "del\\x7f"},                           // DEL
      {"\x9b" "31m", "\\x9b31m"},                        // the 8-bit CSI
      {"\x80\x85\x9f", "\\x80\\x85\\x9f"},               // C1, lone bytes
      {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},                 // the CSI in its UTF-8 form
      {"\xc2\x85", "\\xc2\\x85"},                        // NEL in its UTF-8 form
      {"caf\xc3\xa9", "caf\xc3\xa9"},                    // UTF-8 text passes whole
      {"\xc4\x81\xe2\x82\xac\xf0\x9f\x98\x80", "\xc4\x81\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},          // U+00A0 and up
      {"\xe9t\xe9", "\xe9t\xe9"},                        // Latin-1 text passes
      {"\xc2", "\xc2"},                                  // a cut sequence: Latin-1
      {"\xe2\x82", "\xe2\\x82"},                         // its continuation byte is a C1 byte
      {"\xc0\x9b", "\xc0\\x9b"},                         // no overlong form hides a control
      {"back\\slash", "back\\slash"},
  };
  for (const shown_case& c : cases) EXPECT_EQ(shown(c.in), c.want) << c.want;
}

TEST_F(ShownTextTest, a_short_buffer_cuts_before_an_escape_or_sequence_that_does_not_fit) {
  EXPECT_EQ(shown("ab\x1b", 6), "ab");  // "\x1b" needs 4 + the NUL
  EXPECT_EQ(shown("ab\x1b", 7), "ab\\x1b");
  EXPECT_EQ(shown("a\xc3\xa9", 3), "a");
  EXPECT_EQ(shown("a\xc2\x9b", 9), "a");
  EXPECT_EQ(shown("abc", 1), "");
}

TEST_F(ShownTextTest, written_text_keeps_only_the_bytes_named_and_sequences_across_pieces) {
  std::string long_text(63, 'x');
  long_text += "\xc3\xa9\x1b\n";
  std::string out = test::capture_stdout([&] {
    shown_write("a\tb\r\n", 5, "\n\t");
    shown_write(long_text.data(), long_text.size(), "\n");
  });
  EXPECT_EQ(out, "a\tb\\x0d\n" + std::string(63, 'x') + "\xc3\xa9\\x1b\n");
}

}  // namespace
}  // namespace tessary
