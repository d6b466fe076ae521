// The main loop, its idle pass and the clock pass.
#pragma once
#include <cstdint>

namespace tessary {

constexpr const char* startup_file = "/brdslip.net";

void idle_pass();
void clock_pass();
void dv_pause();

// Runs the startup file through the command parser. A file the command
// line named (named) that cannot be read is reported with the reason; the
// default one is skipped without a word.
void run_startup_file(const char* name, bool named);
// The program: start-up, then the loop for ever.
int tessary_main(int argc, char** argv);

// Resets the clock pass to its not-started state (tests).
void clock_reset();

}  // namespace tessary
