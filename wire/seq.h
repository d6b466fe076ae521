// Sequence numbers: a value modulo 2^32 that has no order of its own. Two
// numbers compare only through seq_before, seq_after, seq_after_eq,
// seq_before_eq and seq_in_range, which read them as lying within 2^31 of
// each other; there is no operator< and no conversion to an integer, so a
// plain integer comparison of two sequence numbers does not compile.
#pragma once
#include <cstdint>

namespace tessary {

struct tcp_seq {
  uint32_t raw;
  // Equal or not does not depend on where the numbers wrap.
  friend constexpr bool operator==(tcp_seq, tcp_seq) = default;
};

// A number moved forward or back by a count of bytes.
constexpr tcp_seq operator+(tcp_seq x, uint32_t count) { return tcp_seq{x.raw + count}; }
constexpr tcp_seq operator-(tcp_seq x, uint32_t count) { return tcp_seq{x.raw - count}; }
constexpr tcp_seq& operator+=(tcp_seq& x, uint32_t count) { return x = x + count; }
constexpr tcp_seq& operator-=(tcp_seq& x, uint32_t count) { return x = x - count; }
constexpr tcp_seq& operator++(tcp_seq& x) { return x += 1; }
constexpr tcp_seq operator++(tcp_seq& x, int) {
  tcp_seq was = x;
  x += 1;
  return was;
}
// The bytes from y forward to x (modulo 2^32): a length when x is not
// before y.
constexpr uint32_t operator-(tcp_seq x, tcp_seq y) { return x.raw - y.raw; }

// How far x lies after y (negative: before it).
constexpr int32_t seq_diff(tcp_seq x, tcp_seq y) { return static_cast<int32_t>(x.raw - y.raw); }
constexpr bool seq_before(tcp_seq x, tcp_seq y) { return seq_diff(x, y) < 0; }
constexpr bool seq_before_eq(tcp_seq x, tcp_seq y) { return seq_diff(x, y) <= 0; }
constexpr bool seq_after(tcp_seq x, tcp_seq y) { return seq_diff(x, y) > 0; }
constexpr bool seq_after_eq(tcp_seq x, tcp_seq y) { return seq_diff(x, y) >= 0; }

// x lies in the closed range running forward from low to high.
constexpr bool seq_in_range(tcp_seq x, tcp_seq low, tcp_seq high) {
  return x - low <= high - low;
}

// Timestamp option values and millisecond clock readings wrap at 2^32 too;
// they are plain counts, compared the same way.
constexpr bool stamp_before(uint32_t x, uint32_t y) { return static_cast<int32_t>(x - y) < 0; }
constexpr bool stamp_after(uint32_t x, uint32_t y) { return static_cast<int32_t>(x - y) > 0; }

}  // namespace tessary
