// What the servers (Telnet, FTP) hold against callers that never finish:
// the settings words of their start lines, and the end of a call the
// server has closed itself.
//
// A setting is a word and a number on the start line, after the optional
// port: 'start ftp 2121 calls 8 login 30'. Every start begins from the
// defaults, so a word not given has its default, whatever an earlier start
// said. Times are whole seconds; 0 turns the timeout off.
#pragma once
#include <cstdint>

namespace tessary {

struct tcb;

// One settings word and where its value goes.
struct server_setting {
  const char* word;
  uint16_t* value;
  uint16_t fallback;  // the default
  uint16_t least;     // the smallest value taken (0 for the timeouts)
};

// Reads the words of a start line: argv[1] is the port when it is no
// settings word (a port word that is not a port is refused as before),
// then word and value pairs. Every value is first reset to its default.
// False, with one line printed ("Invalid port %s", "Invalid setting %s",
// "Invalid %s %s" with the word and its value, "Invalid %s" for a word
// without one), when a word or a value is wrong; the values are then
// the defaults.
bool server_start_words(int argc, char** argv, server_setting* rows, int nrows, uint16_t* port);

// Seconds as clock ticks, rounded up (0 stays 0: a timer that never runs).
uint32_t server_seconds_to_ticks(uint16_t seconds);

// A call closed by the server itself (a refusal or a timeout) must be gone
// within this time; one still not at TIME_WAIT or CLOSED then (a caller
// that neither reads nor closes) is reset.
constexpr uint16_t server_close_grace_s = 10;

// Closes the call and watches that it goes. Without memory for the watch,
// the call is only closed.
void server_close_call(tcb* t);
// The servers' state upcalls call this when a call reaches CLOSED: its
// watch, if any, ends with it.
void server_call_gone(const tcb* t);

}  // namespace tessary
