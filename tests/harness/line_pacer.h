// Spends bytes at a serial line's rate (10 bits a byte); unpaced when the
// rate is 0. The line is busy until `free_at`; a byte may start when the
// line is free, within a little slack for the caller's own wake-up. A
// wake-up that comes late by up to the slack loses no line time: a busy
// line would otherwise run some per cent below its rate, losing one
// wake-up latency every millisecond. A line idle for longer saves nothing
// up, so no burst follows a pause. The caller passes the time, so that the
// arithmetic can be tried on a clock of a test's own.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>

namespace tessary::test {

struct line_pacer {
  using clock = std::chrono::steady_clock;
  double bytes_per_sec = 0;
  clock::time_point free_at{};

  // The pacer of a line at baud (10 bits a byte; 0: unpaced).
  static line_pacer at_baud(long baud) { return line_pacer{static_cast<double>(baud) / 10.0, {}}; }

  clock::duration byte_time() const {
    return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / bytes_per_sec));
  }
  clock::duration slack() const { return std::max<clock::duration>(std::chrono::milliseconds(1), byte_time()); }
  // How many bytes may go at now (up to want).
  std::size_t allow(std::size_t want, clock::time_point now) {
    if (bytes_per_sec <= 0) return want;
    if (free_at < now - slack()) free_at = now;
    auto room = now + slack() - free_at;
    if (room <= clock::duration::zero()) return 0;
    std::size_t n = static_cast<std::size_t>(room / byte_time()) + 1;
    return n < want ? n : want;
  }
  void spend(std::size_t n) {
    if (bytes_per_sec > 0) free_at += byte_time() * static_cast<long>(n);
  }
  // Milliseconds from now until one more byte may go.
  int wait_ms(clock::time_point now) const {
    if (bytes_per_sec <= 0) return 0;
    if (free_at <= now + slack()) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(free_at - slack() - now).count();
    return static_cast<int>(ms) + 1;
  }
};

}  // namespace tessary::test
