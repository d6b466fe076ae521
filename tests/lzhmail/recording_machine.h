// A machine for lzhmail that records every call and answers from a script.
//
// It plays the multitasker with fixed handles: the window, mailbox, object
// queue and timer, the sender of the mail, and one other object. The object
// queue gives back the handles in `ready`, one per read; the mailbox gives
// the texts in `mail`, one per read (with the length `mail_length` when that is
// set, to claim a length the text does not have). The command interpreter records
// its lines and gives back `command_result`.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "dv_machine.h"

namespace tessary::lzhmail::test {

constexpr std::int32_t window_h = 0x111;
constexpr std::int32_t mailbox_h = 0x333;
constexpr std::int32_t queue_h = 0x777;
constexpr std::int32_t timer_h = 0xBBB;
constexpr std::int32_t sender_h = 0x5555;
constexpr std::int32_t other_h = 0x999;

struct recording_machine {
  std::uint16_t version = 0x021A;
  std::deque<std::int32_t> ready;
  std::deque<std::string> mail;
  std::optional<std::int32_t> mail_length;  // set: the length the mailbox claims
  int command_result = 0;

  // One line per call, in order: "dos ...", "dv ...", "video ...",
  // "bios ...", "msg BBBB slot1 slot2 ..." (a far pointer to
  // the mail as "@mail"), "cmd LINE", "tty TEXT"
  // (consecutive teletype bytes gathered into one line).
  std::vector<std::string> calls;
  std::vector<std::string> replies;  // texts written to the sender
  std::string screen;

  // Makes this the machine that dv_attach binds, and the dv layer fresh.
  void attach();
};

}  // namespace tessary::lzhmail::test
