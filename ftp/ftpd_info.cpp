// SYST, FEAT, OPTS and STAT.
#include "ftp/ftpd_info.h"

#include <cstdio>
#include <cstring>

#include "ftp/ftp.h"
#include "ftp/ftpd_commands.h"
#include "ftp/ftpd_reply.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"

namespace tessary {

namespace {

// The first feature of the rows that sorts after `after` (none: the
// first of all), or none when no row's does.
const char* next_feature(const char* after) {
  const char* next = nullptr;
  // The rows need no order of their own: each call scans them all and keeps the smallest text
  // strictly greater than the last one given, so a text that several rows share comes out once.
  for (const auto& r : ftpd_command_rows()) {
    const char* t = r.feature;
    if (t && (!after || std::strcmp(t, after) > 0) && (!next || std::strcmp(t, next) < 0)) next = t;
  }
  return next;
}

}  // namespace

void ftpd_do_syst(ftp* f, const char*) { ftpd_reply(f, "215 MSDOS Type: L8\r\n"); }

void ftpd_do_feat(ftp* f, const char*) {
  char text[tcp_text_max + 1];
  std::size_t n = static_cast<std::size_t>(std::snprintf(text, sizeof text, "211-Features:\r\n"));
  // snprintf returns the length it wanted, so n can pass the size of text; testing n before each
  // use keeps sizeof text - n from wrapping round.
  for (const char* t = next_feature(nullptr); t && n < sizeof text; t = next_feature(t))
    n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, " %s\r\n", t));
  if (n < sizeof text) std::snprintf(text + n, sizeof text - n, "211 End\r\n");
  ftpd_reply(f, "%s", text);
}

void ftpd_do_opts(ftp* f, const char* arg) {
  // The comparisons are exact, so the option must arrive here in lower case.
  if (std::strcmp(arg, "utf8") == 0 || std::strcmp(arg, "utf8 on") == 0) {
    // "mlst" must end there or be followed by a space: "mlstx" gets the 501. A fact list behind it
    // is not read.
    ftpd_reply(f, "200 Always in UTF8 mode\r\n");
  } else if (std::strncmp(arg, "mlst", 4) == 0 && (arg[4] == '\0' || arg[4] == ' ')) {
    ftpd_reply(f, "200 MLST OPTS type;size;modify;\r\n");
  } else {
    ftpd_reply(f, "501 Option not understood\r\n");
  }
}

void ftpd_do_stat(ftp* f, const char* arg) {
  if (arg[0]) {
    ftpd_reply(f, "504 STAT of a path is not given; use LIST or MLST\r\n");
    return;
  }
  char user[64];
  ftpd_printable(user, sizeof user, f->username);
  const char* doing = f->state == sending_state ? "sending" : f->state == receiving_state ? "receiving" : "idle";
  // The inner lines begin with a space so that none can pass for the closing "211 " line.
  ftpd_reply(f, "211-Status of %s\r\n Logged in as %s\r\n TYPE %s, %s, %s\r\n211 End\r\n",
             addr_format(f->control->conn.local.address), user, f->type == image_type ? "I" : "A",
             f->pasv ? "passive port open" : "no passive port", doing);
}

}  // namespace tessary
