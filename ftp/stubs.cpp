// Placeholders until FTP is built; this file goes when it lands.
#include <cstdio>

#include "ftp/ftp.h"

namespace tessary {

static int16_t not_yet(char** argv) {
  std::printf("%s: not available yet\n", argv[0]);
  return 0;
}
int16_t cmd_ftp(int, char** argv) { return not_yet(argv); }
int16_t ftpd_start(int, char** argv) { return not_yet(argv); }
int16_t ftpd_stop(int, char** argv) { return not_yet(argv); }

}  // namespace tessary
