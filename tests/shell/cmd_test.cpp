// The command parser: splitting, quoting, expansion, prefix dispatch and
// the shell's own commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cmd_table.h"
#include "services/log.h"
#include "services/services_state.h"
#include "shell/cmd.h"
#include "tests/harness/arena_check.h"

namespace tessary {
namespace {

std::vector<std::string> seen;  // the words the last handler got
// What record_words returns, so a test can play a handler that succeeds or fails. SetUp puts it
// back to 0.
int16_t next_result = 0;

// Copies the words into strings, so the tests can compare them after cmd_execute has returned.
int16_t record_words(int argc, char** argv) {
  seen.assign(argv, argv + argc);
  return next_result;
}

int16_t sub_words(int argc, char** argv);

// A row holds the name, the handler, the least number of words counting the command itself, the
// usage text and the text printed when the handler fails. The row with a null name ends the table,
// and its usage text is what an unmatched word gets.
const cmd_entry sub_table[] = {
    {"alpha", record_words, 2, "alpha <x>", "alpha failed"},
    {"beta", record_words, 0, nullptr, nullptr},
    {nullptr, nullptr, 0, "sub options: alpha, beta", nullptr},
};

// The subcommand's handler sees its own name as the first word: "sub a one" arrives in
// record_words as "alpha", "one".
int16_t sub_words(int argc, char** argv) { return subcmd(sub_table, argc, argv); }

// The order of rows is part of the tests: the first row is the one an empty line selects, and echo
// stands before exit so that "e" has two candidates and must pick echo.
const cmd_entry test_table[] = {
    {"", record_words, 0, nullptr, nullptr},
    {"echo", record_words, 0, nullptr, "echo failed"},
    {"exit", record_words, 0, nullptr, nullptr},
    {"sub", sub_words, 0, nullptr, nullptr},
    {"telnet", record_words, 2, "telnet <address>", nullptr},
    {nullptr, nullptr, 0, "Unknown command; type \"?\" for list", nullptr},
};

struct run_result {
  int16_t result;
  std::string out;
};

// Runs one line through cmd_execute and returns its result with all it printed. It clears seen
// first, so an empty seen afterwards means that record_words did not run. The line is copied into
// a buffer with its own terminator because cmd_execute takes a writable char pointer.
run_result run(const std::string& line, const cmd_entry* table = test_table) {
  seen.clear();
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  testing::internal::CaptureStdout();
  int16_t r = cmd_execute(table, buf.data());
  std::fflush(stdout);
  return {r, testing::internal::GetCapturedStdout()};
}

class CmdTest : public test::ArenaTest {
 protected:
  // The base class must set up first. The variables give the expansion tests names that are set
  // and one that is surely unset, whatever the environment the tests were started from.
  void SetUp() override {
    ArenaTest::SetUp();
    next_result = 0;
    setenv("TSY_SET", "value", 1);
    unsetenv("TSY_UNSET");
    setenv("TSY_EMPTY", "", 1);
  }
};

TEST_F(CmdTest, words_quotes_and_expansion) {
  // The rules behind the rows: a closing quote ends the word, so 'my host'x makes two words.
  // Single quotes stop expansion, double quotes do not. A name in small letters finds the variable
  // in capitals. A dot ends a name, so x$TSY_UNSET.y leaves x.y. The "-" form gives its text when
  // the variable is unset, the "+" form when it is set. A lone $ and ${} vanish, and a line break
  // ends the line.
  struct { const char* line; std::vector<std::string> words; } cases[] = {
      {"echo a b\tc", {"echo", "a", "b", "c"}},
      {"telnet \"my host\" 23", {"telnet", "my host", "23"}},
      {"echo 'my host'x", {"echo", "my host", "x"}},
      {"echo \"abc\"def", {"echo", "abc", "def"}},
      {"echo '$HOME'", {"echo", "$HOME"}},
      {"echo $tsy_set", {"echo", "value"}},
      {"echo \"$TSY_SET here\"", {"echo", "value here"}},
      {"echo x$TSY_UNSET.y", {"echo", "x.y"}},
      {"echo ${TSY_UNSET-vt100} ${TSY_SET-vt100}", {"echo", "vt100", "value"}},
      {"echo ${TSY_SET+set} [${TSY_UNSET+set}]", {"echo", "set", "[]"}},
      {"echo ${TSY_EMPTY+set}", {"echo", "set"}},
      {"echo a$ a${}b", {"echo", "a", "ab"}},
      {"echo ${TSY_SET}s", {"echo", "values"}},
      {"echo ${TSY_UNSET=x}", {"echo", ""}},
      {"echo a\r\nignored", {"echo", "a"}},
  };
  for (const auto& c : cases) {
    run_result r = run(c.line);
    // This 0 is next_result, handed back from record_words through cmd_execute.
    EXPECT_EQ(r.result, 0) << c.line;
    EXPECT_EQ(seen, c.words) << c.line;
  }
}

TEST_F(CmdTest, unsupported_lines_are_abandoned_without_running) {
  // A quote is closed only by its own kind, so the ' in "b' does not end the word. The "?" form
  // prints its text for an unset variable, or a stock text when it has none. The last row shows
  // that expansion goes on inside a comment: a line that would otherwise do nothing still fails.
  struct { const char* line; const char* out; } cases[] = {
      {"echo \"unterminated", ""},
      {"echo 'unterminated", ""},
      {"echo a \"b'", ""},
      {"echo ${TSY_SET", ""},
      {"echo \"${TSY_UNSET?not set here}\"", "not set here\n"},
      {"echo ${TSY_UNSET?}", "undefined variable\n"},
      {"# note ${TSY_UNSET?still_checked}", "still_checked\n"},
  };
  for (const auto& c : cases) {
    run_result r = run(c.line);
    EXPECT_EQ(r.result, -1) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
    EXPECT_TRUE(seen.empty()) << c.line;
  }
  // Why a line could not be split is kept for the shell to say; the next
  // line forgets it.
  run("echo a \"b'");
  // run printed nothing for this line, so this pointer is the only place the reason can be read.
  // The fault names the quote that was opened, here the double one, not the ' that came after it.
  ASSERT_NE(cmd_split_fault(), nullptr);
  EXPECT_STREQ(cmd_split_fault(), "Unterminated quote: no closing \"");
  run("echo 'x");
  EXPECT_STREQ(cmd_split_fault(), "Unterminated quote: no closing '");
  run("echo ok");
  EXPECT_EQ(cmd_split_fault(), nullptr);
}

TEST_F(CmdTest, comments_empty_lines_and_prefixes) {
  // A comment after blanks counts as success but reaches no handler, unlike the empty line below,
  // which does run the first row.
  EXPECT_EQ(run("   #note").result, 0);
  EXPECT_TRUE(seen.empty());
  run("");
  EXPECT_EQ(seen, std::vector<std::string>{""}) << "the empty line selects the first row";
  run("   ");
  EXPECT_EQ(seen, std::vector<std::string>{""});
  run("e");
  EXPECT_EQ(seen.at(0), "echo") << "the first row in table order wins";
  // echo does not begin with "ex", so the search goes on to the exit row.
  run("ex");
  EXPECT_EQ(seen.at(0), "exit");
  run("te host");
  EXPECT_EQ(seen.at(0), "telnet") << "handlers see the full name";
}

TEST_F(CmdTest, usage_unknown_and_error_texts) {
  // One word where the row asks for two: the usage is printed and the handler is not called.
  run_result r = run("telnet");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, "Usage: telnet <address>\n");
  r = run("zzz");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, "Unknown command; type \"?\" for list\n");
  // A negative result prints the row's error text and is still returned unchanged. The positive 3
  // further down is returned too, but prints nothing.
  next_result = -5;
  r = run("echo x");
  EXPECT_EQ(r.result, -5);
  EXPECT_EQ(r.out, "echo failed\n");
  next_result = 3;
  r = run("echo x");
  EXPECT_EQ(r.result, 3);
  EXPECT_EQ(r.out, "");
}

TEST_F(CmdTest, subcommands) {
  run_result r = run("sub");
  EXPECT_EQ(r.out, "sub options: alpha, beta\n") << "alone, the list of its subcommands";
  EXPECT_EQ(r.result, -1);
  r = run("sub gamma");
  EXPECT_EQ(r.out, "sub options: alpha, beta\n");
  // "al" finds alpha, but alpha needs two words and has one. The refusal comes before the handler,
  // so "alpha failed" must not follow the usage.
  r = run("sub al");
  EXPECT_EQ(r.out, "Usage: alpha <x>\n") << "the row's error text is not added";
  r = run("sub a one");
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "one"}));
  // Now the handler itself fails, so alpha's error text appears. The outer sub row has none, so
  // nothing is added after it.
  next_result = -1;
  r = run("sub a one");
  EXPECT_EQ(r.out, "alpha failed\n");
}

// Number words are decimal digits within their range, never wrapped.
TEST_F(CmdTest, number_words_within_their_range) {
  // Leading zeros are allowed, signs and blanks are not. The two large refusals would look valid
  // if the sum wrapped: 4294967296 is 0 in 32 bits, and 18446744073709551617 is 1 in 64 bits.
  struct {
    const char* text;
    uint32_t low, high;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"0", 0, 10, true, 0},          {"10", 0, 10, true, 10},         {"007", 1, 10, true, 7},
      {"11", 0, 10, false, 0},        {"0", 1, 10, false, 0},          {"", 0, 10, false, 0},
      {"-1", 0, 10, false, 0},        {"+1", 0, 10, false, 0},         {" 1", 0, 10, false, 0},
      {"1 ", 0, 10, false, 0},        {"1x", 0, 10, false, 0},         {"4294967295", 0, 0xFFFFFFFFu, true, 0xFFFFFFFFu},
      {"4294967296", 0, 0xFFFFFFFFu, false, 0}, {"18446744073709551617", 0, 0xFFFFFFFFu, false, 0},
      {"99999", 1, 65535, false, 0},  {"65535", 1, 65535, true, 65535},
  };
  for (const auto& c : cases) {
    // 12345 is no row's expected value, so finding it afterwards proves that nothing was written.
    uint32_t v = 12345;
    EXPECT_EQ(decimal_word(c.text, c.low, c.high, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.text << ": a refused word leaves the value as it was";
  }
  testing::internal::CaptureStdout();
  uint32_t v = 0;
  EXPECT_FALSE(value_word("300", 1, 255, &v));
  uint16_t port = 7;
  // Cut to 16 bits, 99999 would be 34463, a port that looks valid. Port 0 is refused as well, and
  // both leave port at 7.
  EXPECT_FALSE(port_word("99999", &port));
  EXPECT_FALSE(port_word("0", &port));
  EXPECT_EQ(port, 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Bad value: 300 (1 to 255)\nInvalid port 99999\nInvalid port 0\n");
}

// Forty words fit; a forty-first is refused with the line, never dropped.
TEST_F(CmdTest, forty_words_at_most) {
  std::string line = "echo";
  // The command is the first word, so w1 to w39 make forty.
  for (int i = 1; i < 40; ++i) line += " w" + std::to_string(i);
  run(line);
  ASSERT_EQ(seen.size(), 40u);
  EXPECT_EQ(seen.back(), "w39");
  run_result r = run(line + " w40");
  EXPECT_EQ(r.result, cmd_refused);
  EXPECT_EQ(r.out, "Too many words: at most 40\n");
  EXPECT_TRUE(seen.empty()) << "nothing ran";
  r = run(line + "  ");
  EXPECT_EQ(r.out, "") << "blanks after the fortieth word are no word";
}

TEST_F(CmdTest, pool_overflow_is_reported_and_never_written_past) {
  // Either value alone fits the 400 bytes, but two of 390 do not, so the overflow comes while the
  // second is copied.
  std::string big(390, 'v');
  setenv("TSY_BIG", big.c_str(), 1);
  run_result r = run("echo $TSY_BIG $TSY_BIG");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, "panic: pool overflow\n");
  EXPECT_TRUE(seen.empty());
  // One value far larger than the pool.
  setenv("TSY_BIG", std::string(5000, 'w').c_str(), 1);
  r = run("echo ${TSY_BIG}${TSY_BIG}");
  EXPECT_EQ(r.out, "panic: pool overflow\n");
  // Exactly 400 bytes with the terminator still fits.
  setenv("TSY_BIG", std::string(399, 'z').c_str(), 1);
  r = run("echo $TSY_BIG");
  EXPECT_EQ(r.result, 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].size(), 399u);
  unsetenv("TSY_BIG");
}

TEST_F(CmdTest, shell_settings_commands) {
  // The rows run in order and share the settings: each bare "echo" or "eol" shows what the row
  // before it set. "rubbish" is taken as refuse while "xyz" is turned down, and "eol Unix" shows
  // that the case of the letter matters there.
  struct { const char* line; int16_t result; const char* out; } cases[] = {
      {"echo rubbish", 0, ""},       {"echo", 0, "Refuse\n"},
      {"echo accept", 0, ""},        {"echo", 0, "Accept\n"},
      {"echo xyz", -1, "echo [refuse|accept]\n"},
      {"eol Unix", -1, "eol options: unix, standard\n"},
      {"eol unix", 0, ""},           {"eol", 0, "Unix\n"},
      {"eol standard", 0, ""},       {"eol", 0, "Standard\n"},
      {"start", -1, "start options: ftp, telnet\n"},
      {"stop", -1, "stop options: ftp, telnet\n"},
      {"ip", -1, "ip subcommands: address status ttl reasm\n"},
      {"dns", -1, "dns subcommands: server domain status\n"},
      {"telnet", -1, "Usage: telnet <address> [port]\n"},
      {"stop x", -1, "stop options: ftp, telnet\n"},
      {"start nonesuch", -1, "start options: ftp, telnet\n"},
      {"hostname", 0, "\n"},
  };
  for (const auto& c : cases) {
    run_result r = run(c.line, main_cmds);
    EXPECT_EQ(r.result, c.result) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
  // A name that does not fit is refused whole and the old one stays.
  run("hostname x", main_cmds);
  // 64 characters are one too many and 63 just fit. Setting x first gives the refusal an old name
  // to keep, which the next line reads back.
  run_result r = run("hostname " + std::string(64, 'h'), main_cmds);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out, "Host name too long: at most 63 characters\n");
  EXPECT_EQ(run("hostname", main_cmds).out, "x\n");
  EXPECT_EQ(run("hostname " + std::string(63, 'h'), main_cmds).out, "");
  EXPECT_EQ(run("hostname", main_cmds).out, std::string(63, 'h') + "\n");
  run("hostname x", main_cmds);
}

// "? WORD" and "help WORD" show the usage of the command the word reaches
// by prefix, and its subcommands; "help" takes no prefix from hostname.
TEST_F(CmdTest, help_with_a_word_shows_that_commands_usage_and_subcommands) {
  // Both the command and the word after it go by prefix: "he" reaches help because hostname does
  // not begin with it, while "h" and "ho" still reach hostname and print its name, not yet set
  // here.
  struct {
    const char* line;
    int16_t result;
    std::string out;
  } cases[] = {
      {"? ip", 0, "Usage: ip <subcommand> [words]\nip subcommands: address status ttl reasm\n"},
      {"help dns", 0, "Usage: dns <subcommand> [words]\ndns subcommands: server domain status\n"},
      {"he st", 0, "Usage: start <servername> [port] [word n]...\nstart options: ftp, telnet\n"},
      {"hel stop", 0, "Usage: stop <servername>\nstop options: ftp, telnet\n"},
      {"? tc", 0, "Usage: tcp <subcommand> [words]\ntcp subcommands: irtt kick mss reset rtt status window "
                  "keepidle keepintvl keepcnt sndcap stuck synmax challenge reserve\n"},
      {"? te", 0, "Usage: telnet <address> [port]\n"},
      {"? h", 0, "Usage: hostname [name]\n"},
      {"help help", 0, "Usage: help [command]\n"},
      {"? ?", 0, "Usage: ? [command]\n"},
      {"? zzz", -1, "Unknown command; type \"?\" for list\n"},
      {"h", 0, "\n"},   // still hostname
      {"ho", 0, "\n"},  // still hostname
  };
  for (const auto& c : cases) {
    run_result r = run(c.line, main_cmds);
    EXPECT_EQ(r.result, c.result) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
  EXPECT_EQ(run("help", main_cmds).out, run("?", main_cmds).out) << "help alone lists as ? does";
  // rfind from position 0 matches only at the start, so this asks whether the output begins with
  // the heading.
  EXPECT_EQ(run("he", main_cmds).out.rfind("Main commands:\n", 0), 0u);
}

TEST_F(CmdTest, help_lists_four_names_to_a_line) {
  run_result r = run("?", main_cmds);
  std::string want = "Main commands:\n";
  int n = 0;
  // Builds the expected list from the table itself, so a new command needs no change here. Names
  // are padded to 16 columns, and each fourth one ends its line without padding.
  for (const cmd_entry* row = main_cmds; row->name; ++row) {
    ++n;
    std::string name = row->name;
    if (n % 4 == 0)
      want += name + "\n";
    else
      want += name + std::string(name.size() < 16 ? 16 - name.size() : 0, ' ');
  }
  // A last line with fewer than four names still needs its line end.
  if (n % 4) want += "\n";
  EXPECT_EQ(r.out, want);
  // The heading is 14 characters long, so position 14 is its line end, followed by the 16 blanks
  // of the first name.
  EXPECT_EQ(r.out.substr(14, 17), "\n" + std::string(16, ' ')) << "the first name is empty";
  // The 24 characters are "upload" and its line end (7), "?" with 15 blanks (16) and the last line
  // end (1). A command added to the table can move ? to another column and so change this.
  EXPECT_EQ(r.out.substr(r.out.size() - 24), "upload\n?" + std::string(15, ' ') + "\n") << "the last line is ?";
}

// The words added since the first table reach only prefixes that reached
// no command before them: the name service's (dns, lookup), then the
// line's status (line). Every prefix of every word still picks the row
// that the words before it picked.
TEST_F(CmdTest, new_command_words_take_no_prefix_from_an_older_command) {
  // Each inner list is in the order its words win prefixes, so a new command belongs in a new list
  // at the end, not among the older words.
  const std::vector<std::vector<std::string>> generations = {
      {"attach", "baud", "close", "dir", "echo", "eol", "exit", "ftp", "hostname", "kick", "ip", "memstat", "modem",
       "ping", "play", "record", "reset", "session", "start", "stop", "tcp", "telnet", "upload", "?"},
      {"dns", "lookup"},
      {"line"},
  };
  // The first word, of this generation or an older one, that the prefix begins.
  auto first_older = [&](const std::string& prefix, std::size_t generation) -> std::string {
    // Older generations are searched first. For "line", the prefix "l" gives lookup and only "li"
    // gives line; for "dns", "d" gives dir and "dn" gives dns.
    for (std::size_t g = 0; g <= generation; ++g)
      for (const auto& name : generations[g])
        if (name.compare(0, prefix.size(), prefix) == 0) return name;
    return "";
  };
  for (std::size_t g = 0; g < generations.size(); ++g)
    for (const auto& word : generations[g]) {
      const cmd_entry* end = nullptr;
      // The whole word must find its own row; otherwise the word is missing or an earlier row
      // takes it.
      const cmd_entry* whole = cmd_find_row(main_cmds, word.c_str(), &end);
      ASSERT_NE(whole, nullptr);
      EXPECT_EQ(whole->name, word) << "the table lacks " << word;
      for (std::size_t n = 1; n <= word.size(); ++n) {
        std::string prefix = word.substr(0, n);
        const cmd_entry* row = cmd_find_row(main_cmds, prefix.c_str(), &end);
        ASSERT_NE(row, nullptr) << prefix;
        EXPECT_EQ(row->name, first_older(prefix, g)) << "\"" << prefix << "\" reaches another command";
      }
    }
}

TEST(LogEventTest, time_then_message) {
  testing::internal::CaptureStdout();
  // The time printed is that of the run, so the test checks only the length and the fixed places:
  // the blank after the weekday at 3 and the colon after the hour at 13.
  log_event(nullptr, "Call from %s", "x");
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // "Sat Apr 22 14:05:09 1989 - Call from x\n"
  ASSERT_EQ(out.size(), 24 + 3 + 11 + 1) << out;
  EXPECT_EQ(out.substr(24), " - Call from x\n");
  EXPECT_EQ(out[3], ' ');
  EXPECT_EQ(out[13], ':');
}

}  // namespace
}  // namespace tessary
