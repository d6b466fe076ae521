// Directory listings: the long, wide and names-only layouts, the order of
// entries, the summary line, the unsorted fallback and the listing file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "files/dir.h"
#include "platform/droot.h"
#include "tests/harness/arena_check.h"
#include "tests/harness/scratch_root.h"
#include "tests/harness/stdout_capture.h"

namespace tessary {
namespace {

using test::ArenaTest;
using test::ScratchRoot;

// Checks directory listings by building small trees in a scratch root and comparing the text that
// comes out. touch makes an entry and sets its local modification time, listing writes the sorted
// or unsorted form to a temporary stream and reads it back, and summary_of splits off the last
// line, whose disk figures vary by machine and so are matched by form. The shared root_ gathers
// entries through a test, so counts and expected lines depend on what was made earlier in it. A
// derived fixture fills the arena to force the unsorted fallback, and the last tests cover the
// listing file and the dir command.
class DirTest : public ArenaTest {
 protected:
  // A file or directory with a given local modification time.
  void touch(const std::string& rel, int year, int mon, int day, int hour, int min, std::size_t size = 0,
             bool dir = false) {
    if (dir)
      root_.mkdir(rel);
    else
      root_.write(rel, std::string(size, 'x'));
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    // A negative value makes mktime work out whether daylight saving applies on that date; a fixed
    // 0 could move a July time by an hour.
    tm.tm_isdst = -1;
    utimbuf times{std::mktime(&tm), std::mktime(&tm)};
    utime(root_.full(rel).c_str(), &times);
  }
  // What a listing writes.
  static std::string listing(const char* pattern, int format, bool sorted = true) {
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    int r = sorted ? list_directory(pattern, format, f) : list_directory_unsorted(pattern, format, f);
    EXPECT_EQ(r, 0);
    // The stream was just written, so it must go back to its start before it can be read.
    std::rewind(f);
    std::string s = test::stream_text(f);
    std::fclose(f);
    return s;
  }
  static std::string summary_of(const std::string& s) {
    // Starting three bytes before the end skips the final CR LF and finds the line end before it.
    // In "ab\r\ncd\r\n", 8 bytes long, the search starts at 5, finds 2 and returns "cd\r\n". With
    // no earlier line end the whole text is the summary.
    std::size_t at = s.rfind("\r\n", s.size() - 3);
    return at == std::string::npos ? s : s.substr(at + 2);
  }

  ScratchRoot root_;
};

const std::regex summary_form(R"((No|[0-9]+) files?\. [0-9][0-9,]* bytes free\. Disk size [0-9][0-9,]* bytes\.\r\n)");

TEST_F(DirTest, a_long_listing_puts_two_entries_to_a_line_and_ends_with_the_summary) {
  touch("README.TXT", 1989, 4, 21, 14, 5, 1234);
  touch("subdir", 1988, 12, 1, 9, 30, 0, true);
  touch("y2k", 2000, 1, 2, 0, 0, 999);
  std::string s = listing("*.*", 1);
  std::string lines = s.substr(0, s.size() - summary_of(s).size());
  // The hour is padded with a blank and the day with a zero. A directory has a trailing backslash
  // and a blank size, and the odd third entry keeps its three separating blanks before the line
  // end.
  EXPECT_EQ(lines,
            "readme.txt        1,234 14:05  4/21/89   subdir\\                  9:30 12/01/88\r\n"
            "y2k                 999  0:00  1/02/00   \r\n");
  EXPECT_TRUE(std::regex_match(summary_of(s), summary_form)) << s;
  EXPECT_EQ(summary_of(s).substr(0, 9), "3 files. ") << "directories count as files";
}

TEST_F(DirTest, the_year_prints_as_two_digits_and_keeps_the_width) {
  struct year_case {
    int year;
    const char* shown;
  };
  // The years cross the century, where a plain year minus 1900 would print three digits: 2000 must
  // give "00", and 1999 and 2099 both give "99".
  const year_case cases[] = {{1980, "80"}, {1999, "99"}, {2000, "00"}, {2009, "09"}, {2026, "26"}, {2099, "99"}};
  for (const auto& c : cases) {
    touch("f", c.year, 7, 4, 12, 30, 5);
    std::string s = listing("f", 1);
    EXPECT_EQ(s.substr(0, s.size() - summary_of(s).size()),
              std::string("f                     5 12:30  7/04/") + c.shown + "   \r\n")
        << c.year;
  }
}

TEST_F(DirTest, the_wide_and_names_only_layouts) {
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) touch(n, 2020, 1, 1, 0, 0);
  EXPECT_EQ(listing("\\", 0), "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\n");
  // Wide names are padded to 15 columns, five to a line, so the sixth starts a second line.
  EXPECT_EQ(listing("\\", -1), "a              b              c              d              e              \r\n"
                               "f              \r\n");
  std::remove(root_.full("f").c_str());
  EXPECT_EQ(listing("", -1), "a              b              c              d              e              \r\n")
      << "exactly five: one line end";
}

TEST_F(DirTest, entries_sort_by_base_then_extension_and_the_fallback_keeps_the_lines) {
  for (const char* n : {"AB.TXT", "A-B", "A.TXT", "B", "abcdefghij.longext", "abcdefgh.ext"}) touch(n, 2020, 1, 1, 0, 0);
  root_.mkdir("Dir.X");
  std::string sorted = listing("*.*", 0);
  // Comparing whole names would put "a-b" before "a.txt", because '-' sorts below '.'. Comparing
  // bases first puts "a" ahead of "a-b".
  EXPECT_EQ(sorted, "a.txt\r\na-b\r\nab.txt\r\nabcdefgh.ext\r\nabcdefghij.longext\r\nb\r\ndir.x\\\r\n");
  // The unsorted listing writes the same lines in search order.
  std::string unsorted = listing("*.*", 0, false);
  // Splits at CR LF and sorts the pieces, so that two listings compare equal whatever their order.
  auto lines = [](const std::string& s) {
    std::vector<std::string> v;
    for (std::size_t at = 0, end; (end = s.find("\r\n", at)) != std::string::npos; at = end + 2)
      v.push_back(s.substr(at, end - at));
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(lines(unsorted), lines(sorted));
  std::string long_unsorted = listing("*.*", 1, false);
  EXPECT_EQ(summary_of(long_unsorted).substr(0, 9), "7 files. ");
}

// Takes every block the arena has, so that the next allocation fails.
struct ArenaHog {
  std::vector<void*> blocks;
  ArenaHog() {
    // Going from large to small lets the later, smaller requests take the fragments that the
    // larger ones could not use. Halving 1 gives 0, which ends the loop.
    for (std::size_t size = 65535 * 16; size >= 1; size /= 2)
      while (void* p = malloc(size)) blocks.push_back(p);
  }
  ~ArenaHog() {
    for (void* p : blocks) free(p);
  }
};

// Taking and giving back the whole arena settles where its free blocks
// meet; done once before the count is taken, the test's own round ends
// with the same total.
class DirShortOfMemoryTest : public DirTest {
 protected:
  // The inner braces destroy the hog, giving its blocks back before the base set-up runs.
  void SetUp() override {
    { ArenaHog settle; }
    DirTest::SetUp();
  }
};

TEST_F(DirShortOfMemoryTest, the_listing_comes_unsorted_with_the_same_lines) {
  for (const char* n : {"delta", "alpha", "charlie", "bravo", "echo.txt"}) touch(n, 2020, 1, 1, 0, 0, 10);
  std::string unsorted = listing("*.*", 1, false);
  std::string sorted = listing("*.*", 1);
  // If both orders were the same, the comparison below could not tell the fallback from a sorted
  // listing.
  ASSERT_NE(sorted, unsorted) << "the directory's own order should differ from the sorted one here";
  for (std::size_t room : {0, 64, 200}) {
    std::string got;
    {
      ArenaHog hog;
      // Room for a few entries at most: the listing starts sorted, runs
      // short, frees what it gathered and starts again unsorted.
      if (room) {
        // The last block taken goes back, then 16-byte pieces are taken until the free total drops
        // below room. The piece that crosses the limit is freed at once and not recorded; the
        // destructor would otherwise free it twice, as it would this block without the pop_back.
        free(hog.blocks.back());
        hog.blocks.pop_back();
        while (void* p = malloc(16)) {
          if (heap_free_total() < room) {
            free(p);
            break;
          }
          hog.blocks.push_back(p);
        }
      }
      // Runs while the hog still holds the arena; got is declared outside the scope so the text
      // outlives it.
      got = listing("*.*", 1);
    }
    // Keeps what summary_of would drop, since free disk space may change between two listings.
    auto body = [](const std::string& s) { return s.substr(0, s.rfind("\r\n", s.size() - 3) + 2); };
    EXPECT_EQ(body(got), body(unsorted)) << "room " << room;
  }
}

TEST_F(DirTest, patterns_widen_directories_and_empty_matches_give_only_the_summary) {
  root_.mkdir("sub");
  touch("sub/one.c", 2020, 1, 1, 0, 0, 1000);
  touch("subway", 2020, 1, 1, 0, 0);
  touch(".hidden", 2020, 1, 1, 0, 0);
  EXPECT_EQ(listing("sub", 0), "one.c\r\n");
  EXPECT_EQ(listing("SUB", 0), "one.c\r\n") << "names match in any case";
  EXPECT_EQ(listing("sub*", 0), "sub\\\r\nsubway\r\n") << "a pattern with '*' is not widened";
  EXPECT_EQ(listing("\\sub\\*.c", 0), "one.c\r\n");
  std::string none = listing("*.zzz", 1);
  EXPECT_TRUE(std::regex_match(none, summary_form)) << none;
  EXPECT_EQ(none.substr(0, 9), "No files.");
  EXPECT_EQ(listing("*.zzz", 0), "");
  EXPECT_EQ(listing("*.zzz", -1), "");
  std::string one = listing("sub", 1);
  // The entry takes 38 columns, then come three blanks and CR LF, 43 bytes in all.
  EXPECT_EQ(one.substr(0, 43), "one.c             1,000  0:00  1/01/20   \r\n")
      << "an odd entry ends its line after its three blanks";
  EXPECT_EQ(summary_of(one).substr(0, 8), "1 file. ");
  std::string b = summary_of(listing("b:*.*", 1));
  EXPECT_TRUE(std::regex_match(b, std::regex(R"([0-9]+ files?\. 0 bytes free\. Disk size 0 bytes\.\r\n)"))) << b
      << "drive B is no drive here";
}

TEST_F(DirTest, sizes_get_thousands_separators) {
  struct group_case {
    const char* in;
    const char* out;
  };
  const group_case cases[] = {{"0", "0"}, {"999", "999"}, {"1000", "1,000"}, {"1234567", "1,234,567"},
                              {"4294967295", "4,294,967,295"}, {"", ""}};
  for (const auto& c : cases) {
    // The commas are inserted in place, so the buffer needs spare room: ten digits grow to 13
    // characters plus the terminator.
    char buf[20];
    std::snprintf(buf, sizeof buf, "%s", c.in);
    group_thousands(buf);
    EXPECT_STREQ(buf, c.out);
  }
  // The date is packed as years since 1980, month and day: 120 means 2100, shown as "00". The
  // 13-character size overruns its column and pushes the time and date three places right.
  dir_entry big{0, 0, (120 << 9) | (1 << 5) | 1, 4294967295u, dir_make_key("big.iso")};
  char out[dir_name_max];
  format_long_entry(out, big);
  EXPECT_STREQ(out, "big.iso      4,294,967,295  0:00  1/01/00");
  // The key is a block of its own that the test must give back.
  free(big.key);
}

TEST_F(DirTest, odd_names_are_shown_safely) {
  touch("bell\x07name", 2020, 1, 1, 0, 0);
  touch(std::string(200, 'L') + ".txt", 2020, 1, 1, 0, 0, 5);
  std::string s = listing("*.*", 0);
  EXPECT_NE(s.find("bell?name\r\n"), std::string::npos) << s;
  EXPECT_NE(s.find(std::string(200, 'l') + ".txt\r\n"), std::string::npos);
  std::string l = listing("*.*", 1);
  // A 204-character name overruns its column uncut, and the size still follows right-aligned in
  // ten places: nine blanks and the 5.
  EXPECT_NE(l.find(std::string(200, 'l') + ".txt         5 "), std::string::npos) << l;
}

TEST_F(DirTest, the_listing_file_reads_back_with_line_feeds_alone) {
  touch("a.txt", 2020, 1, 1, 0, 0);
  touch("b.txt", 2020, 1, 1, 0, 0);
  FILE* f = list_to_tempfile("\\", 0);
  ASSERT_NE(f, nullptr);
  std::string s = test::stream_text(f);
  std::fclose(f);
  EXPECT_EQ(s, "a.txt\nb.txt\n");
}

TEST_F(DirTest, a_long_listing_file_reads_back_whole_whatever_the_read_sizes) {
  // Enough lines that carriage returns fall on every read boundary.
  std::string want;
  for (int i = 0; i < 1500; ++i) {
    char name[16];
    // Zero-padded numbers make the sorted order equal the order of creation, so want can be built
    // in the same loop.
    std::snprintf(name, sizeof name, "f%05d.%c", i, 'a' + i % 26);
    touch(name, 2020, 1, 1, 0, 0);
    want += std::string(name) + "\n";
  }
  // Reads of one byte part every CR from its LF, and 511 to 513 fall on either side of a 512-byte
  // block.
  for (std::size_t chunk : {1, 7, 511, 512, 513, 4096}) {
    FILE* f = list_to_tempfile("*.*", 0);
    ASSERT_NE(f, nullptr);
    std::string got;
    std::vector<char> buf(chunk);
    for (std::size_t n; (n = std::fread(buf.data(), 1, chunk, f)) > 0;) got.append(buf.data(), n);
    std::fclose(f);
    EXPECT_EQ(got, want) << "reads of " << chunk;
  }
}

TEST_F(DirTest, the_dir_command_chooses_wide_by_its_first_word) {
  touch("x.c", 2020, 1, 1, 0, 0);
  root_.mkdir("sub");
  touch("sub/in", 2020, 1, 1, 0, 0);
  struct dir_case {
    std::vector<const char*> words;
    std::string begins;
  };
  // Just the start of the output is compared, as the long layout goes on to disk figures that
  // vary. "-wide" counts as the switch too, while "/W" names an entry in the root that does not
  // exist.
  const dir_case cases[] = {
      {{"dir"}, "sub\\                    "},
      {{"dir", "-w"}, "sub\\           x.c            \r\n"},
      {{"dir", "/w"}, "sub\\           x.c            \r\n"},
      {{"dir", "-wide", "sub"}, "in             \r\n"},
      {{"dir", "/W"}, "No files."},  // '/W' is the pattern
      {{"dir", "sub"}, "in           "},
  };
  for (const auto& c : cases) {
    // Starts at a value other than success, so a result that was not stored fails the check.
    int16_t r = -1;
    std::string out = test::run_command(dir_command, {c.words.begin(), c.words.end()}, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out.substr(0, c.begins.size()), c.begins) << c.words.back() << "\n" << out;
  }
}

}  // namespace
}  // namespace tessary
