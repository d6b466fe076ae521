// The core back at its start.
#include "core/core_reset.h"

#include "core/addr.h"

namespace tessary {

void core_reset() { host_cache_clear(); }

}  // namespace tessary
