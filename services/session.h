// Sessions: the user's view of a Telnet or FTP client connection.
#pragma once
#include <cstdint>
#include <cstdio>

#include "core/timer.h"
#include "services/services_state.h"
#include "tcp/call_timeout.h"

namespace tessary {

struct tcb;

enum : int16_t { sess_free = 0, sess_telnet = 1, sess_ftp = 2 };

// Command mode: typed lines are commands. Conversation mode: the current
// session has the screen and the keyboard.
// Waiting: a command waits for a host name's answer; F10 gives it up.
enum : int16_t { cmd_mode = 1, conv_mode = 2, wait_mode = 3 };
// The mode is services_layer.ui_mode (services/services_state.h).

struct session;

// What the shell asks of the application behind a session. The Telnet and
// FTP code point a session at their table when they open it; a function
// left null is something that application does not do.
struct session_ops {
  // The session is current again: shows what arrived while it was not.
  void (*resume)(session* s);
  // The connection the session stands for (a Telnet record's TCB, an FTP
  // record's control connection), or none.
  tcb* (*connection)(const session* s);
  // Its data connection (an FTP transfer's), or none; with forget set the
  // session lets go of it, for the caller to end.
  tcb* (*data)(session* s, bool forget);
  // The upload file may go on: room bytes fit in the connection's window.
  void (*upload_ready)(session* s, int16_t room);
};

struct session {
  int16_t type;
  char* name;                            // owned
  void* cb;                              // telnet or ftp record
  const session_ops* ops;                // the application's, or none
  void (*parse)(char* bytes, int count); // converse-mode input, or none
  FILE* record;
  char* record_name;                     // owned
  FILE* upload;
  char* upload_name;                     // owned
  call_timeout call;                     // a client's call still unanswered
};

constexpr int nsessions = 4;

// The table, the current session and the next local port are
// services_layer's (services/services_state.h).
// Local ports of outgoing calls run from 1025 to 65535 and wrap; a run
// starts at a random point below 64512 (so a run makes a thousand calls
// or more before it wraps).
constexpr uint16_t local_port_first = 1025;
constexpr uint16_t local_port_last = 65535;
constexpr uint16_t local_port_start_last = 64511;
// The first port of a run for a random draw.
uint16_t local_port_start(uint16_t draw);
// The next local port, advancing and wrapping services_layer.next_local_port.
uint16_t local_port_take();

void sessions_init();
session* session_lookup(const char* text);
session* session_new();
void session_free(session* s);
// Ends the session's record file (upload file), if any: closes it and
// forgets its name.
void session_end_record(session* s);
void session_end_upload(session* s);
// Flushes the session's record file. A write that failed (a full disk)
// ends the recording, and the screen says so: "Recording into %s stopped:
// %s" with the file's name and the reason.
void session_flush_record(session* s);
// What a client command does once its target is known: opens the call
// for the session (new, current, named as the answer's name, with its
// type, converse-mode input and operations, no record yet); 0, or 1 when
// it failed and has said so.
struct socket;
using session_call = int16_t (*)(session* s, const socket& local, const socket& remote);
// The start of a client command: the call's local port (taken even when
// the command fails), then argv[1] looked up, perhaps waiting for a name
// server, then argv[2] (if given) as a port from 1 to 65535, else
// default_port, then a new session and call. Prints what went wrong
// ("Unknown host %s", "Invalid port %s", "Too many sessions"). Returns
// the call's result when the name was at hand, 0 while it is awaited.
int16_t session_start_call(int argc, char** argv, uint16_t default_port, int16_t type,
                           void (*parse)(char* bytes, int count), const session_ops* ops, session_call call);
// Conversation mode with the current session: what it receives is shown
// and what is typed goes to it.
int16_t go_to_session();
// Back to command mode and its prompt (F10, or a session's connection
// ending while it is shown); nothing when already there.
int16_t command_mode();
// The connection a session stands for, or none.
tcb* session_connection(const session* s);

int16_t cmd_go_to_session(int argc, char** argv);
int16_t cmd_session(int argc, char** argv);
int16_t cmd_close(int argc, char** argv);
int16_t cmd_reset(int argc, char** argv);
int16_t cmd_kick(int argc, char** argv);
int16_t cmd_record(int argc, char** argv);
int16_t cmd_upload(int argc, char** argv);

}  // namespace tessary
