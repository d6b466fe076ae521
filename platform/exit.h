// The one way the program ends on purpose: by the exit command, at the end
// of standard input, and on a fatal stop.
#pragma once

namespace tessary {

// Sends what the console holds, puts the terminal back as it was found and
// ends the program with the status.
[[noreturn]] void platform_exit(int status);

}  // namespace tessary
