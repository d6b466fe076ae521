// The shell's mutable state as one record: the line editor's and the main
// loop's.
#pragma once

#include "shell/editor.h"
#include "shell/main_loop.h"

namespace tessary {

struct shell_state {
  line_editor_state editor;
  main_loop_state main_loop;
};

extern shell_state shell_layer;

}  // namespace tessary
