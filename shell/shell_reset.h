// The shell back at its start.
#pragma once

namespace tessary {

// No current session, the line editor cooked with echo, the clock pass
// not started, the settings (echo, eol, hostname) as the program starts
// with them and the interface not yet in a mode. The session table
// itself stays: it lives for the whole program.
void shell_reset();

}  // namespace tessary
