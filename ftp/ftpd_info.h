// The FTP server's answers about itself: SYST, FEAT, OPTS and STAT.
#pragma once

namespace tessary {

struct ftp;

void ftpd_do_syst(ftp* f, const char* arg);
// FEAT lists the features of the command rows (ftp/ftpd_commands.h), one
// a line, in the order of their texts, each once.
void ftpd_do_feat(ftp* f, const char* arg);
// OPTS UTF8 (names are sent as they are on the disk, byte for byte) and
// OPTS MLST (every fact is always sent).
void ftpd_do_opts(ftp* f, const char* arg);
// STAT without a path: the call's status. A path's status is what LIST
// and MLST give.
void ftpd_do_stat(ftp* f, const char* arg);

}  // namespace tessary
