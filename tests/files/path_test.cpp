// Path arithmetic: a current directory and an argument make one absolute
// path that never climbs above the root.
#include <gtest/gtest.h>

#include <string>

#include "core/alloc.h"
#include "files/path.h"
#include "tests/harness/arena_check.h"

namespace tessary {
namespace {

using test::ArenaTest;

class PathTest : public ArenaTest {
 protected:
  std::string combine(const std::string& cd, const std::string& arg) {
    char* r = path_combine(cd.c_str(), arg.c_str());
    EXPECT_NE(r, nullptr);
    std::string s = r ? r : "";
    free(r);
    return s;
  }
};

TEST_F(PathTest, combines_the_current_directory_and_the_argument) {
  struct path_case {
    const char* cd;
    const char* arg;
    const char* result;
  };
  const path_case cases[] = {
      {"\\pub", "", "\\pub"},
      {"\\pub", "sub", "\\pub\\sub"},
      {"\\pub", "sub/x", "\\pub\\sub\\x"},
      {"\\pub", "sub\\x", "\\pub\\sub\\x"},
      {"\\pub", "/etc", "\\etc"},
      {"\\pub", "\\etc", "\\etc"},
      {"\\pub", "/", "\\"},
      {"\\pub", "..", "\\"},
      {"\\pub", "../..", "\\"},
      {"\\pub", "../x", "\\x"},
      {"\\pub", "a//b", "\\pub\\a\\b"},
      {"\\pub", "./x/.", "\\pub\\x"},
      {"\\pub", "a/../b", "\\pub\\b"},
      {"\\pub", "  sub", "\\pub\\sub"},
      {"\\pub", "\t sub", "\\pub\\sub"},
      {"\\pub", "sub ", "\\pub\\sub "},
      {"\\pub", "c:\\x", "\\pub\\c:\\x"},
      {"\\pub", "...", "\\pub\\..."},
      {"\\pub", "..x/.x", "\\pub\\..x\\.x"},
      {"\\", "..", "\\"},
      {"/pub/a", "", "\\pub\\a"},
      {"\\Pub\\A", "B", "\\Pub\\A\\B"},  // case is kept
      {"\\pub\\", "x\\\\", "\\pub\\x"},
      // Climbing out never gets above the root, however it is written.
      {"\\pub", "..\\..\\..\\etc\\passwd", "\\etc\\passwd"},
      {"\\pub", "/../../etc", "\\etc"},
      {"\\pub", "\\\\..\\\\..\\\\x", "\\x"},
      {"\\a\\b", "../../../../..", "\\"},
      {"\\a\\b", "x/../../..", "\\"},
      {"", "", "\\"},
      {"", "x", "\\x"},
      // Control bytes are ordinary characters here; the drive root and the
      // permission rules decide what they may name.
      {"\\pub", "a\x01" "b", "\\pub\\a\x01" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(combine(c.cd, c.arg), c.result) << c.cd << " + " << c.arg;
}

TEST_F(PathTest, a_null_argument_gives_none_and_long_paths_fit_their_buffer) {
  EXPECT_EQ(path_combine(nullptr, "x"), nullptr);
  EXPECT_EQ(path_combine("\\", nullptr), nullptr);
  std::string cd = "\\";
  for (int i = 0; i < 200; ++i) cd += "abcdefghij\\";
  std::string arg;
  for (int i = 0; i < 300; ++i) arg += "./k/";
  std::string r = combine(cd, arg);
  EXPECT_EQ(r.size(), cd.size() - 1 + 300 * 2);
  std::string up;
  for (int i = 0; i < 500; ++i) up += "../";
  EXPECT_EQ(combine(cd, up + "z"), "\\z");
  // Only separators: every form of the root.
  EXPECT_EQ(combine(std::string(1000, '\\'), std::string(1000, '/')), "\\");
}

}  // namespace
}  // namespace tessary
