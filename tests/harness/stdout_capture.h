// What a piece of code prints on standard output, for the fixtures whose
// code under test writes to the screen or the log.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tessary::test {

// Runs f with standard output captured; returns what it printed.
template <typename F>
std::string capture_stdout(F f) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace tessary::test
