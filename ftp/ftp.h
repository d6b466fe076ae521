// The FTP record shared by the server and the client: one per control
// connection, with its data connection and the local file of the transfer.
//
// Ownership: the record owns fp (unless it is the screen stream, stdout,
// which is never closed), the data connection, all its strings, the line
// buffer and the held-back control bytes; a client record also owns its
// session. The control connection is deleted by its own state upcall, not
// by ftp_release.
#pragma once
#include <cstdint>
#include <cstdio>

#include "core/addr.h"
#include "core/pktbuf.h"
#include "core/timer.h"

namespace tessary {

struct tcb;
struct session;
struct ftpc_state;
struct dos_staged;
struct ftpd_listing;

enum : uint8_t {
  command_state = 0,    // ready for commands; no transfer
  sending_state = 1,    // the data connection carries the local file (or a listing)
  receiving_state = 2,  // the data connection brings the peer's file (or listing) into fp
  startup_state = 3,    // client: waiting for the greeting
  user_state = 4,       // client: waiting for the user name
  pass_state = 5,       // client: waiting for the password
};

enum : uint8_t { image_type = 0, ascii_type = 1 };

constexpr int ftp_paths = 8;
constexpr uint16_t ftp_line_size = 128;

struct ftp {
  tcb* control;
  uint8_t state;
  uint8_t type;
  FILE* fp;           // the transfer's local file, stdout for a client listing, or none
  socket port;        // server: where data connections go
  tcb* data;          // the data connection, or none
  char* username;     // server: the name given with USER
  char* path[ftp_paths];      // server: permitted path prefixes
  uint8_t perms[ftp_paths];   // server: permission bits of each path
  char* line;         // assembly buffer for one control line
  uint8_t line_len;   // bytes now in line
  uint8_t line_flags;  // the line being assembled: a CR waits, and its faults
  uint8_t line_fault;  // the faults of the line last handed on (0: none)
  char* cd;           // server: current directory, as path_combine builds it
  tessary::session* session;  // client: the owning session
  pktbuf* pending;    // server: control bytes taken from TCP behind a line that
                      // started a transfer; interpreted before anything newer
  uint8_t write_error;  // a write to fp failed during this transfer
  char* write_buffer;   // the buffer a received file is written through
                        // (ftp_write_buffer_size bytes, owned), or none
  dos_staged* staged;   // server: what a STOR or APPE may still undo (fp
                        // closed without a commit undoes it)
  uint8_t interpreting;  // server: control lines are being interpreted now
  net_timer idle;        // server: the log-in or idle timeout, running while
                         // the call is in the server's list and not ended
  uint8_t idle_logged_in;  // server: idle holds the idle time, not the log-in time
  uint8_t ended;           // server: closed by the server; nothing more is read
  ftp* next_call;          // server: the server's list of calls
  // Server: passive data connections, restart and rename (ftp/ftpd_data.h,
  // ftp/ftpd_rename.h); all released by ftpd_call_end.
  tcb* pasv;               // the passive listener waiting for the caller's data call
  net_timer pasv_timer;    // closes pasv when it is not called in time
  uint8_t passive;         // the next transfer uses the passive connection
  uint8_t epsv_all;        // EPSV ALL: no other data-port command is taken
  ftpd_listing* listing;   // a listing being sent in place of fp (owned)
  uint32_t rest;           // restart offset for the next RETR or STOR
  char* rename_from;       // the path of an accepted RNFR
  // Server: a refused PASS holds the call's commands back (ftp/ftpd_guess.h).
  net_timer guess_timer;   // takes the commands up when the wait is over
  uint8_t guess_failed;    // the call's last PASS was refused
  ftpc_state* client;      // client: its modes, transfer and batch (owned)
};

ftp* ftp_create(uint16_t line_size);
void ftp_release(ftp* f);

// Data upcalls: the receive upcall writes what arrives into fp; the send
// upcall feeds fp into the connection, converting line ends in ASCII type.
void ftp_data_on_recv(tcb* t, uint16_t count);
void ftp_data_on_sent(tcb* t, int16_t room);
// Sends a piece of the transfer's data (an empty one is freed) and, at the
// end, closes the local side and the connection; a piece that is refused
// (the connection is ending) ends the transfer as a broken one, reset.
// False when the transfer is over either way.
bool ftp_send_piece(ftp* f, tcb* t, pktbuf* bp, bool at_end);

// Control-line assembly: feeds one byte; returns true when a line is
// complete (NUL-terminated in f->line, line_len back to 0). LF ends a line,
// CR is dropped, other bytes are kept while fewer than line_size - 1 are.
// What the line held that its text no longer shows is in line_fault: bytes
// past the buffer, a NUL, or a CR that no LF follows. The server refuses
// such a line whole, since the text it kept names something else.
enum : uint8_t { line_cut = 1, line_nul = 2, line_bare_cr = 4 };
bool ftp_line_byte(ftp* f, uint8_t byte, uint16_t line_size = ftp_line_size);

// A file being received is written through a buffer of its own, so that a
// large transfer costs a write to the disk every 32 KiB and not every 4.
// ftp_buffer_writes gives the newly opened fp one (without the memory for
// it outside the heap's reserve, fp keeps the C library's own);
// ftp_close_file flushes and frees it, and a write that fails in that last
// flush counts as any failed write.
constexpr std::size_t ftp_write_buffer_size = 32768;
void ftp_buffer_writes(ftp* f);

// Closes fp unless it is none or the screen stream, and the server's
// listing; false when a write to fp failed at any time, the last one at
// the close included. A staged write still held is undone: a transfer
// that is to keep its file takes staged first and commits it.
bool ftp_close_file(ftp* f);

}  // namespace tessary
