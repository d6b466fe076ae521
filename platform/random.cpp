// Random bytes through getrandom(2).
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace tessary {

int system_random(void* buffer, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A signal may cut a large request short: with 600 bytes asked and 256 given, the next pass
    // asks for the remaining 344.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace tessary
