// Placeholders until the session commands are built; this file goes when they land.
#include <cstdio>

#include "shell/main_loop.h"
#include "shell/session.h"

namespace tessary {

int16_t go_to_session() {
  // With no current session, or one whose row is free, ui_mode stays as it was, so conversation
  // mode is not entered without a session.
  if (!current || current->type == sess_free) return 0;
  ui_mode = conv_mode;
  return 0;
}

int16_t cmd_go_to_session(int, char**) { return go_to_session(); }

// Prints the command's own word from argv[0] and returns 0, the same result as a command that
// succeeded.
static int16_t not_yet(char** argv) {
  std::printf("%s: not available yet\n", argv[0]);
  return 0;
}
int16_t cmd_session(int, char** argv) { return not_yet(argv); }
int16_t cmd_close(int, char** argv) { return not_yet(argv); }
int16_t cmd_reset(int, char** argv) { return not_yet(argv); }
int16_t cmd_kick(int, char** argv) { return not_yet(argv); }
int16_t cmd_record(int, char** argv) { return not_yet(argv); }
int16_t cmd_upload(int, char** argv) { return not_yet(argv); }

}  // namespace tessary
