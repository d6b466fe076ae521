// Sequence-number comparisons, modulo 2^32.
#pragma once
#include <cstdint>

namespace tessary {

constexpr int32_t seq_diff(uint32_t x, uint32_t y) { return static_cast<int32_t>(x - y); }
constexpr bool seq_before(uint32_t x, uint32_t y) { return seq_diff(x, y) < 0; }
constexpr bool seq_after(uint32_t x, uint32_t y) { return seq_diff(x, y) > 0; }
constexpr bool seq_after_eq(uint32_t x, uint32_t y) { return seq_diff(x, y) >= 0; }

// x lies in the closed range running forward from low to high.
constexpr bool seq_in_range(uint32_t x, uint32_t low, uint32_t high) {
  return x - low <= high - low;
}

}  // namespace tessary
