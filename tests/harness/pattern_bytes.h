// Deterministic bytes of every value for the transfer tests: no line-end
// conversion leaves them alone, and any lost, doubled or moved stretch shows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessary::test {

inline std::string pattern_bytes(std::size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

}  // namespace tessary::test
