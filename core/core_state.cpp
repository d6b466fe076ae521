// The core's state.
#include "core/core_state.h"

namespace tessary {

core_state core_layer;

}  // namespace tessary
