// Where the mailboxes live: one Unix sequenced-packet socket per named
// mailbox in the directory DV_DIR (unset or empty: $XDG_RUNTIME_DIR/dv, or
// /tmp/dv-<uid> without it). lzhmail binds its mailbox there and dvmail
// mails to it, so both programs use these rules.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

namespace tessary::lzhmail {

std::string mailbox_dir();

// A mailbox name is 1 to 64 bytes, none of them '/' or NUL, and is neither
// "." nor "..", so that it names one entry of the directory.
bool mailbox_name_ok(std::string_view name);

// The socket address of mailbox `name` in `dir`; false when the path does
// not fit a socket address.
bool mailbox_address(const std::string& dir, std::string_view name, sockaddr_un& addr, socklen_t& len);

}  // namespace tessary::lzhmail
