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

// What tells two transfers apart: their sizes and the first offset where
// they differ, for a failure message.
inline std::string describe_difference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  if (at == got.size() && at == want.size()) return "the same";
  return std::to_string(got.size()) + " bytes against " + std::to_string(want.size()) + ", first different at " +
         std::to_string(at);
}

}  // namespace tessary::test
