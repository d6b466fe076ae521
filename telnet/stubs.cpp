// Placeholders until Telnet is built; this file goes when it lands.
#include <cstdio>

#include "telnet/telnet.h"

namespace tessary {

static int16_t not_yet(char** argv) {
  std::printf("%s: not available yet\n", argv[0]);
  return 0;
}
int16_t cmd_telnet(int, char** argv) { return not_yet(argv); }
int16_t telnet_start(int, char** argv) { return not_yet(argv); }
int16_t telnet_stop(int, char** argv) { return not_yet(argv); }

}  // namespace tessary
