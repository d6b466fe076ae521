// A failed consistency check.
#include "core/check.h"

#include <cstdio>
#include <cstdlib>

namespace tessary {

void check_failed(const char* what, const char* file, int line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace tessary
