// The Linux stand-ins' own rules: how a command line splits into words, the
// version word from the environment, mailbox names and places, and DOS
// paths inside the drive root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command_standin.h"
#include "dv_standin.h"
#include "mailbox_dir.h"
#include "root_path.h"
#include "tests/harness/pty_session.h"
#include "unique_fd.h"

namespace tessary::lzhmail::test {
namespace {

using words = std::vector<std::string>;

// Only spaces and tabs separate words, and runs of them yield no empty words. Quotes, shell
// operators, CR, LF and BEL are ordinary characters of a word.
TEST(CommandStandinTest, words_at_blanks_with_nothing_interpreted) {
  struct row {
    std::string line;
    words expect;
  };
  // The NUL row gives its length, 7, because a string built from the bare literal would already
  // end at "a b" and the row would test nothing.
  const row rows[] = {
      {"\\LZHUF.EXE e a.txt a.lzh", {"\\LZHUF.EXE", "e", "a.txt", "a.lzh"}},
      {"\\LZHUF.EXE ", {"\\LZHUF.EXE"}},
      {"", {}},
      {"   ", {}},
      {" \t a \t\t b  ", {"a", "b"}},
      {"x;touch y", {"x;touch", "y"}},
      {"x && y | z", {"x", "&&", "y", "|", "z"}},
      {"$(y) `z`", {"$(y)", "`z`"}},
      {"'a b' \"c d\"", {"'a", "b'", "\"c", "d\""}},
      {"a\nb\rc", {"a\nb\rc"}},
      {"a\ab", {"a\ab"}},
      {std::string("a b\0c d", 7), {"a", "b"}},  // the line ends at a NUL byte
  };
  for (const row& r : rows) EXPECT_EQ(split_command_line(r.line), r.expect) << "line \"" << r.line << "\"";
}

TEST(VersionWordTest, one_to_four_hexadecimal_digits) {
  struct row {
    const char* text;
    std::optional<std::uint16_t> expect;
  };
  const row rows[] = {
      {"0", 0x0000},   {"0002", 0x0002}, {"021A", 0x021A}, {"021a", 0x021A}, {"219", 0x0219},
      {"FFFF", 0xFFFF}, {"", std::nullopt}, {"12345", std::nullopt}, {"0x21", std::nullopt},
      {"21g", std::nullopt}, {" 21", std::nullopt}, {"-1", std::nullopt},
  };
  for (const row& r : rows) {
    // A value that no row expects, so a parse that returns true without storing its result fails
    // the comparison.
    std::uint16_t v = 0x5A5A;
    bool ok = parse_version_word(r.text, v);
    EXPECT_EQ(ok, r.expect.has_value()) << "\"" << r.text << "\"";
    // The second test keeps a wrongly accepted text from dereferencing an empty optional; the
    // mismatch is already reported above.
    if (ok && r.expect) {
      EXPECT_EQ(v, *r.expect) << "\"" << r.text << "\"";
    }
  }
}

// The longest name allowed is 64 characters. "." and ".." are refused only as whole names, so
// "..x" passes, while a slash or NUL anywhere is refused.
TEST(MailboxNameTest, one_entry_of_the_directory) {
  EXPECT_TRUE(mailbox_name_ok("BRDLZH"));
  EXPECT_TRUE(mailbox_name_ok(std::string(64, 'm')));
  EXPECT_TRUE(mailbox_name_ok("..x"));
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("/BRDLZH"), std::string("a\0b", 3), std::string(65, 'm')})
    EXPECT_FALSE(mailbox_name_ok(bad)) << "\"" << bad << "\"";
}

// Sets or unsets environment variables for the life of the object.
class scoped_env {
 public:
  // The old value is copied before the change, since setenv may invalidate the pointer getenv
  // returned. A null value unsets the variable; an empty string sets it to empty, which is a
  // different case for mailbox_dir.
  scoped_env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // A variable that was unset before is unset again, not left empty.
  ~scoped_env() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MailboxDirTest, dv_dir_else_the_runtime_directory_else_tmp) {
  {
    scoped_env d("DV_DIR", "/some/where");
    scoped_env x("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(mailbox_dir(), "/some/where");
  }
  {
    // An empty DV_DIR counts as unset. DV_DIR is used as it stands, while the runtime directory
    // gets "/dv" appended.
    scoped_env d("DV_DIR", "");
    scoped_env x("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(mailbox_dir(), "/run/user/7/dv");
  }
  {
    scoped_env d("DV_DIR", nullptr);
    scoped_env x("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(mailbox_dir(), "/tmp/dv-" + std::to_string(getuid()));
  }

  sockaddr_un addr;
  socklen_t len = 0;
  ASSERT_TRUE(mailbox_address("/tmp/dv", "BRDLZH", addr, len));
  EXPECT_STREQ(addr.sun_path, "/tmp/dv/BRDLZH");
  EXPECT_EQ(addr.sun_family, AF_UNIX);
  // The directory, a slash and the six letters of the name fill sun_path exactly, leaving no room
  // for the closing NUL: with 108 bytes, 101 + 1 + 6 = 108.
  EXPECT_FALSE(mailbox_address(std::string(sizeof addr.sun_path - 7, 'd'), "BRDLZH", addr, len));
}

// A drive root with a few entries, removed afterwards.
class LzhmailRootTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    make_file("LZHUF.EXE");
    make_file("ab");
    make_file("AB");
    make_file("Ab");
    std::filesystem::create_directory(dir_ + "/Sub");
    make_file("Sub/File.txt");
    // The three links differ in how they try to leave: by an absolute target, by climbing with
    // "..", and by an absolute target that also exists under the root.
    std::filesystem::create_symlink("/etc/passwd", dir_ + "/outside");
    std::filesystem::create_symlink("../../../../etc/passwd", dir_ + "/upward");
    std::filesystem::create_symlink("/Sub/File.txt", dir_ + "/inside");
    // root_resolve and root_open_path take no root argument; they work on the one opened here, so
    // this must succeed before a test body runs.
    ASSERT_TRUE(root_open(dir_.c_str()));
  }
  void make_file(const std::string& name) { tmp_.write(name, name); }

  tessary::test::temp_dir tmp_;
  // Refers to tmp_, which must therefore be declared first.
  const std::string& dir_ = tmp_.path();
};

TEST_F(LzhmailRootTest, dos_paths_resolve_case_insensitively_inside_the_root) {
  struct row {
    const char* dos;
    const char* rel;
  };
  // Results are relative to the root, with forward slashes and the spelling found on disk. For
  // "sub\..\..\sub" the first ".." returns to the root, the second stays there, and the last part
  // matches "Sub". For "aB" the candidates are "AB", "Ab" and "ab", and "AB" sorts first because
  // capitals precede small letters in ASCII.
  const row rows[] = {
      {"\\LZHUF.EXE", "LZHUF.EXE"},
      {"\\lzhuf.exe", "LZHUF.EXE"},
      {"C:\\LzHuF.ExE", "LZHUF.EXE"},
      {"/sub/FILE.TXT", "Sub/File.txt"},
      {"\\SUB\\.\\file.txt", "Sub/File.txt"},
      {"..\\..\\LZHUF.EXE", "LZHUF.EXE"},  // ".." at the root stays there
      {"sub\\..\\..\\sub", "Sub"},
      {"ab", "ab"},                         // an exact match wins
      {"aB", "AB"},                         // else the first in byte order
      {"\\new\\name", "new/name"},          // nothing matches: as given
      {"\\", "."},
      {"", "."},
  };
  for (const row& r : rows) EXPECT_EQ(root_resolve(r.dos), r.rel) << "\"" << r.dos << "\"";
}

TEST_F(LzhmailRootTest, nothing_opens_outside_the_root) {
  unique_fd in(root_open_path("\\sub\\file.txt", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(in);
  // An absolute link is taken from the root, so it reaches the root's own
  // /Sub/File.txt, never the machine's.
  unique_fd inside(root_open_path("inside", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(inside);
  // Each of these ends up at etc/passwd under the root, which the fixture does not create, so the
  // error is ENOENT.
  for (const char* path : {"outside", "upward", "\\..\\etc\\passwd"}) {
    // Cleared so that an ENOENT left by an earlier call cannot satisfy the check.
    errno = 0;
    unique_fd fd(root_open_path(path, O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(fd) << path;
    EXPECT_EQ(errno, ENOENT) << path;
  }
  errno = 0;
  // The view is 11 bytes long: nine of the name, the NUL and "x". Cutting it at the NUL would open
  // the existing LZHUF.EXE, so the call has to refuse the whole path.
  EXPECT_LT(root_open_path(std::string_view("LZHUF.EXE\0x", 11), O_RDONLY | O_CLOEXEC), 0);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tessary::lzhmail::test
