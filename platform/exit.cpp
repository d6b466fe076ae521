// The program's exit.
#include "platform/exit.h"

#include <cstdio>
#include <cstdlib>

#include "platform/console_io.h"

namespace tessary {

void platform_exit(int status) {
  std::fflush(stdout);
  // The console's buffer is the shell's; nothing is written through it
  // once the terminal is restored.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  con_teardown();
  std::exit(status);
}

}  // namespace tessary
