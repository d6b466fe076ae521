// The drive root of a fuzz target: a fresh temporary directory for the
// whole run, removed when the program ends. Free of GoogleTest.
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/droot.h"

namespace tessary::test {

inline std::string& fuzz_root_path() {
  static std::string path;
  return path;
}

// Makes /tmp/<prefix>-XXXXXX the drive root and returns its path; aborts
// when it cannot be made or set.
inline const std::string& fuzz_root(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  fuzz_root_path() = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(fuzz_root_path(), ec);
  });
  if (!droot_set(tmpl.c_str())) std::abort();
  return fuzz_root_path();
}

}  // namespace tessary::test
