// The shell back at its start.
#include "shell/shell_reset.h"

#include "services/console.h"
#include "services/services_state.h"
#include "services/session.h"
#include "shell/editor.h"
#include "shell/main_loop.h"

namespace tessary {

void shell_reset() {
  // The session table lives for the whole run, and local ports go on
  // from where they were.
  services_layer = services_state{.sessions = services_layer.sessions,
                                  .next_local_port = services_layer.next_local_port,
                                  .call_result = services_layer.call_result};
  editor_reset();
  clock_reset();
}

}  // namespace tessary
