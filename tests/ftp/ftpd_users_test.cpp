// The users-file reader: which line is the user's, the password, and the
// path and permission pairs it grants.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ftp/ftpusers.h"

namespace tessary {
namespace {

// One pair the reader should grant. The path is compared as text, backslash included, and perm as
// the number after reduction to its low 8 bits, so 257 in the file is wanted here as 1.
struct pair_want {
  std::string path;
  int perm;
};

// One row of the table: a whole users file, the log-in tried against it and the outcome. For a
// refused row, anonymous and pairs are placeholders that are not compared.
struct users_case {
  const char* what;
  // A std::string rather than a C string, since one case carries a NUL byte and its length must
  // survive it.
  std::string file;
  const char* user;
  const char* password;
  bool accepted;
  bool anonymous;
  // In the order the line gives them, as the check goes index by index.
  std::vector<pair_want> pairs;
};

// Pads between head and tail with 'p' so that the whole is length characters, line end not
// counted. With the 12-character head "joe secret \", the tail " 4" and length 78, 64 letters go
// in, which makes the path 65 characters long. If head and tail already reach the length, nothing
// is padded or cut.
std::string long_line(const std::string& head, std::size_t length, const std::string& tail) {
  std::string s = head;
  while (s.size() + tail.size() < length) s += 'p';
  return s + tail;
}

TEST(FtpUsersTest, the_first_line_of_the_user_decides_and_grants_its_pairs) {
  const users_case cases[] = {
      {"plain", "joe secret \\pub 1 \\incoming 3\n", "joe", "secret", true, false,
       {{"\\pub", 1}, {"\\incoming", 3}}},
      {"wrong password", "joe secret \\pub 1\n", "joe", "guess", false, false, {}},
      {"unknown user", "joe secret \\pub 1\n", "ann", "secret", false, false, {}},
      {"names match exactly", "Joe secret \\pub 1\n", "joe", "secret", false, false, {}},
      {"any password", "anon * \\pub 1\n", "anon", "me@host", true, true, {{"\\pub", 1}}},
      {"comments and lines without a space", "#joe secret \\ 7\njoe\njoe secret \\a 1\n", "joe", "secret", true,
       false, {{"\\a", 1}}},
      {"later lines are not looked at", "joe old \\a 1\njoe secret \\b 1\n", "joe", "secret", false, false, {}},
      {"no space after the password", "joe secret\n", "joe", "secret\n", false, false, {}},
      {"password then nothing", "joe secret \n", "joe", "secret", true, false, {}},
      {"a pair needs a space after its path", "joe secret \\a 1 \\b\n", "joe", "secret", true, false,
       {{"\\a", 1}}},
      {"the number stops at its first non-digit", "joe secret \\a 5x \\b 2\n", "joe", "secret", true, false,
       {{"\\a", 5}}},
      {"low 8 bits of the number", "joe secret \\a 257 \\b 0\n", "joe", "secret", true, false,
       {{"\\a", 1}, {"\\b", 0}}},
      {"at most 8 pairs", "j p \\1 1 \\2 1 \\3 1 \\4 1 \\5 1 \\6 1 \\7 1 \\8 1 \\9 1\n", "j", "p", true, false,
       {{"\\1", 1}, {"\\2", 1}, {"\\3", 1}, {"\\4", 1}, {"\\5", 1}, {"\\6", 1}, {"\\7", 1}, {"\\8", 1}}},
      {"the last line needs its line end", "joe secret \\pub 1", "joe", "secret", false, false, {}},
      {"a line of 78 characters and its line end", long_line("joe secret \\", 78, " 4") + "\n", "joe", "secret",
       true, false, {{long_line("\\", 65, ""), 4}}},
      // Longer lines: what lies beyond the 79th character is dropped, and
      // never read as a line of its own.
      {"the rest of a long line is no user line", long_line("joe secret \\pub 1 \\", 79, "") + "mallory x \\ 7\n",
       "mallory", "x", false, false, {}},
      {"a permission number cut short is dropped", long_line("joe secret \\", 79, " 4") + "7\n", "joe", "secret",
       true, false, {}},
      {"a line cut right at its end keeps its last number", long_line("joe secret \\", 79, " 4") + "\n", "joe",
       "secret", true, false, {{long_line("\\", 66, ""), 4}}},
      {"a NUL byte ends the line's text", std::string("joe secret \\a 1\0 \\b 7\n", 22), "joe", "secret", true,
       false, {{"\\a", 1}}},
      {"CR LF line ends read as text", "joe secret \\a 1\r\n", "joe", "secret", true, false, {{"\\a", 1}}},
  };
  for (const auto& c : cases) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(c.file.data(), 1, c.file.size(), f);
    // The reader starts at the stream's current position, which the write left at the end; a
    // stream also needs repositioning between writing and reading.
    std::rewind(f);
    ftpusers_grant g;
    bool ok = ftpusers_check(f, c.user, c.password, g);
    // Closed before the checks, since a failed ASSERT below returns from the test at once.
    std::fclose(f);
    EXPECT_EQ(ok, c.accepted) << c.what;
    // The grant is compared only when the log-in was both granted and meant to be; a wrong outcome
    // has already been reported above.
    if (!ok || !c.accepted) continue;
    EXPECT_EQ(g.anonymous, c.anonymous) << c.what;
    // Fatal, because the loop below indexes c.pairs by g.pairs and would run past its end if more
    // were granted than wanted.
    ASSERT_EQ(g.pairs, static_cast<int>(c.pairs.size())) << c.what;
    for (int i = 0; i < g.pairs; ++i) {
      EXPECT_EQ(g.path[i], c.pairs[i].path) << c.what << " pair " << i;
      EXPECT_EQ(g.perms[i], c.pairs[i].perm) << c.what << " pair " << i;
    }
  }
}

}  // namespace
}  // namespace tessary
