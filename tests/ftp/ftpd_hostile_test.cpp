// Hostile command lines: a line that does not fit, or whose name a NUL or a
// lone CR would cut or join, is refused whole and touches nothing; RNFR and
// RNTO refuse links as they are refused everywhere else; CWD takes only a
// directory; NLST of a path names each entry with that path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/ftp/ftpd_fixture.h"

namespace tessary {
namespace {

using test::FtpdFixture;

const char* const users_file = "all x \\ 7\n";

// "DELE incoming/" and a name of 113 bytes fill the 127 bytes of a line.
const std::string short_name(113, 'n');
const std::string long_name = short_name + std::string(14, 'x');  // 127 bytes

class FtpdHostileTest : public FtpdFixture {
 protected:
  void SetUp() override {
    FtpdFixture::SetUp();
    root_.write("ftpusers", users_file);
    root_.mkdir("incoming");
    root_.mkdir("outside");
    for (const std::string& name : files()) root_.write("incoming/" + name, "keep " + name);
    root_.write("outside/secret", "not yours");
    root_.mkdir("pub");
    root_.mkdir("pub/sub");
    root_.write("pub/a.txt", "a");
    root_.write("pub/b.doc", "b");
    // Links: to a file inside, to nothing, out of the root.
    ASSERT_EQ(symlink("keep.txt", root_.full("incoming/tofile").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", root_.full("incoming/dangling").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", root_.full("incoming/out").c_str()), 0);
    t_ = call();
    login(t_, "all", "x");
  }
  static std::vector<std::string> files() {
    return {short_name, "crn-a", "bcr-ab.txt", "bcr-a", "keep.txt", "nul-a"};
  }
  // Every file and link as SetUp made it, and nothing new.
  void expect_untouched(const std::string& what) {
    for (const std::string& name : files()) EXPECT_EQ(root_.read("incoming/" + name), "keep " + name) << what;
    EXPECT_EQ(root_.read("outside/secret"), "not yours") << what;
    for (const char* link : {"tofile", "dangling", "out"})
      EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(root_.full(std::string("incoming/") + link))))
          << what << ": " << link;
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_.full("incoming"))) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, files().size() + 3) << what;
  }
  tcb* t_ = nullptr;
};

const char* const too_long = "501 Command line too long; nothing done\r\n";
const char* const control = "501 NUL or CR inside the command line; nothing done\r\n";

// Each line once acted on another file than the one it names; now each is
// refused, nothing is touched, and the next line is read as before.
TEST_F(FtpdHostileTest, lines_that_do_not_fit_or_hold_nul_or_cr_are_refused_and_touch_nothing) {
  using namespace std::string_literals;
  struct line_case {
    std::string line;  // as sent, its CR LF included
    const char* reply;
  };
  const line_case cases[] = {
      {"DELE incoming/" + long_name + "\r\n", too_long},
      {"RETR incoming/" + long_name + "\r\n", too_long},
      {"STOR incoming/" + long_name + "\r\n", too_long},
      {"APPE incoming/" + long_name + "\r\n", too_long},
      {"RNFR incoming/" + long_name + "\r\n", too_long},
      {"MKD incoming/" + long_name + "\r\n", too_long},
      {"CWD incoming/" + long_name + "\r\n", too_long},
      {"USER " + std::string(300, 'u') + "\r\n", too_long},
      {"DELE incoming/crn-a\r\0-keep.txt\r\n"s, control},
      {"DELE incoming/bcr-a\rb.txt\r\n", control},
      {"DELE incoming/nul-a\0\r\n"s, control},
      {"RETR incoming/keep.txt\0.x\r\n"s, control},
      {"STOR incoming/keep.txt\0\r\n"s, control},
      {"RNFR incoming/bcr-a\r\r\n", control},
      {"MKD incoming/new\rdir\r\n", control},
      {"CWD outside\0\r\n"s, control},
      {"DELE incoming/keep.txt\rDELE incoming/crn-a\r\n", control},
      {"USER all\0\r\n"s, control},
  };
  for (const line_case& c : cases) {
    std::string shown = c.line.substr(0, 40);
    EXPECT_EQ(say(t_, c.line), c.reply) << shown;
    EXPECT_EQ(rec(t_)->state, command_state) << shown;
    EXPECT_EQ(rec(t_)->data, nullptr) << shown;
    // RNFR's refusal leaves nothing for an RNTO to finish.
    EXPECT_EQ(say(t_, "RNTO incoming/renamed\r\n"), "503 RNFR first\r\n") << shown;
    EXPECT_STREQ(rec(t_)->cd, "\\") << shown;
    EXPECT_EQ(say(t_, "NOOP\r\n"), "200 NOOP ok\r\n") << shown;
    expect_untouched(shown);
  }
  // Still logged in as before: the refused USER logged nobody out.
  EXPECT_EQ(say(t_, "PWD\r\n"), "257 \"\\\" is current directory\r\n");
  // A line that fills the buffer exactly is carried out, and the name it
  // gives is the one acted on.
  EXPECT_EQ(say(t_, "DELE incoming/" + short_name + "\r\n"), "250 File deleted\r\n");
  EXPECT_FALSE(root_.exists("incoming/" + short_name));
  EXPECT_EQ(root_.read("incoming/keep.txt"), "keep keep.txt");
}

// The line reader's own account of what it could not keep.
TEST_F(FtpdHostileTest, the_line_reader_reports_what_the_kept_text_does_not_show) {
  using namespace std::string_literals;
  struct piece_case {
    std::vector<std::string> pieces;
    uint8_t fault;
  };
  const piece_case cases[] = {
      {{"NOOP\r\n"}, 0},
      {{"NOOP\r", "\n"}, 0},
      {{"NOOP\n"}, 0},
      {{std::string(127, 'x') + "\r\n"}, 0},
      {{std::string(128, 'x') + "\r\n"}, line_cut},
      {{std::string(100, 'x'), std::string(100, 'x') + "\r\n"}, line_cut},
      {{"a\0b\r\n"s}, line_nul},
      {{"a\rb\r\n"}, line_bare_cr},
      {{"a\r", "b\r\n"}, line_bare_cr},
      {{"a\r\r\n"}, line_bare_cr},
      {{"a\r\0\r\n"s}, line_bare_cr | line_nul},
      {{std::string(130, 'x') + "\r\0\n"s}, line_cut | line_nul | line_bare_cr},
  };
  ftp* f = rec(t_);
  for (const piece_case& c : cases) {
    int lines = 0;
    for (const std::string& p : c.pieces)
      for (char ch : p)
        if (ftp_line_byte(f, static_cast<uint8_t>(ch))) {
          ++lines;
          EXPECT_EQ(f->line_fault, c.fault) << c.pieces[0].substr(0, 20);
        }
    EXPECT_EQ(lines, 1) << c.pieces[0].substr(0, 20);
    // The next line starts clean.
    for (char ch : std::string("NOOP\r\n")) ftp_line_byte(f, static_cast<uint8_t>(ch));
    EXPECT_EQ(f->line_fault, 0);
  }
}

// Links are no entries of the disk: RNFR does not take one as its source,
// RNTO neither replaces one nor renames onto one.
TEST_F(FtpdHostileTest, rnfr_and_rnto_refuse_links_as_source_and_as_target) {
  for (const char* link : {"tofile", "dangling", "out"}) {
    std::string from = std::string("RNFR incoming/") + link + "\r\n";
    EXPECT_EQ(say(t_, from), std::string("550 No such file \"\\incoming\\") + link + "\"\r\n") << link;
    EXPECT_EQ(say(t_, "RNTO incoming/renamed\r\n"), "503 RNFR first\r\n") << link;
    ASSERT_EQ(say(t_, "RNFR incoming/keep.txt\r\n"), "350 Ready for RNTO\r\n");
    EXPECT_EQ(say(t_, std::string("RNTO incoming/") + link + "\r\n"),
              std::string("553 Can't rename to \"\\incoming\\") + link + "\"\r\n")
        << link;
    expect_untouched(link);
  }
  // A plain rename beside them still goes.
  ASSERT_EQ(say(t_, "RNFR incoming/keep.txt\r\n"), "350 Ready for RNTO\r\n");
  EXPECT_EQ(say(t_, "RNTO incoming/moved.txt\r\n"), "250 Renamed\r\n");
  EXPECT_EQ(root_.read("incoming/moved.txt"), "keep keep.txt");
}

TEST_F(FtpdHostileTest, cwd_into_a_file_is_refused_and_the_directory_stays) {
  const std::pair<const char*, const char*> cases[] = {
      {"CWD incoming/keep.txt", "550 \"\\incoming\\keep.txt\" is not a directory\r\n"},
      {"CWD /pub/a.txt", "550 \"\\pub\\a.txt\" is not a directory\r\n"},
      {"CWD incoming/tofile", "553 Can't read directory \"\\incoming\\tofile\"\r\n"},
      {"CWD nowhere", "553 Can't read directory \"\\nowhere\"\r\n"},
  };
  for (const auto& [line, reply] : cases) {
    EXPECT_EQ(say(t_, std::string(line) + "\r\n"), reply) << line;
    EXPECT_STREQ(rec(t_)->cd, "\\") << line;
  }
  EXPECT_EQ(say(t_, "CWD pub/sub\r\n"), "257 \"\\pub\\sub\" is current directory\r\n");
}

// NLST of a path answers each name with that path, as given, so that a
// client can fetch every name it was told.
TEST_F(FtpdHostileTest, nlst_of_a_path_names_each_entry_with_that_path) {
  struct nlst_case {
    const char* line;
    const char* names;
  };
  const nlst_case cases[] = {
      {"NLST /pub", "/pub/a.txt\r\n/pub/b.doc\r\n/pub/sub\\\r\n"},
      {"NLST \\pub\\", "\\pub\\a.txt\r\n\\pub\\b.doc\r\n\\pub\\sub\\\r\n"},
      {"NLST pub", "pub\\a.txt\r\npub\\b.doc\r\npub\\sub\\\r\n"},
      {"NLST \\pub\\*.txt", "\\pub\\a.txt\r\n"},
      {"NLST pub/b.doc", "pub/b.doc\r\n"},
      {"NLST -l /pub/*.doc", "/pub/b.doc\r\n"},
      {"NLST *.nothing", ""},
  };
  say(t_, "CWD /\r\n");
  for (const nlst_case& c : cases) {
    next_data_port(t_);
    ASSERT_EQ(say(t_, std::string(c.line) + "\r\n").substr(0, 4), "150 ") << c.line;
    EXPECT_EQ(run_send(data_of(t_)), c.names) << c.line;
    EXPECT_EQ(replies(t_), "226 File sent OK\r\n") << c.line;
  }
  // Without a path the names stand alone, as before.
  ASSERT_EQ(say(t_, "CWD /pub\r\n").substr(0, 4), "257 ");
  next_data_port(t_);
  ASSERT_EQ(say(t_, "NLST\r\n").substr(0, 4), "150 ");
  EXPECT_EQ(run_send(data_of(t_)), "a.txt\r\nb.doc\r\nsub\\\r\n");
}

}  // namespace
}  // namespace tessary
