// The Telnet client and server.
//
// One `telnet` record serves each Telnet connection, outgoing or accepted. It
// is the connection's user_data and its session's cb; the session points back
// through `session`. It is allocated zeroed with its session and released
// with it (telnet_free), only when the connection has reached CLOSED.
#pragma once
#include <cstdint>

#include "telnet/telnet_codes.h"

namespace tessary {

struct tcb;
enum class tcp_state : uint8_t;
struct session;
struct session_ops;
struct pktbuf;

// States of the input interpreter.
enum : uint8_t { ts_data = 0, ts_iac = 1, ts_will = 2, ts_wont = 3, ts_do = 4, ts_dont = 5 };

struct telnet {
  struct tcb* tcb;                   // the connection
  uint8_t state;                     // input interpreter state
  uint8_t local_opts[telnet_nopts];  // 1: this side performs the option (never set)
  uint8_t remote_opts[telnet_nopts]; // 1: the host performs it (only 0, 1 and 3 can be)
  uint8_t refused_will[32];          // bit per option: its WILL was answered DONT
  uint8_t refused_do[32];            // bit per option: its DO was answered WONT
  uint8_t answers[telnet_nopts];     // answers sent about each option of the table
  struct session* session;           // the owning session
};

// Answers about one option of the table per connection: a peer that turns
// an option on and off without end is answered this often, then no more.
constexpr uint8_t telnet_answers_max = 32;

// The decision on one received option command: the command to answer with
// (0 for no answer) and what the line editor should become (0 for no change,
// else edit_raw or edit_cooked). The option tables of the record are updated.
struct telnet_answer {
  uint8_t reply;
  int16_t editor;
};

telnet_answer telnet_will(telnet& t, uint8_t option);
telnet_answer telnet_wont(telnet& t, uint8_t option);
telnet_answer telnet_do(telnet& t, uint8_t option);
telnet_answer telnet_dont(telnet& t, uint8_t option);

// What one received byte asks for, from the interpreter in the slow path.
struct telnet_action {
  uint8_t show;       // 1: `byte` goes to the screen
  uint8_t to_record;  // 1: and to the record file
  uint8_t byte;
  uint8_t reply;      // 0, or the command to answer `option` with
  uint8_t option;
  int16_t editor;     // 0, edit_raw or edit_cooked
};

// Advances the interpreter over one received byte. Touches nothing but the
// record, so a byte stream can be checked without a connection.
telnet_action telnet_step(telnet& t, uint8_t c);

// Runs a received chain through the interpreter: data to the screen and the
// session's record file, answers to the connection. Consumes the chain.
void telnet_input(telnet* t, pktbuf* chain);
// Queues IAC, command, option on the record's connection.
void telnet_reply(telnet* t, uint8_t command, uint8_t option);

// Releases the record and its session (closing the session's files).
void telnet_free(telnet* t);

// The telnet command: "telnet <address> [port]". 0 when the session is set
// up, 1 on failure.
int16_t cmd_telnet(int argc, char** argv);

// Typed data for the host, as the current session's parse function. The
// unix form ends the data at the first CR, which it turns into LF.
void telnet_send(char* bytes, int count);
void telnet_send_unix(char* bytes, int count);

// The shell's view of a Telnet session (session_ops.cpp): every Telnet
// session, client or server, points at it.
extern const session_ops telnet_session_ops;

// The connection's upcalls (see tcp/tcb.h).
void telnet_on_recv(struct tcb* conn, uint16_t count);
void telnet_on_sent(struct tcb* conn, int16_t room);
void telnet_on_state(struct tcb* conn, tcp_state old_state, tcp_state new_state);

// The server: "start telnet [port]" and "stop telnet". Every call the
// listener completes becomes a session (telnet_accept is the state upcall
// of the listener and of each call until it is accepted or refused;
// the listener is telnet_layer's, telnet/telnet_state.h).
int16_t telnet_start(int argc, char** argv);
int16_t telnet_stop(int argc, char** argv);
void telnet_accept(struct tcb* conn, tcp_state old_state, tcp_state new_state);

}  // namespace tessary
