// One figure of a benchmark: its samples, or why there are none. With
// BENCH_CHECK set, bench_link's transfers also keep, for each sample, the
// goodput that a capture on kernel A's side of the line gives for the same
// transfer (NaN where the capture saw no whole transfer).
#pragma once
#include <algorithm>
#include <string>
#include <vector>

namespace tessary::test {

struct figure {
  std::vector<double> samples;
  std::vector<double> captured;
  std::string why_not;
  bool measured() const { return !samples.empty(); }
  double median() const {
    std::vector<double> s = samples;
    std::sort(s.begin(), s.end());
    std::size_t n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  // Keeps the first reason.
  void fail(const std::string& why) {
    if (why_not.empty()) why_not = why;
  }
};

}  // namespace tessary::test
