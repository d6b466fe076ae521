// Sessions: the user's view of a Telnet or FTP client connection.
#pragma once
#include <cstdint>
#include <cstdio>

#include "core/timer.h"

namespace tessary {

struct tcb;

enum : int16_t { sess_free = 0, sess_telnet = 1, sess_ftp = 2 };

struct session {
  int16_t type;
  char* name;                            // owned
  void* cb;                              // telnet or ftp record
  void (*parse)(char* bytes, int count); // converse-mode input, or none
  FILE* record;
  char* record_name;                     // owned
  FILE* upload;
  char* upload_name;                     // owned
  net_timer call_timer;                  // a client's call still unanswered (shell/call_timeout.h)
  tcb* calling;                          // the call it watches, or none
};

constexpr int nsessions = 4;

extern session* sessions;  // nsessions rows, allocated zeroed at start-up
extern session* current;
extern uint16_t next_local_port;
// Local ports of outgoing calls run from 1025 to 65535 and wrap; a run
// starts at a random point below 64512 (so a run makes a thousand calls
// or more before it wraps).
constexpr uint16_t local_port_first = 1025;
constexpr uint16_t local_port_last = 65535;
constexpr uint16_t local_port_start_last = 64511;
// The first port of a run for a random draw.
uint16_t local_port_start(uint16_t draw);
// The next local port, advancing and wrapping next_local_port.
uint16_t local_port_take();

void sessions_init();
session* session_lookup(const char* text);
session* session_new();
void session_free(session* s);
// Ends the session's record file (upload file), if any: closes it and
// forgets its name.
void session_end_record(session* s);
void session_end_upload(session* s);
// The remote socket a client command names: argv[1] through the host table,
// argv[2] (if given) a port from 1 to 65535, else default_port. Prints
// "Unknown host %s" or "Invalid port %s" and returns false when it cannot.
struct socket;
bool session_target(int argc, char** argv, uint16_t default_port, socket* remote);
// The start of a client command: the call's local socket (its port taken
// even when the command fails) and remote socket, and a new session of the
// type, made current, named by argv[1], with its converse-mode input and
// no record yet. Null, with the message printed, when the target is wrong
// or every session is in use.
session* session_open(int argc, char** argv, uint16_t default_port, int16_t type,
                      void (*parse)(char* bytes, int count), socket* local, socket* remote);
int16_t go_to_session();

int16_t cmd_go_to_session(int argc, char** argv);
int16_t cmd_session(int argc, char** argv);
int16_t cmd_close(int argc, char** argv);
int16_t cmd_reset(int argc, char** argv);
int16_t cmd_kick(int argc, char** argv);
int16_t cmd_record(int argc, char** argv);
int16_t cmd_upload(int argc, char** argv);

}  // namespace tessary
