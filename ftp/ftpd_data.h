// The FTP server's data connections: active ones that the server opens to
// the port the caller named (PORT, EPRT), and passive ones that the caller
// opens to a listener the server offers (PASV, EPSV).
//
// Data go only to and from the control connection's own peer: PORT and
// EPRT that name another host or a port below 1024 are refused, and a
// passive listener takes a call only from the caller's address (a call
// from anywhere else is dropped and logged). A call has at most one
// passive listener; a new PASV or EPSV replaces it, and one not called
// within ftpd_pasv_wait_s is closed. A passive connection serves one
// transfer; the next needs PASV or EPSV again (or goes to the PORT
// address). The listener's port is the next free one of the range that
// 'start ftp' sets (words passive and ports, see ftp/ftpd_guard.h).
#pragma once
#include <cstdint>

#include "core/addr.h"

namespace tessary {

struct ftp;
struct tcb;

constexpr uint16_t ftpd_pasv_wait_s = 60;

// Reads an EPRT argument (RFC 2428: a delimiter, the protocol, the
// address, the port, each ended by the delimiter). 0 with the socket
// filled; -1 for bad syntax; -2 for a protocol other than 1 (IPv4).
int ftpd_eprt(socket& s, const char* text);

// Why a data port the caller named is refused (the reply), or none when it
// may be used: only the control connection's own peer, at 1024 or above.
const char* ftpd_data_port_refusal(const ftp* f, const socket& s);

void ftpd_do_port(ftp* f, const char* arg);
void ftpd_do_eprt(ftp* f, const char* arg);
void ftpd_do_pasv(ftp* f, const char* arg);
void ftpd_do_epsv(ftp* f, const char* arg);

// Opens or takes up the data connection of a transfer that has just been
// answered 150 (state sending_state or receiving_state).
void ftpd_open_data(ftp* f);

// The passive listener, its timer and an unused passive connection go
// (a PORT, the end of the call).
void ftpd_passive_end(ftp* f);

// Data upcalls of a connection the server opened or accepted.
void ftpd_data_on_recv(tcb* t, uint16_t count);
void ftpd_data_on_sent(tcb* t, int16_t room);

// The passive listener's port the next PASV or EPSV would try first.
uint16_t ftpd_pasv_next_port();

}  // namespace tessary
