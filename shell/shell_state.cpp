// The shell's state record.
#include "shell/shell_state.h"

namespace tessary {

shell_state shell_layer;

}  // namespace tessary
