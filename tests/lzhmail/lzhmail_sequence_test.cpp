// The calls lzhmail makes, in order, at start-up and for each message,
// against a recording machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lzhmail.h"
#include "recording_machine.h"

namespace tessary::lzhmail::test {
namespace {

using lines = std::vector<std::string>;

// Tests compare the complete list of calls, so an added, missing or reordered call fails. This
// list ends just before the first read of the queue; each test appends what follows.
const lines start_up = {
    "dos 2B01 bx=0000 cx=4445 dx=5351",
    "dv 110B bx=021A",
    "video FE00",
    "msg 0C01 32",
    "bios 0200 bx=0000 cx=4445 dx=0000",
    "bios 0100 bx=0000 cx=0607 dx=0000",
    "msg 0001",
    "msg 0003",
    "msg 0007",
    "msg 0C00 " + std::to_string(queue_h),
    "msg 010B",
    "msg 0A00 " + std::to_string(timer_h) + " 200",
    "msg 1103 6 \"BRDLZH\"",
};

const std::string queue_read = "msg 0400 " + std::to_string(queue_h);
const std::string mailbox_read = "msg 0400 " + std::to_string(mailbox_h);
// The same text as the timer call in start_up: a restart uses the same timer and the same length.
const std::string timer_restart = "msg 0A00 " + std::to_string(timer_h) + " 200";
const std::string reply = "msg 0502 " + std::to_string(sender_h) + " 4 \"Done\"";

// The calls for one message of length n whose command line and screen
// text are given.
lines one_message(const std::string& command, const std::string& screen, std::size_t n) {
  // The order is part of the check: the command runs before the text is shown, and the sender is
  // answered before the timer starts again. The length line must stay at index 4, because the test
  // for a negative length replaces it there.
  return {queue_read,
          mailbox_read,
          "cmd " + command,
          "tty " + screen,
          "msg 0303 " + std::to_string(n) + " @mail",  // slots as read_mail left them
          reply,
          timer_restart};
}

lines concat(std::initializer_list<lines> parts) {
  lines out;
  for (const lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(LzhmailSequenceTest, no_mail_ends_when_the_timer_started_at_start_up_runs_out) {
  recording_machine m;
  // Each read of the queue yields the next handle from this list. A list that ends with timer_h
  // lets the program's loop finish.
  m.ready = {timer_h};
  m.attach();
  EXPECT_EQ(lzhmail_run(), 0);
  EXPECT_EQ(m.calls, concat({start_up, {queue_read}}));
}

TEST(LzhmailSequenceTest, each_message_runs_the_compressor_shows_the_text_answers_and_restarts_the_timer) {
  recording_machine m;
  m.ready = {mailbox_h, mailbox_h, timer_h};
  m.mail = {"e a.txt a.lzh", "d b.lzh"};
  m.attach();
  EXPECT_EQ(lzhmail_run(), 0);
  // The lengths are those of the messages alone: "e a.txt a.lzh" has 13 bytes, without the program
  // name or the line end. The last queue read is the one that yields the timer.
  EXPECT_EQ(m.calls, concat({start_up, one_message("\\LZHUF.EXE e a.txt a.lzh", "e a.txt a.lzh\r\n", 13),
                             one_message("\\LZHUF.EXE d b.lzh", "d b.lzh\r\n", 7), {queue_read}}));
  EXPECT_EQ(m.replies, (lines{"Done", "Done"}));
}

struct text_case {
  const char* name;
  std::string message;
  std::string command;
  std::string screen;
};

class LzhmailTextTest : public testing::TestWithParam<text_case> {};

TEST_P(LzhmailTextTest, command_line_and_screen) {
  const text_case& c = GetParam();
  recording_machine m;
  m.ready = {mailbox_h, timer_h};
  m.mail = {c.message};
  m.attach();
  EXPECT_EQ(lzhmail_run(), 0);
  // The length counts the message as it was sent, BEL included: "a\ab" gives 3 although two
  // characters reach the screen.
  EXPECT_EQ(m.calls, concat({start_up, one_message(c.command, c.screen, c.message.size()), {queue_read}}));
}

// 32767 is the largest length that is accepted. The names use only letters, digits and underscores
// because googletest builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Lzhmail, LzhmailTextTest,
    testing::Values(text_case{"empty", "", "\\LZHUF.EXE ", "\r\n"},
                    text_case{"bel_reaches_the_command_not_the_screen", "a\ab", "\\LZHUF.EXE a\ab", "ab\r\n"},
                    text_case{"only_bel", "\a", "\\LZHUF.EXE \a", "\r\n"},
                    text_case{"longest", std::string(32767, 'x'), "\\LZHUF.EXE " + std::string(32767, 'x'),
                              std::string(32767, 'x') + "\r\n"}),
    [](const testing::TestParamInfo<text_case>& i) { return std::string(i.param.name); });

TEST(LzhmailSequenceTest, input_from_another_object_is_read_and_dropped_without_touching_the_timer) {
  recording_machine m;
  m.ready = {other_h, other_h, timer_h};
  m.attach();
  EXPECT_EQ(lzhmail_run(), 0);
  // Each foreign input costs one read of its object and then the next queue read. No timer call
  // appears, so such input does not prolong the run.
  const std::string drop = "msg 0400 " + std::to_string(other_h);
  EXPECT_EQ(m.calls, concat({start_up, {queue_read, drop, queue_read, drop, queue_read}}));
}

TEST(LzhmailSequenceTest, a_message_longer_than_32767_bytes_stops_the_program_before_running_anything) {
  recording_machine m;
  m.ready = {mailbox_h, timer_h};
  m.mail = {"x"};
  // The reported length is set apart from the mail, which is a single byte, so the refusal rests
  // on the length alone. 32768 is one more than the limit.
  m.mail_length = 32768;
  m.attach();
  EXPECT_EQ(lzhmail_run(), 1);
  EXPECT_EQ(m.calls, concat({start_up, {queue_read, mailbox_read}}));
  EXPECT_TRUE(m.replies.empty());
}

TEST(LzhmailSequenceTest, a_negative_length_reads_as_an_empty_message) {
  recording_machine m;
  m.ready = {mailbox_h, timer_h};
  m.mail = {"ignored"};
  m.mail_length = -5;
  m.attach();
  EXPECT_EQ(lzhmail_run(), 0);
  lines per = one_message("\\LZHUF.EXE ", "\r\n", 0);
  // The text counts as empty, but the reported -5 still stands in its slot when message 0303 is
  // sent, so only this line differs from an ordinary empty message.
  per[4] = "msg 0303 -5 @mail";
  EXPECT_EQ(m.calls, concat({start_up, per, {queue_read}}));
}

TEST(LzhmailSequenceTest, an_interpreter_that_cannot_be_started_stops_the_program_unanswered) {
  recording_machine m;
  m.ready = {mailbox_h, timer_h};
  m.mail = {"e a"};
  // The run stops right after the command: no text, no reply and no timer restart follow, and the
  // status is 1.
  m.command_result = -1;
  m.attach();
  EXPECT_EQ(lzhmail_run(), 1);
  EXPECT_EQ(m.calls, concat({start_up, {queue_read, mailbox_read, "cmd \\LZHUF.EXE e a"}}));
  EXPECT_TRUE(m.replies.empty());
}

struct version_case {
  std::uint16_t version;
  const char* screen;  // nullptr: it runs
};

class LzhmailVersionTest : public testing::TestWithParam<version_case> {};

TEST_P(LzhmailVersionTest, presence_and_version) {
  const version_case& c = GetParam();
  recording_machine m;
  m.version = c.version;
  m.ready = {timer_h};
  m.attach();
  int status = lzhmail_run();
  // A refused version leaves two calls, the presence call and the text. None of the other start-up
  // calls may happen.
  if (c.screen) {
    EXPECT_EQ(status, 1);
    EXPECT_EQ(m.screen, c.screen);
    EXPECT_EQ(m.calls, (lines{"dos 2B01 bx=0000 cx=4445 dx=5351", std::string("tty ") + c.screen}));
  } else {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(m.calls, concat({start_up, {queue_read}}));
  }
}

constexpr const char* too_old = "Must run DESQview version 2.26 or higher\r\n";

// The low byte is the minor number in binary: 021Ah is 2.26 and 0219h is 2.25, so these two rows
// mark the limit. 8000h is refused because the word is compared as signed, while 7FFFh, the
// largest positive one, runs.
INSTANTIATE_TEST_SUITE_P(Lzhmail, LzhmailVersionTest,
                         testing::Values(version_case{0x0000, "No DESQview!\r\n"}, version_case{0x0002, too_old},
                                         version_case{0x0200, too_old}, version_case{0x0219, too_old},
                                         version_case{0x8000, too_old},  // a negative word
                                         version_case{0x021A, nullptr}, version_case{0x021B, nullptr},
                                         version_case{0x0300, nullptr}, version_case{0x7FFF, nullptr}),
                         [](const testing::TestParamInfo<version_case>& i) {
                           char b[16];
                           std::snprintf(b, sizeof b, "v%04X", i.param.version);
                           return std::string(b);
                         });

}  // namespace
}  // namespace tessary::lzhmail::test
