// The main loop, its idle pass and the clock pass.
#pragma once
#include <cstdint>

namespace tessary {

constexpr const char* startup_file = "/brdslip.net";

// The clock pass's count of ticks taken, and the wait for a name.
struct main_loop_state {
  bool clock_started = false;
  uint16_t last_tick = 0;
  unsigned wait_base = 0;  // lookups that were waiting before the one the prompt waits for
};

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
