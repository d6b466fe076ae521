// Placeholders until the serial link is built; this file goes when it lands.
#include <cstdio>

#include "link/serial.h"
#include "link/slip.h"

namespace tessary {

slip_port* iface_list = nullptr;
uint16_t baud_rate = 0;
bool slip_tx_pending() { return false; }

static int16_t not_yet(char** argv) {
  std::printf("%s: not available yet\n", argv[0]);
  return 0;
}
int16_t cmd_attach(int, char** argv) { return not_yet(argv); }
int16_t cmd_baud(int, char** argv) { return not_yet(argv); }
int16_t cmd_modem(int, char** argv) { return not_yet(argv); }
int16_t cmd_play(int, char** argv) { return not_yet(argv); }

}  // namespace tessary
