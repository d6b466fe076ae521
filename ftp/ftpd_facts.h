// What the FTP server tells of a file without sending it: SIZE, MDTM,
// MLST on the control connection, MLSD over a data connection
// (ftp/ftpd_listing.h), each with
// the facts type, size (files only) and modify (UTC, YYYYMMDDHHMMSS).
// The users file is never told of: its entry is left out of MLSD and a
// path naming it is refused, as for every other command.
#pragma once
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "platform/droot.h"

namespace tessary {

struct ftp;

// The time as MDTM and the modify fact give it (14 digits, UTC).
void ftpd_fact_time(char out[15], std::time_t t);

// One MLSD/MLST fact line without its line end, "type=file;size=12;
// modify=20261225101500; name"; false when it would not fit.
bool ftpd_fact_line(char* out, std::size_t size, const dos_file_info& info, const char* name);

void ftpd_do_size(ftp* f, const char* arg);
void ftpd_do_mdtm(ftp* f, const char* arg);
void ftpd_do_mlst(ftp* f, const char* arg);

}  // namespace tessary
