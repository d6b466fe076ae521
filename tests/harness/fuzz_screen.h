// The screen of a fuzz target: standard output becomes a stream whose
// bytes are dropped in the process, so that the many flushes of what the
// code under test shows cost no write to the kernel. Free of GoogleTest.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>

namespace tessary::test {

inline void fuzz_screen_discard() {
  cookie_io_functions_t io{nullptr, [](void*, const char*, std::size_t n) { return static_cast<ssize_t>(n); }, nullptr,
                           nullptr};
  std::FILE* screen = fopencookie(nullptr, "w", io);
  if (!screen) std::abort();
  std::fflush(stdout);
  stdout = screen;
}

}  // namespace tessary::test
