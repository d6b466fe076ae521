// The drive root: every DOS path stays inside it, whatever the path says
// and wherever a symbolic link inside it points.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "files/dir.h"
#include "platform/droot.h"
#include "tests/harness/arena_check.h"
#include "tests/harness/scratch_root.h"
#include "tests/harness/stdout_capture.h"

namespace tessary {
namespace {

using test::ScratchRoot;

class DrootTest : public test::ArenaTest {
 protected:
  void SetUp() override {
    ArenaTest::SetUp();
    // A secret next to the root, and links inside the root that lead to it.
    char tmpl[] = "/tmp/tessary-outside-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    outside_ = tmpl;
    write_file(outside_ + "/secret", "outside");
    mkdir((outside_ + "/dir").c_str(), 0755);
    root_.mkdir("Pub");
    root_.write("Pub/Inside.TXT", "inside");
    ASSERT_EQ(symlink((outside_ + "/secret").c_str(), root_.full("abs").c_str()), 0);
    ASSERT_EQ(symlink(("../../../../../../.." + outside_ + "/secret").c_str(), root_.full("rel").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), root_.full("outdir").c_str()), 0);
    ASSERT_EQ(symlink("Pub/Inside.TXT", root_.full("good").c_str()), 0);
  }
  void TearDown() override {
    std::filesystem::remove_all(outside_);
    ArenaTest::TearDown();
  }
  static void write_file(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  static std::string read_dos(const char* path) {
    FILE* f = dos_fopen(path, "rb");
    if (!f) return "(none)";
    std::string s = test::stream_text(f);
    std::fclose(f);
    return s;
  }

  ScratchRoot root_;
  std::string outside_;
};

TEST_F(DrootTest, names_resolve_inside_the_root_in_any_case_and_never_above_it) {
  struct read_case {
    const char* path;
    const char* content;
  };
  const read_case cases[] = {
      {"\\pub\\inside.txt", "inside"},
      {"/PUB/INSIDE.txt", "inside"},
      {"pub/./inside.txt", "inside"},
      {"c:\\pub\\inside.txt", "inside"},  // a drive prefix is dropped
      {"\\..\\..\\pub\\inside.txt", "inside"},
      {"pub/../../../pub/inside.txt", "inside"},
      {"good", "(none)"},  // so is one that stays inside: the disk has no links
      {"abs", "(none)"},   // links that leave are refused as if missing
      {"rel", "(none)"},
      {"outdir/secret", "(none)"},
      {"\\outdir\\..\\outdir\\secret", "(none)"},
      {"../secret", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_dos(c.path), c.content) << c.path;
  bool is_dir = false;
  EXPECT_FALSE(dos_stat("abs", is_dir));
  EXPECT_FALSE(dos_exists("outdir"));
  EXPECT_FALSE(dos_writable("abs"));
  EXPECT_EQ(dos_fopen_regular("pub/inside.txt/..", "rb"), nullptr) << "a directory is no file";
  EXPECT_TRUE(dos_stat("\\..", is_dir));
  EXPECT_TRUE(is_dir);
}

TEST_F(DrootTest, nothing_is_made_or_removed_outside_through_a_link) {
  EXPECT_EQ(dos_fopen("outdir/new", "wb"), nullptr);
  EXPECT_NE(dos_mkdir("outdir/d"), 0);
  EXPECT_NE(dos_remove("outdir/secret"), 0);
  EXPECT_NE(dos_rmdir("outdir/dir"), 0);
  FILE* f = dos_fopen("abs", "wb");  // writing through the link itself
  EXPECT_EQ(f, nullptr);
  if (f) std::fclose(f);
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/new"));
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/d"));
  EXPECT_TRUE(std::filesystem::exists(outside_ + "/dir"));
  // A link is no entry: it cannot be removed, and what it points at stays.
  EXPECT_NE(dos_remove("abs"), 0);
  EXPECT_NE(dos_remove("good"), 0);
  EXPECT_TRUE(std::filesystem::exists(root_.full("Pub/Inside.TXT")));
  std::FILE* o = std::fopen((outside_ + "/secret").c_str(), "rb");
  ASSERT_NE(o, nullptr);
  std::fclose(o);
  EXPECT_NE(dos_rmdir("\\"), 0);
  EXPECT_NE(dos_rmdir(".."), 0);
}

TEST_F(DrootTest, very_long_names_and_paths_are_refused_cleanly) {
  EXPECT_EQ(dos_fopen(std::string(5000, 'a').c_str(), "wb"), nullptr);
  EXPECT_NE(dos_mkdir(("\\pub\\" + std::string(300, 'n')).c_str()), 0);
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "\\pub";
  EXPECT_FALSE(dos_exists(deep.c_str()));
  std::string up;
  for (int i = 0; i < 2000; ++i) up += "..\\";
  EXPECT_EQ(read_dos((up + "pub\\inside.txt").c_str()), "inside");
}

// Text mode reads CR LF back as LF, keeps a lone CR and ends at Ctrl-Z,
// whatever the size of the reads: a CR at the end of one read, a run of
// plain bytes longer than the reader's buffer or than one read of the file.
TEST_F(DrootTest, text_mode_reads_cr_lf_as_lf_and_ends_at_ctrl_z_in_reads_of_any_size) {
  struct text_case {
    const char* what;
    std::string file, text;
  };
  const std::string run(20000, 'q');
  const text_case cases[] = {
      {"cr lf", "a\r\nb\r\n", "a\nb\n"},
      {"lone cr", "a\rb", "a\rb"},
      {"cr at the end", "ab\r", "ab\r"},
      {"cr before cr lf", "\r\r\n", "\r\n"},
      {"ctrl-z ends", "x\x1ay\r\n", "x"},
      {"cr before ctrl-z", "\r\x1a", "\r"},
      {"long runs", run + "\r\n" + run + "\rz", run + "\n" + run + "\rz"},
  };
  for (const text_case& c : cases) {
    for (std::size_t buffer : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8192}}) {
      SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(buffer));
      root_.write("text.txt", c.file);
      FILE* f = dos_fopen("text.txt", "r");
      ASSERT_NE(f, nullptr);
      std::vector<char> vbuf(buffer);
      ASSERT_EQ(std::setvbuf(f, vbuf.data(), _IOFBF, buffer), 0);
      std::string got;
      char piece[5];
      for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;) got.append(piece, n);
      std::fclose(f);
      EXPECT_EQ(got.size(), c.text.size());
      EXPECT_TRUE(got == c.text);
    }
  }
}

TEST_F(DrootTest, listings_leave_out_every_link) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  list_directory("\\", 0, f);
  std::rewind(f);
  std::string s = test::stream_text(f);
  std::fclose(f);
  EXPECT_EQ(s, "pub\\\r\n");
  dos_dirent d;
  EXPECT_EQ(dos_find_first("outdir\\*.*", 0x16, d), nullptr);
}

// Below the root too, a link is no entry: it has no status, size or
// identity by any spelling, and its directory's search leaves it out; a
// real entry has them whether it is named as it is or in another case.
TEST_F(DrootTest, a_link_inside_a_directory_has_no_status_and_no_place_in_its_search) {
  ASSERT_EQ(symlink("Inside.TXT", root_.full("Pub/alias").c_str()), 0);
  ASSERT_EQ(symlink((outside_ + "/secret").c_str(), root_.full("Pub/away").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), root_.full("Pub/outdir").c_str()), 0);
  struct stat real;
  ASSERT_EQ(stat(root_.full("Pub/Inside.TXT").c_str(), &real), 0);
  struct status_case {
    const char* path;
    bool there;
  };
  const status_case cases[] = {
      {"Pub/Inside.TXT", true},     // as it is on the disk
      {"\\pub\\inside.txt", true},  // found by its case
      {"PUB/INSIDE.TXT", true},
      {"Pub/alias", false},
      {"pub/ALIAS", false},
      {"Pub/away", false},
      {"Pub/outdir", false},
      {"Pub/outdir/secret", false},
  };
  for (const auto& c : cases) {
    bool is_dir = true;
    dos_file_info info{};
    dos_file_id id{};
    EXPECT_EQ(dos_stat(c.path, is_dir), c.there) << c.path;
    EXPECT_EQ(dos_info(c.path, info), c.there) << c.path;
    EXPECT_EQ(dos_identity(c.path, id), c.there) << c.path;
    if (!c.there) continue;
    EXPECT_FALSE(is_dir) << c.path;
    EXPECT_TRUE(info.is_regular) << c.path;
    EXPECT_EQ(info.size, 6u) << c.path;
    EXPECT_EQ(id.ino, static_cast<uint64_t>(real.st_ino)) << c.path;
    EXPECT_EQ(id.dev, static_cast<uint64_t>(real.st_dev)) << c.path;
  }
  std::vector<std::string> names;
  dos_dirent d;
  dos_search* s = dos_find_first("pub\\*.*", 0x16, d);
  for (bool more = s != nullptr; more; more = dos_find_next(s, d)) names.push_back(d.name);
  dos_find_close(s);
  EXPECT_EQ(names, std::vector<std::string>{"Inside.TXT"});
}

// A file kept from transfers (the users file) stays out of reach by every
// name it has: its own, a hard link, or a case-matched spelling; and a
// name is matched against real entries only, never against a link.
TEST_F(DrootTest, a_kept_file_is_opened_or_removed_by_no_name_and_links_never_match) {
  root_.write("Keep", "kept bytes");
  ASSERT_EQ(link(root_.full("Keep").c_str(), root_.full("Pub/second").c_str()), 0);
  dos_file_id keep{}, other{};
  ASSERT_TRUE(dos_identity("\\keep", keep));
  ASSERT_TRUE(dos_identity("pub\\SECOND", other));
  EXPECT_EQ(keep.dev, other.dev);
  EXPECT_EQ(keep.ino, other.ino);
  EXPECT_FALSE(dos_identity("good", other)) << "a link has no identity";
  struct kept_case {
    const char* path;
    const char* mode;
  };
  const kept_case cases[] = {
      {"\\keep", "rb"}, {"\\KEEP", "r"}, {"pub\\second", "rb"}, {"pub\\second", "wb"}, {"keep", "w"}, {"keep", "ab"},
  };
  for (const auto& c : cases) {
    FILE* f = dos_fopen_regular(c.path, c.mode, &keep);
    EXPECT_EQ(f, nullptr) << c.path << " " << c.mode;
    if (f) std::fclose(f);
    EXPECT_EQ(errno, EACCES) << c.path;
  }
  for (const char* name : {"keep", "pub\\second"}) {
    EXPECT_NE(dos_remove(name, &keep), 0) << name;
    EXPECT_EQ(errno, EACCES) << name;
  }
  EXPECT_EQ(root_.read("Keep"), "kept bytes");
  EXPECT_EQ(root_.read("Pub/second"), "kept bytes");
  // Another file is opened, written and removed as ever.
  FILE* f = dos_fopen_regular("pub\\inside.txt", "wb", &keep);
  ASSERT_NE(f, nullptr);
  std::fputs("rewritten", f);
  std::fclose(f);
  EXPECT_EQ(root_.read("Pub/Inside.TXT"), "rewritten");
  EXPECT_EQ(dos_remove("pub\\inside.txt", &keep), 0);
  // 'sub' finds the directory 'sub', not the link 'SUB' that sorts first.
  root_.mkdir("sub");
  root_.write("sub/x", "real");
  ASSERT_EQ(symlink("Pub", root_.full("SUB").c_str()), 0);
  EXPECT_EQ(read_dos("Sub\\x"), "real");
  EXPECT_EQ(read_dos("\\good"), "(none)");
}

// One lookup tells where a path is and what it names, as dos_resolve and
// dos_info tell it in two: in a directory whose entries fill many reads of
// it, the case-matched spelling that sorts first is found wherever it lies.
TEST_F(DrootTest, a_path_resolves_with_its_status_in_one_lookup_in_any_case) {
  root_.mkdir("Big");
  for (int i = 0; i < 300; ++i) root_.write("Big/entry-with-a-long-name-" + std::to_string(i), "x");
  root_.write("Big/Zeta-Target", "upper");
  root_.write("Big/zeta-target", "lower!");
  ASSERT_EQ(symlink("Zeta-Target", root_.full("Big/ZETA-TARGET-LINK").c_str()), 0);
  struct lookup_case {
    const char* path;
    bool may_be_new;
    bool resolves;
    const char* rel;
    bool exists;
    bool is_dir;
    uint64_t size;
  };
  const lookup_case cases[] = {
      {"/", false, true, ".", true, true, 0},
      {"pub", false, true, "Pub", true, true, 0},
      {"\\PUB\\inside.txt", false, true, "Pub/Inside.TXT", true, false, 6},
      {"pub/new.txt", true, true, "Pub/new.txt", false, false, 0},
      {"pub/new.txt", false, false, "", false, false, 0},
      {"nowhere/new.txt", true, false, "", false, false, 0},
      {"ZETA-TARGET", true, true, "ZETA-TARGET", false, false, 0},  // not in the root
      {"big/ZETA-TARGET", false, true, "Big/Zeta-Target", true, false, 5},
      {"big/zeta-target", false, true, "Big/zeta-target", true, false, 6},
      {"big/zeta-target-link", true, true, "Big/zeta-target-link", false, false, 0},  // a link is none
      {"big/entry-with-a-long-name-299", false, true, "Big/entry-with-a-long-name-299", true, false, 1},
      {"good", true, true, "good", false, false, 0},
      {"outdir/secret", true, false, "", false, false, 0},
  };
  for (const auto& c : cases) {
    std::string rel, plain;
    bool exists = !c.exists;
    dos_file_info info{}, alone{};
    ASSERT_EQ(dos_resolve_info(c.path, rel, c.may_be_new, exists, info), c.resolves) << c.path;
    EXPECT_EQ(dos_resolve(c.path, plain, c.may_be_new), c.resolves) << c.path;
    if (!c.resolves) continue;
    EXPECT_EQ(rel, c.rel) << c.path;
    EXPECT_EQ(plain, rel) << c.path;
    EXPECT_EQ(exists, c.exists) << c.path;
    EXPECT_EQ(dos_info(("/" + rel).c_str(), alone), c.exists) << c.path;
    if (!c.exists) continue;
    EXPECT_EQ(info.is_dir, c.is_dir) << c.path;
    EXPECT_EQ(info.is_regular, !c.is_dir) << c.path;
    EXPECT_EQ(info.size, alone.size) << c.path;
    if (!c.is_dir) {
      EXPECT_EQ(info.size, c.size) << c.path;
    }
    EXPECT_EQ(info.mtime, alone.mtime) << c.path;
  }
}

}  // namespace
}  // namespace tessary
