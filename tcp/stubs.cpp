// Placeholders until TCP is built; this file goes when it lands.
#include <cstdio>

#include "tcp/iss.h"
#include "tcp/tcb_remote.h"
#include "tcp/tcp_cmd.h"

namespace tessary {

uint32_t tcp_iss_counter = 0;

socket tcb_remote_socket(const tcb*) { return socket{0, 0}; }

int16_t cmd_tcp(int, char** argv) {
  std::printf("%s: not available yet\n", argv[0]);
  return 0;
}

}  // namespace tessary
