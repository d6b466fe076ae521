// Serial port driver over the platform's serial ports (platform/serial_port.h),
// and the baud command.
#include "link/serial.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/addr.h"
#include "core/alloc.h"
#include "core/cmd_table.h"
#include "core/core_state.h"
#include "core/iface.h"
#include "link/slip.h"
#include "link/slip_line.h"
#include "platform/exit.h"
#include "platform/serial_port.h"

namespace tessary {

namespace {

// Line parameters as bios_com_init takes them: rate in bits 7-5, 8N1.
struct baud_row {
  uint16_t rate;
  uint8_t params;
};
constexpr baud_row baud_table[] = {
    {300, 0x43}, {1200, 0x83}, {2400, 0xA3}, {4800, 0xC3}, {9600, 0xE3},
};

// The serial service's word on a line that went down or came back: the
// line is shown, and a line that is back starts its frames afresh.
void line_changed(uint16_t port, com_change change, const char* text) {
  std::printf("%s\n", text);
  if (change != com_change::up) return;
  for (slip_port* iface = core_layer.iface_list; iface; iface = iface->next)
    if (iface->line->serial.port == port) slip_rx_restart(iface->line->framing);
}

}  // namespace

int serial_init(serial_line& line, const char* text) {
  // One to four hex digits: "10001" is no port, not COM1 with its top
  // digit lost.
  const char* hex = text[0] == '0' && text[1] == 'x' ? text + 2 : text;
  std::size_t digits = std::strspn(hex, "0123456789abcdefABCDEF");
  uint16_t n = digits >= 1 && digits <= 4 && hex[digits] == '\0' ? hex_parse16(hex) : 0;
  if (n == 0) {
    std::printf("Invalid COMM port %s!\n", text);
    return -1;
  }
  line.port = static_cast<uint16_t>(n - 1);
  com_set_notice(line_changed);
  if (bios_com_check(line.port) != com_driver_present) {
    std::printf("No COMxBIOS support for port %s!\n", text);
    std::printf("Program aborting!!!\n");
    platform_exit(1);
  }
  bios_com_enable(line.port, 0x55);
  return 0;
}

void serial_send(const serial_line& line, const uint8_t* bytes, uint32_t n) {
  com_send_run(line.port, bytes, n);
}

std::span<const uint8_t> serial_peek(const serial_line& line, bool* drained) {
  *drained = true;
  return com_read_run(line.port, drained);
}

void serial_take(const serial_line& line, std::size_t n) { com_consume(line.port, n); }

void serial_flush(const serial_line& line) { com_flush(line.port); }

bool serial_unflushed(const serial_line& line) { return com_unflushed(line.port); }

void serial_putc(uint16_t port, uint8_t byte) { bios_com_send(port, byte); }

int16_t cmd_baud(int argc, char** argv) {
  // The rate is the newest line's, the one attach made last.
  serial_line* line = core_layer.iface_list ? &core_layer.iface_list->line->serial : nullptr;
  if (argc < 2) {
    if (line && line->baud)
      std::printf("Baud is %d\n", line->baud);
    else
      std::printf("Baud not set\n");
    return 0;
  }
  if (!line) {
    std::printf("No port attached\n");
    return 0;
  }
  // The rate is looked up as typed: 65836 is not 300 with its top bits lost,
  // and a word that is no number is named as it is.
  uint32_t rate = 0;
  uint8_t params = 0;
  if (decimal_word(argv[1], 1, 0xFFFFFFFFu, &rate))
    for (const auto& row : baud_table)
      if (row.rate == rate) params = row.params;
  line->baud = params ? static_cast<uint16_t>(rate) : 0;
  if (params == 0) std::printf("%s baud not supported.\n", argv[1]);
  if (line->baud != 0) bios_com_init(line->port, params);
  return 0;
}

}  // namespace tessary
