// Where the mailboxes live: one Unix sequenced-packet socket per named
// mailbox in the directory DV_DIR (unset or empty: $XDG_RUNTIME_DIR/dv, or
// /tmp/dv-<uid> without it). lzhmail binds its mailbox there and dvmail
// mails to it, so both programs use these rules, and read the packets of a
// mailbox connection and check who is at its other end the same way.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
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

// Whether the process at the other end of the connected socket runs with
// this program's user id (SO_PEERCRED).
bool peer_is_own_user(int fd);

// One packet read with recvmsg and room for the sender's credentials.
// `length` is what recvmsg gave: -1 with errno set on failure; with
// MSG_TRUNC in the flags, the packet's full length even past `size`.
// With SO_PASSCRED on the socket every packet, even an empty one, comes
// with credentials (`has_credentials`), and the end of the connection
// comes without; `own` tells that they carry this program's user id.
struct packet_result {
  ssize_t length;
  bool has_credentials;
  bool own;
};
packet_result receive_packet(int fd, char* buf, std::size_t size, int flags);

}  // namespace tessary::lzhmail
