// The shell back at its start.
#include "shell/shell_reset.h"

#include "services/console.h"
#include "services/session.h"
#include "services/settings.h"
#include "shell/editor.h"
#include "shell/main_loop.h"

namespace tessary {

void shell_reset() {
  current = nullptr;
  ui_mode = 0;
  editor_reset();
  clock_reset();
  echo_refuse = 0;
  eol_unix = 0;
  hostname[0] = '\0';
}

}  // namespace tessary
