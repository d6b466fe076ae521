// The FTP server: a cloning listener on port 21, one ftp record per call,
// the command interpreter (its rows are in ftp/ftpd_commands.h), the users
// file and the permission rules. The data connections are in ftp/ftpd_data.h, the facts of files (SIZE,
// MDTM, MLST, MLSD) in ftp/ftpd_facts.h, renames in ftp/ftpd_rename.h,
// and SYST, FEAT, OPTS and STAT in ftp/ftpd_info.h.
//
// While a transfer runs, commands wait behind it, but for ABOR, which ends
// it ("426 ..." then "226 ..."). REST sets the offset of the next RETR or
// STOR in image type (STOR then writes into the existing file from there).
//
// A call is logged in when both cd and path[0] are set. Every reply is one
// text of at most 255 characters; a reply that would be longer (a long
// path) is cut and still ends in CR LF.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "ftp/ftp.h"

namespace tessary {

struct tcb;
enum class tcp_state : uint8_t;

// Operations that ftpd_permit decides on.
enum : uint8_t { permit_read = 0, permit_delete = 1, permit_store = 2 };

// The longest current directory a call may have: every reply that names
// it stays within one send.
constexpr std::size_t ftpd_cd_max = 200;

int16_t ftpd_start(int argc, char** argv);
int16_t ftpd_stop(int argc, char** argv);
void ftpd_on_state(tcb* t, tcp_state old_state, tcp_state new_state);
void ftpd_on_recv(tcb* t, uint16_t count);
void ftpd_on_sent(tcb* t, int16_t room);
void ftpd_command(ftp* f);
void ftpd_data_on_state(tcb* t, tcp_state old_state, tcp_state new_state);
int ftpd_port(socket& s, const char* text);
void ftpd_pass(ftp* f, const char* password);
int ftpd_permit(const ftp* f, uint8_t operation, const char* path);

// True when the users-file entry covers the path: the entry itself and
// what lies below it ('\pub' covers '\pub' and '\pub\x', not '\public');
// the root '\' covers everything.
bool ftpd_path_covers(const char* entry, const char* path);

// The offset of REST: decimal digits alone, at most 4294967295; false for
// anything else (empty, signed, not a number, too large).
bool ftpd_rest_offset(const char* text, uint32_t& out);

}  // namespace tessary
