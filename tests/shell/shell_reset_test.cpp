// The shell's reset: the settings, the editor, the clock pass and the
// current session as the program starts with them.
#include <gtest/gtest.h>

#include <cstring>

#include "services/console.h"
#include "services/session.h"
#include "services/services_state.h"
#include "shell/cmd.h"
#include "shell/main_loop.h"
#include "shell/shell_reset.h"

namespace tessary {
namespace {

TEST(ShellResetTest, settings_editor_and_current_session_are_back_at_their_start) {
  sessions_init();
  services_layer.echo_refuse = 1;
  services_layer.eol_unix = 1;
  std::strcpy(services_layer.hostname, "elsewhere");
  services_layer.ui_mode = conv_mode;
  services_layer.current = &services_layer.sessions[0];
  editor_set_raw();
  ASSERT_NE(editor_state(), edit_cooked);
  shell_reset();
  EXPECT_EQ(services_layer.echo_refuse, 0);
  EXPECT_EQ(services_layer.eol_unix, 0);
  EXPECT_STREQ(services_layer.hostname, "");
  EXPECT_EQ(services_layer.ui_mode, 0);
  EXPECT_EQ(services_layer.current, nullptr);
  EXPECT_EQ(editor_state(), edit_cooked);
}

}  // namespace
}  // namespace tessary
