// RNFR and RNTO.
#include "ftp/ftpd_rename.h"

#include "core/alloc.h"
#include "files/path.h"
#include "ftp/ftp.h"
#include "ftp/ftpd.h"
#include "ftp/ftpd_reply.h"
#include "services/log.h"

namespace tessary {

void ftpd_do_rnfr(ftp* f, const char* arg) {
  // The earlier name goes before any check, so a refused RNFR leaves nothing behind for RNTO to
  // act on.
  free(f->rename_from);
  f->rename_from = nullptr;
  char* path = path_combine(f->cd, arg);
  if (!ftpd_permit(f, permit_delete, path)) {
    ftpd_reply(f, "550 Permission denied\r\n");
    free(path);
    return;
  }
  if (!dos_exists(path)) {
    ftpd_reply(f, "550 No such file \"%s\"\r\n", path);
    free(path);
    return;
  }
  // The call owns the path from here; the next RNFR or RNTO frees it.
  f->rename_from = path;
  ftpd_reply(f, "350 Ready for RNTO\r\n");
}

void ftpd_do_rnto(ftp* f, const char* arg) {
  char* from = f->rename_from;
  // Taken out of the call at once: an RNTO uses up its RNFR even when it is refused or the rename
  // fails, and from is freed here just once.
  f->rename_from = nullptr;
  if (!from) {
    ftpd_reply(f, "503 RNFR first\r\n");
    return;
  }
  char* to = path_combine(f->cd, arg);
  if (!ftpd_permit(f, permit_store, to)) {
    ftpd_reply(f, "550 Permission denied\r\n");
  } else {
    dos_file_id keep{};
    bool replace = ftpd_permit(f, permit_delete, to) != 0;
    // The users file's identity goes along only when there is such a file; otherwise keep holds
    // nothing to compare with.
    if (dos_rename(from, to, replace, ftpd_users_file(keep) ? &keep : nullptr) == 0) {
      char a[300], b[300];
      ftpd_printable(a, sizeof a, from);
      ftpd_printable(b, sizeof b, to);
      log_event(f->control, "RNTO %s %s", a, b);
      ftpd_reply(f, "250 Renamed\r\n");
    } else {
      ftpd_reply(f, "553 Can't rename to \"%s\"\r\n", to);
    }
  }
  free(to);
  free(from);
}

}  // namespace tessary
