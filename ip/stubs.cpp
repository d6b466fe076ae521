// Placeholders until the IP layer is built; this file goes when it lands.
#include <cstdio>

#include "ip/ip.h"
#include "ip/ip_cmd.h"
#include "ip/ping.h"

namespace tessary {

pktbuf* ip_loop_queue = nullptr;
uint16_t ping_clock = 0;

int ip_header_get(ip_header&, pktbuf** chain) {
  pktbuf_free_chain(*chain);
  *chain = nullptr;
  return -1;
}
void ip_deliver(ip_header&, pktbuf* chain, int) { pktbuf_free_chain(chain); }

static int16_t not_yet(char** argv) {
  std::printf("%s: not available yet\n", argv[0]);
  return 0;
}
int16_t cmd_ping(int, char** argv) { return not_yet(argv); }
int16_t cmd_ip(int, char** argv) { return not_yet(argv); }

}  // namespace tessary
