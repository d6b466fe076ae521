// The program's fatal stop: a fault that leaves it no way on (a timer list
// that loops, a serial port that cannot be opened) ends it here. The shell
// hands down, at start-up, how its console is given back first; without
// that the program only exits.
#pragma once

namespace tessary {

using fatal_stop_func = void (*)(int status);

// Sets what fatal_stop runs; it must not return.
void fatal_set_stop(fatal_stop_func stop);
// Ends the program with the status.
[[noreturn]] void fatal_stop(int status);

}  // namespace tessary
