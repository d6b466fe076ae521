// The attach command: a serial port becomes the SLIP interface in the mode
// its fourth word names (slip, the default; cslip; adaptive), its received
// datagrams go to IP, and the default route runs through it.
#include "shell/attach.h"

#include <cstdio>
#include <cstdlib>

#include "core/alloc.h"
#include "core/cmd_table.h"
#include "core/core_state.h"
#include "core/iface.h"
#include "ip/ip.h"
#include "ip/route.h"
#include "link/serial.h"
#include "link/slip.h"
#include "link/slip_line.h"
#include "services/log.h"

namespace tessary {

namespace {

constexpr const char* attach_usage = "attach port <comm> <mtu> [slip|cslip|adaptive]";

// SLIP's receive upcall: every datagram of the line goes to IP's input.
void to_ip(slip_port*, pktbuf* datagram) { ip_accept(datagram, 0); }

// The line's notices reach the screen and the log.
void line_told(const char* text) { log_event(nullptr, "%s", text); }

// Decimal MTU word: 68 (the least every IP host must take) to 65535.
bool mtu_parse(const char* text, uint16_t* mtu) {
  uint32_t v = 0;
  if (!decimal_word(text, 68, 0xFFFF, &v)) return false;
  *mtu = static_cast<uint16_t>(v);
  return true;
}

int16_t attach_port(int argc, char** argv) {
  if (core_layer.iface_list) {
    std::printf("Only one slip port allowed!\n");
    return -1;
  }
  uint16_t mtu = 0;
  if (!mtu_parse(argv[2], &mtu)) {
    std::printf("Invalid MTU %s!\n", argv[2]);
    return -1;
  }
  line_mode mode = line_mode::slip;
  if (argc > 4) {
    std::printf("Usage: %s\n", attach_usage);
    return -1;
  }
  if (argc == 4 && !line_mode_parse(argv[3], &mode)) {
    std::printf("Invalid line mode %s: slip, cslip or adaptive\n", argv[3]);
    return -1;
  }
  auto* iface = static_cast<slip_port*>(calloc(1, sizeof(slip_port)));
  if (!iface || slip_attach(iface, mtu, to_ip) != 0) {
    free(iface);
    std::printf("No memory for the interface\n");
    return -1;
  }
  iface->mtu = mtu;
  line_set_mode(iface, mode);
  iface->line->notice = line_told;
  iface->send = slip_send;
  iface->output = slip_output;
  iface->recv = slip_recv;
  iface->next = core_layer.iface_list;
  core_layer.iface_list = iface;
  if (serial_init(iface->line->serial, argv[1]) != 0) {
    // A failed attach is undone: the record leaves the list with its line,
    // so that a corrected attach can follow.
    core_layer.iface_list = iface->next;
    slip_detach(iface);
    free(iface);
    return -1;
  }
  route_attach_default();
  return 0;
}

const cmd_entry attach_cmds[] = {
    {"port", attach_port, 3, attach_usage, "Could not attach port"},
    {nullptr, nullptr, 0, "Unknown device", nullptr},
};

}  // namespace

int16_t cmd_attach(int argc, char** argv) { return subcmd(attach_cmds, argc, argv); }

}  // namespace tessary
