// Random bytes from the operating system, for secrets drawn at start-up.
#pragma once
#include <cstddef>

namespace tessary {

// Fills n bytes from the system's random source; 0, or -1 when it fails.
int system_random(void* buffer, std::size_t n);

}  // namespace tessary
