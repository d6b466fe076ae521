// A client transfer from its command to its end: the local file, the data
// connection asked for in passive mode (EPSV, then PASV) or offered with
// PORT, the count of the replies the server owes, and the ways a transfer
// ends (completion, abort with ABOR, a refusal, a broken connection).
#pragma once
#include <cstddef>
#include <cstdint>

namespace tessary {

struct ftp;
struct tcb;

// The record of the current session, when that is an FTP session.
ftp* current_ftp();
// The record of the current session for a transfer command; says "Not an
// FTP session!" when there is none.
ftp* transfer_ftp();
// The session shows this record now.
bool shown(const ftp* f);
bool transferring(const ftp* f);

// A local name as the drive root sees it: a name that starts at the root
// stays as it is, any other is taken inside the local directory (lcd).
// False when the result would not fit.
bool ftpc_local_path(const ftp* f, const char* name, char* out, std::size_t size);
// Opens the transfer's local file (the screen stream for none), inside the
// local directory; prints "Can't read %s" or "Can't write %s" when it
// cannot. how is "read" or "write".
bool ftpc_open_local(ftp* f, const char* name, const char* mode, const char* how);

// Starts a transfer whose local file is open: the data connection is asked
// for (passive) or offered (PORT), and the command (format with one %s
// filled by arg) goes out when it can. 0, or 1 on a local failure.
int16_t ftpc_start_transfer(ftp* f, uint8_t state, const char* format, const char* arg);
// A final reply to the EPSV or PASV of the transfer being set up.
void ftpc_passive_answer(ftp* f);
// Ends the transfer in progress, if any, saying so when say is set: the
// local file is closed; a put's data connection is closed (the server sees
// the end of a file), a get's is discarded.
void ftpc_end_transfer(ftp* f, bool say);
// The user's abort: ABOR goes to the server behind the Telnet interrupt
// and synch when the transfer's command has gone out; the server's replies
// to the transfer and to ABOR are not shown, the closing line says it all.
void ftpc_user_abort(ftp* f);
// One more final reply is owed by the server (a command went out).
void ftpc_owe_reply(ftp* f);

// Data connection upcalls of client transfers.
void ftpc_data_on_recv(tcb* t, uint16_t count);
void ftpc_data_on_sent(tcb* t, int16_t room);

}  // namespace tessary
