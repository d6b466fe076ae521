// Wiping memory that held a secret (a password read from the users file or
// typed at the client's prompt). A plain memset of a buffer that is not
// read again is a dead store the optimiser may drop; an empty asm statement
// that may read the memory keeps it, and the wipe stays one memset rather
// than a store a byte.
#pragma once
#include <cstddef>
#include <cstring>

namespace tessary {

inline void secure_wipe(void* p, std::size_t n) {
  std::memset(p, 0, n);
  asm volatile("" : : "r"(p) : "memory");
}

}  // namespace tessary
