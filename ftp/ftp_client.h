// The FTP client: its command, the commands of its session and the
// upcalls of its connections.
#pragma once
#include <cstdint>

#include "core/cmd_table.h"

namespace tessary {

struct tcb;
enum class tcp_state : uint8_t;
struct ftp;
struct session_ops;

// cmd_ftp opens a control connection and
// makes it the current session; ftpc_input is that session's parse
// function. Typed lines go through ftpc_commands, or through
// ftpc_busy_commands while a transfer runs; a line that matches no row is
// sent to the server as typed.
int16_t cmd_ftp(int argc, char** argv);
void ftpc_input(char* bytes, int count);
// The shell's view of a client session: every one cmd_ftp opens points at it.
extern const session_ops ftp_session_ops;
extern const cmd_entry ftpc_commands[];
extern const cmd_entry ftpc_busy_commands[];

int16_t ftpc_nothing(int argc, char** argv);
int16_t ftpc_cd(int argc, char** argv);
int16_t ftpc_mkdir(int argc, char** argv);
int16_t ftpc_rmdir(int argc, char** argv);
int16_t ftpc_type(int argc, char** argv);
int16_t ftpc_get(int argc, char** argv);
int16_t ftpc_list(int argc, char** argv);
int16_t ftpc_nlst(int argc, char** argv);
int16_t ftpc_put(int argc, char** argv);
int16_t ftpc_abort(int argc, char** argv);
// The later words: local names for what the commands above do (ascii,
// binary and image, bye and quit), the client's own modes and settings
// (passive, hash, lcd), size, and help, which lists these commands.
int16_t ftpc_passive(int argc, char** argv);
int16_t ftpc_ascii(int argc, char** argv);
int16_t ftpc_binary(int argc, char** argv);
int16_t ftpc_bye(int argc, char** argv);
int16_t ftpc_hash(int argc, char** argv);
int16_t ftpc_help(int argc, char** argv);
int16_t ftpc_lcd(int argc, char** argv);
int16_t ftpc_size(int argc, char** argv);
// A row that takes a word away from a later, longer one: the line goes to
// the server as typed (returns -1).
int16_t ftpc_to_server(int argc, char** argv);
// Fewer than `least` words: prints "Usage: " and the usage of argv[0]'s row
// of ftpc_commands, and returns false. Nothing of such a line goes to the
// server (the table's own word count would send it there as unknown).
bool ftpc_words(int argc, char** argv, int least);
// A put in image type knows how many bytes it will send: the file's size.
void ftpc_note_local_size(ftp* f);

// Queues one command line on the control connection: format holds at most
// one %s, filled with arg (none: nothing). 0, or 1 without memory.
int16_t ftpc_send(ftp* f, const char* format, const char* arg);
// Sends PORT for a fresh local port and listens there for the server's
// data connection, which gets these upcalls.
void ftpc_data_listen(ftp* f, void (*on_recv)(tcb*, uint16_t), void (*on_sent)(tcb*, int16_t),
                      void (*on_state)(tcb*, tcp_state, tcp_state));

// Control connection upcalls; the session's resume calls ftpc_on_recv with
// count 0 to show the replies that waited while the session was not current.
void ftpc_on_recv(tcb* t, uint16_t count);
void ftpc_on_state(tcb* t, tcp_state old_state, tcp_state new_state);
// One reply line, in f->line.
void ftpc_reply(ftp* f);
// A get (or listing) whose data has all come, and whose command the server
// answered well where a local file waits for it: the file replaces its
// target and the completion line is shown.
void ftpc_get_done(ftp* f);
// State upcall of the client's data connections.
void ftpc_data_on_state(tcb* t, tcp_state old_state, tcp_state new_state);

}  // namespace tessary
