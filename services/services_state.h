// The services' mutable state as one record: the console's editing mode,
// echo and prompt, the session table with the current session and the
// screen's mode, the next local port of an outgoing call, and the shell's
// settings that the applications read (how a Telnet client answers the
// peer's offer to echo, which line end it sends, and the name the servers
// greet with).
#pragma once
#include <cstdint>

#include "services/console.h"

namespace tessary {

struct session;

struct services_state {
  int16_t edit_mode = edit_cooked;  // edit_raw, edit_cooked or edit_literal
  bool echo = true;                 // the editor echoes what is typed
  const char* prompt = nullptr;     // the prompt on the screen, or none
  session* sessions = nullptr;  // nsessions rows, allocated zeroed at start-up
  session* current = nullptr;
  int16_t ui_mode = 0;              // cmd_mode, conv_mode or wait_mode (services/session.h)
  uint16_t next_local_port = 1025;  // see local_port_take
  int16_t call_result = 0;          // of the last client command whose name came at once
  int16_t echo_refuse = 0;          // echo refuse: the client declines the peer's echo
  int16_t eol_unix = 0;             // eol unix: the client sends a bare LF for Enter
  char hostname[64] = "";           // set by the hostname command; empty until then
};

extern services_state services_layer;

}  // namespace tessary
