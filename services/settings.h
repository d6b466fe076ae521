// The shell's settings that the applications read: how a Telnet client
// answers the peer's offer to echo, which line end it sends, and the name
// the servers greet with.
#pragma once
#include <cstdint>

namespace tessary {

extern int16_t echo_refuse;  // echo refuse: the client declines the peer's echo
extern int16_t eol_unix;     // eol unix: the client sends a bare LF for Enter
extern char hostname[64];    // set by the hostname command; empty until then

}  // namespace tessary
