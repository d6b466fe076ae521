// Wiping memory that held a secret (a password read from the users file or
// typed at the client's prompt). A plain memset of a buffer that is not
// read again is a dead store the optimiser may drop; stores through a
// volatile pointer are kept.
#pragma once
#include <cstddef>

namespace tessary {

inline void secure_wipe(void* p, std::size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

}  // namespace tessary
