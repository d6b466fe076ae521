// Fuzzes path_combine: whatever the two texts, the result is an absolute
// path with single backslashes and no "." or ".." component, and it fits
// the room it was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/alloc.h"
#include "files/path.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessary::heap_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\0');
  std::string cd = in.substr(0, cut);
  std::string arg = cut == std::string::npos ? "" : in.substr(cut + 1);
  arg = arg.substr(0, arg.find('\0'));
  char* r = tessary::path_combine(cd.c_str(), arg.c_str());
  if (!r) return 0;  // the arena is small; a long input may not fit
  std::string out = r;
  tessary::free(r);
  if (out.empty() || out[0] != '\\') std::abort();
  if (out.size() > cd.size() + arg.size() + 9) std::abort();
  if (out != "\\" && out.back() == '\\') std::abort();
  std::size_t start = 1;
  while (out != "\\" && start <= out.size()) {
    std::size_t end = out.find('\\', start);
    if (end == std::string::npos) end = out.size();
    std::string part = out.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) std::abort();
    start = end + 1;
  }
  return 0;
}
