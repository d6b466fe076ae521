// Placeholders until the directory listing is built; this file goes when it lands.
#include <cstdio>

#include "files/dir.h"

namespace tessary {

int16_t cmd_dir(int, char** argv) {
  std::printf("%s: not available yet\n", argv[0]);
  return 0;
}

}  // namespace tessary
