// The shell's reset: the settings, the editor, the clock pass and the
// current session as the program starts with them.
#include <gtest/gtest.h>

#include <cstring>

#include "services/console.h"
#include "services/session.h"
#include "services/settings.h"
#include "shell/cmd.h"
#include "shell/main_loop.h"
#include "shell/shell_reset.h"

namespace tessary {
namespace {

TEST(ShellResetTest, settings_editor_and_current_session_are_back_at_their_start) {
  sessions_init();
  echo_refuse = 1;
  eol_unix = 1;
  std::strcpy(hostname, "elsewhere");
  ui_mode = conv_mode;
  current = &sessions[0];
  editor_set_raw();
  ASSERT_NE(editor_state(), edit_cooked);
  shell_reset();
  EXPECT_EQ(echo_refuse, 0);
  EXPECT_EQ(eol_unix, 0);
  EXPECT_STREQ(hostname, "");
  EXPECT_EQ(ui_mode, 0);
  EXPECT_EQ(current, nullptr);
  EXPECT_EQ(editor_state(), edit_cooked);
}

}  // namespace
}  // namespace tessary
