// The program's fatal stop.
#include "core/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace tessary {

namespace {
fatal_stop_func stop_with = nullptr;
}  // namespace

void fatal_set_stop(fatal_stop_func stop) { stop_with = stop; }

void fatal_stop(int status) {
  std::fflush(stdout);
  if (stop_with) stop_with(status);
  std::exit(status);
}

}  // namespace tessary
