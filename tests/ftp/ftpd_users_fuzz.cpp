// Fuzzes the users-file reader: the input is the file; the user and the
// password come from its first bytes. Whatever is granted lies within the
// line it came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ftp/ftpusers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t a = in.find('\n');
  std::size_t b = a == std::string::npos ? std::string::npos : in.find('\n', a + 1);
  if (b == std::string::npos) return 0;
  std::string user = in.substr(0, a), password = in.substr(a + 1, b - a - 1), file = in.substr(b + 1);
  user = user.substr(0, user.find('\0'));
  password = password.substr(0, password.find('\0'));
  if (file.empty()) return 0;
  FILE* f = fmemopen(file.data(), file.size(), "r");
  if (!f) return 0;
  tessary::ftpusers_grant g;
  bool ok = tessary::ftpusers_check(f, user.c_str(), password.c_str(), g);
  std::fclose(f);
  if (!ok) return 0;
  if (g.pairs < 0 || g.pairs > tessary::ftpusers_pairs) std::abort();
  for (int i = 0; i < g.pairs; ++i) {
    std::size_t n = strnlen(g.path[i], sizeof g.path[i]);
    if (n >= sizeof g.path[i] || std::strchr(g.path[i], ' ') || std::strchr(g.path[i], '\n')) std::abort();
    if (file.find(g.path[i]) == std::string::npos) std::abort();
  }
  // The user's own line names the user: a granted log-in never comes
  // from a piece of a longer line.
  if (file.compare(0, user.size() + 1, user + " ") != 0 && file.find("\n" + user + " ") == std::string::npos)
    std::abort();
  return 0;
}
