// RNFR and RNTO: a rename inside what the users file permits. The old
// name must be one the caller may delete (it goes), the new one one the
// caller may store to; an existing file or directory at the new name is
// replaced only where the caller may also delete it. Neither name may be
// the users file, by any of its names, and no symbolic link is renamed.
// Any command between RNFR and RNTO forgets the RNFR.
#pragma once

namespace tessary {

struct ftp;

void ftpd_do_rnfr(ftp* f, const char* arg);
void ftpd_do_rnto(ftp* f, const char* arg);

}  // namespace tessary
