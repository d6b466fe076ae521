// Addresses, sockets, the host table and the text helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/addr.h"
#include "platform/droot.h"
#include "tests/harness/arena_check.h"

namespace tessary {
namespace {

// Four numbers from 0 to 255 and nothing else: a number out of range or a
// part too many or too few is no address, never another one wrapped.
class AddrParseTest : public test::ArenaTest {};

TEST_F(AddrParseTest, parse_cases) {
  struct { const char* text; ipaddr want; } cases[] = {
      {"10.0.0.2", 0x0a000002},  {"255.255.255.255", 0xffffffff}, {"010.000.000.001", 0x0a000001},
      {"10.0.0.2 name", 0x0a000002}, {"10.0.0.2]", 0x0a000002},
      {"10", 0},  {"1.2", 0}, {"1.2.3", 0}, {"1.2.3.4.5", 0}, {"1.2.4.300", 0}, {"300.1.1.1", 0},
      {"10.0.0.256", 0}, {"", 0}, {"1..3.4", 0}, {"1.2.3.0004", 0}, {"1.2.3.4x", 0}, {"-1.2.3.4", 0},
      {"1.2.3.99999999999", 0},
  };
  for (auto c : cases) EXPECT_EQ(addr_parse(c.text), c.want) << c.text;
}

TEST_F(AddrParseTest, bracketed_addresses) {
  struct { const char* text; bool ok; ipaddr want; } cases[] = {
      {"[10.0.0.1]", true, 0x0a000001}, {"[10.0.0.1", true, 0x0a000001}, {"[0.0.0.0]", true, 0},
      {"[300.1.1.1]", false, 0},        {"[10.0.0.256]", false, 0},      {"[1.2]", false, 0},
      {"[1.2.3.4.5]", false, 0},        {"[10.0.0.1]x", false, 0},       {"[]", false, 0},
      {"10.0.0.1", false, 0},
  };
  for (auto c : cases) {
    // The start value matches no expected address, so a call that reports success without storing
    // a result fails the comparison below.
    ipaddr a = 0xdeadbeef;
    EXPECT_EQ(addr_bracketed(c.text, &a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a, c.want) << c.text;
    }
  }
}

// The first number sits in the top byte: 0xc0a80101 is c0.a8.01.01, hence 192.168.1.1.
TEST(AddrTest, format_addresses_and_sockets) {
  EXPECT_STREQ(addr_format(0), "0.0.0.0");
  EXPECT_STREQ(addr_format(0xc0a80101), "192.168.1.1");
  EXPECT_STREQ(socket_format(socket{0, 23}), "0.0.0.0:23");
  EXPECT_STREQ(socket_format(socket{0x0a000001, 1025}), "10.0.0.1:1025");
  EXPECT_STREQ(socket_format(socket{0xffffffff, 65535}), "255.255.255.255:65535");
}

// The two forms differ on an x: the 16-bit one passes over it wherever it stands (3xf8 gives
// 0x3f8), while the 32-bit one stops there and keeps 3. Too many digits push the high ones out, so
// 12345 leaves 0x2345 in 16 bits. The literal with \xb1 is split in two because the escape would
// otherwise take the 2 as another hex digit.
TEST(AddrTest, hex_parse_cases) {
  struct { const char* text; uint16_t v16; uint32_t v32; } cases[] = {
      {"", 0, 0},         {"1", 1, 1},           {"10", 16, 16},         {"0x3f8", 0x3f8, 0},
      {"3f8", 0x3f8, 0x3f8}, {"3xf8", 0x3f8, 3}, {"12345", 0x2345, 0x12345}, {"FfG1", 0xff, 0xff},
      {"\xb1" "2", 0, 0x12},  // the top bit is ignored only by the 32-bit form
  };
  for (auto c : cases) {
    EXPECT_EQ(hex_parse16(c.text), c.v16) << c.text;
    EXPECT_EQ(hex_parse32(c.text), c.v32) << c.text;
  }
}

TEST(AddrTest, strip_eol_and_case_compare) {
  // These are arrays, not pointers to literals, because the text is cut in place. The cut falls at
  // the first CR or LF, so whatever follows it is lost too.
  char a[] = "line\r\nmore", b[] = "line\nx\r", c[] = "plain";
  strip_eol(a);
  strip_eol(b);
  strip_eol(c);
  EXPECT_STREQ(a, "line");
  EXPECT_STREQ(b, "line");
  EXPECT_STREQ(c, "plain");
  EXPECT_EQ(strncase_cmp("GATE", "gate", 4), 0);
  EXPECT_EQ(strncase_cmp("abc", "abd", 3), -1);
  EXPECT_EQ(strncase_cmp("abd", "ABC", 3), 1);
  EXPECT_EQ(strncase_cmp("ab", "abc", 9), 0) << "a text that ends first compares equal";
  // As a signed char 0xe9 would be -23 and sort below the letter a (97); unsigned it is 233.
  EXPECT_EQ(strncase_cmp("\xe9", "a", 1), 1) << "bytes compare unsigned";
}

// The host table, read from a drive root made for the test.
class HostTableTest : public test::ArenaTest {
 protected:
  // One root directory serves the whole suite. mkdtemp writes the final name into its argument,
  // hence the array, and TESSARY_ROOT has to be set before droot_init runs.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tessary-hosts-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("TESSARY_ROOT", root_.c_str(), 1);
    ASSERT_TRUE(droot_init());
    ASSERT_STREQ(droot_name(), root_.c_str());
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }
  void SetUp() override {
    // The tests reuse names such as gate with different tables, so an answer cached by one must
    // not reach the next.
    host_cache_clear();
    test::ArenaTest::SetUp();
  }
  void TearDown() override {
    host_cache_clear();
    test::ArenaTest::TearDown();
  }
  // Replaces the whole table. The temporary stream closes at the end of the statement, so a lookup
  // right after it reads the complete text.
  static void write_hosts(const std::string& text) {
    std::ofstream(root_ + "/hosts.net", std::ios::binary) << text;
  }
  static std::string root_;
};
std::string HostTableTest::root_;

TEST_F(HostTableTest, names_match_whole_fields_without_case) {
  write_hosts("# comment\n10.0.0.2 gate Gateway\r\n 10.0.0.7 indented\n#10.0.0.9 old\n10.0.0.4\tTab\n");
  struct { const char* name; ipaddr want; } cases[] = {
      {"GATE", 0x0a000002}, {"gate", 0x0a000002}, {"Gateway", 0x0a000002}, {"gat", 0},
      {"10.0.0.2", 0x0a000002}, {"10.0.0.3", 0}, {"[10.0.0.3]", 0x0a000003}, {"indented", 0},
      {"old", 0}, {"tab", 0x0a000004},
  };
  for (auto c : cases) EXPECT_EQ(host_lookup(c.name), c.want) << c.name;
}

TEST_F(HostTableTest, the_last_name_found_is_cached) {
  write_hosts("10.0.0.2 gate\n");
  EXPECT_EQ(host_lookup("gate"), 0x0a000002u);
  write_hosts("10.0.0.5 gate\n10.0.0.6 other\n");
  EXPECT_EQ(host_lookup("gate"), 0x0a000002u) << "the cache answers until another name is found";
  // Finding this name pushes gate out of the cache, so the next lookup of gate reads the rewritten
  // table and gets 10.0.0.5.
  EXPECT_EQ(host_lookup("other"), 0x0a000006u);
  EXPECT_EQ(host_lookup("gate"), 0x0a000005u);
  EXPECT_EQ(host_lookup("nothere"), 0u);
  EXPECT_EQ(host_lookup("gate"), 0x0a000005u) << "a failed lookup is not cached";
}

TEST_F(HostTableTest, missing_table_and_bracketed_addresses) {
  std::remove((root_ + "/hosts.net").c_str());
  EXPECT_EQ(host_lookup("gate"), 0u);
  EXPECT_EQ(host_lookup("[10.1.2.3"), 0x0a010203u);
  EXPECT_EQ(host_lookup("[10.1.2.3]"), 0x0a010203u);
}

TEST_F(HostTableTest, huge_lines_and_binary_bytes_are_read_safely) {
  std::string text(5000, 'x');
  text += " far\n10.0.0.8 ";
  text += std::string(3000, 'y');
  text += "\n";
  static const char binary[] = "10.0.0.9 bin\0ary\xff\x01 ok\n";
  // The explicit length keeps the NUL inside the text and drops only the terminator; built from
  // the pointer alone, the string would end after "bin".
  text += std::string(binary, sizeof binary - 1);
  text += "10.0.0.10 last\n";
  write_hosts(text);
  // This entry follows the long and binary lines, so finding it shows that the reader got past
  // them and back to the start of a line.
  EXPECT_EQ(host_lookup("last"), 0x0a00000au);
  EXPECT_EQ(host_lookup(std::string(3000, 'y').c_str()), 0u) << "a name longer than one read is never matched whole";
  EXPECT_EQ(host_lookup("far"), 0u) << "the rest of a long line that does not start with a digit is skipped";
}

TEST_F(HostTableTest, the_table_name_matches_without_case) {
  // With the lower-case file gone, only HOSTS.NET can answer. It is removed again at the end so
  // that other tests don't find two tables.
  std::remove((root_ + "/hosts.net").c_str());
  std::ofstream(root_ + "/HOSTS.NET") << "10.0.0.3 upper\n";
  EXPECT_EQ(host_lookup("upper"), 0x0a000003u);
  std::remove((root_ + "/HOSTS.NET").c_str());
}

}  // namespace
}  // namespace tessary
