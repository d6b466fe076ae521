// The FTP server's answers about itself: SYST, FEAT, OPTS and STAT.
#pragma once

namespace tessary {

struct ftp;

// The features FEAT lists, one a line.
extern const char* const ftpd_features[];

void ftpd_do_syst(ftp* f);
void ftpd_do_feat(ftp* f);
// OPTS UTF8 (names are sent as they are on the disk, byte for byte) and
// OPTS MLST (every fact is always sent).
void ftpd_do_opts(ftp* f, const char* arg);
// STAT without a path: the call's status. A path's status is what LIST
// and MLST give.
void ftpd_do_stat(ftp* f, const char* arg);

}  // namespace tessary
