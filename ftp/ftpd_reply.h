// The FTP server's replies and the helpers its command files share.
//
// Every reply is one text of at most 255 characters, sent with one
// tcp_send_text; a reply that would be longer (a long path) is cut and
// still ends in CR LF.
#pragma once
#include <cstddef>

#include "platform/droot.h"

namespace tessary {

struct ftp;

void ftpd_reply(ftp* f, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A copy with control bytes shown as core/shown_text.h shows them.
void ftpd_printable(char* out, std::size_t size, const char* text);

// The users file's identity, so that no other name of it (a hard link
// inside the root) reaches it either; false when there is no users file.
bool ftpd_users_file(dos_file_id& id);

// True when the call is logged in (cd and the first path are set).
bool ftpd_logged_in(const ftp* f);

}  // namespace tessary
