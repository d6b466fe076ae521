// The FTP server's replies.
#include "ftp/ftpd_reply.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/shown_text.h"
#include "ftp/ftp.h"
#include "ftp/ftpusers.h"
#include "tcp/tcp.h"

namespace tessary {

void ftpd_reply(ftp* f, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) >= sizeof text || n > tcp_text_max) std::strcpy(text + tcp_text_max - 2, "\r\n");
  // A reply that cannot be queued is lost with nothing else to do: the
  // server stops reading a caller at the send cap long before its queue is
  // full, and a control connection that is closing takes no more.
  static_cast<void>(tcp_send_text(f->control, "%s", text));
}

void ftpd_printable(char* out, std::size_t size, const char* text) { shown_text(out, size, text); }

bool ftpd_users_file(dos_file_id& id) { return dos_identity(ftpusers_file, id); }

bool ftpd_logged_in(const ftp* f) { return f->cd && f->path[0]; }

}  // namespace tessary
