// Multitasker stand-in: what lzhmail's register and message calls reach on
// Linux.
//
//   - Presence and version (interrupt 21h, AX = 2B01h, CX = 4445h,
//     DX = 5351h): BX = the version word in DV_VERSION (hexadecimal, unset:
//     021A); a version of 0 answers as DOS does without the multitasker.
//   - The required-version call and the video call are accepted and change
//     nothing.
//   - Objects: this program's window, mailbox and object queue, and timers.
//     The object queue's read waits until an object has input and gives back
//     its handle: the mailbox when a message is waiting (mail comes first),
//     else a timer that has run out.
//   - The mailbox is a Unix sequenced-packet socket <DV_DIR>/<name>, bound
//     when the mailbox is named; DV_DIR is made with mode 0700 when it does
//     not exist. Each message is one packet; the reply goes back on the same
//     connection. Only senders with lzhmail's own user id are served (the
//     peer credentials of the connection and of every packet); others are
//     closed unanswered.
//   - Timers count in hundredths of a second on the monotonic clock.
//   - The BIOS teletype writes to standard output; cursor placement reaches
//     the terminal only when standard output is one. Standard output is
//     flushed before every message call, so the screen is up to date
//     whenever the program talks to the multitasker.
//   - The command interpreter is command_standin.h.
// A fault the program cannot go on from (the mailbox directory cannot be
// made, the mailbox name is taken) ends the program with a report on
// standard error and status 1.
#pragma once
#include <cstdint>

#include "dv_machine.h"

namespace tessary::lzhmail {

// Reads DV_VERSION and opens the drive root; false after a report on
// standard error.
bool standin_boot();

const dv_machine& standin_machine();

// A DV_VERSION value: 1 to 4 hexadecimal digits.
bool parse_version_word(const char* text, std::uint16_t& out);

}  // namespace tessary::lzhmail
