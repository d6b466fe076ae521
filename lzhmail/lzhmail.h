// lzhmail: runs the compressor LZHUF.EXE for every message that arrives in
// the mailbox "BRDLZH", answers "Done", and ends when no mail has come for
// the run of its idle timer (two seconds).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::lzhmail {

constexpr std::uint16_t min_version = 0x021A;  // 2.26: high byte major, low byte minor
constexpr std::string_view mailbox_name = "BRDLZH";
constexpr std::string_view reply_text = "Done";
constexpr std::string_view command_prefix = "\\LZHUF.EXE ";
constexpr std::int32_t max_message = 32767;
constexpr std::int32_t idle_time = 200;  // in hundredths of a second

// The handles lzhmail keeps for its whole run.
struct lzhmail_handles {
  std::int32_t window = 0;
  std::int32_t mailbox = 0;
  std::int32_t queue = 0;
  std::int32_t timer = 0;
};

// Runs the program on the machine attached with dv_attach and gives back
// its exit status: 0 when the idle timer ended it, 1 when the multitasker
// is missing or too old, or when it stopped with an error report.
int lzhmail_run();

// Writes each byte of the text except BEL through the BIOS teletype call,
// then CR and LF.
void tty_print(std::string_view text);

// The message calls of the program.
void restart_idle_timer(const lzhmail_handles& h);
void name_mailbox();
// The next message of the mailbox, or false (with a report on standard
// error) when it is longer than 32767 bytes or cannot be read.
bool read_mail(const lzhmail_handles& h, std::string& text);
void send_reply(std::string_view text);

}  // namespace tessary::lzhmail
