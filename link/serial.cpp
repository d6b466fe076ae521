// Serial port driver over the platform's serial ports (platform/serial_port.h),
// and the baud command.
#include "link/serial.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/addr.h"
#include "core/alloc.h"
#include "core/cmd_table.h"
#include "link/slip.h"
#include "platform/exit.h"
#include "platform/serial_port.h"

namespace tessary {

uint16_t ports[max_ports];
uint16_t nports = 0;
uint16_t baud_rate = 0;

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
  for (uint16_t dev = 0; dev < nports; ++dev)
    if (ports[dev] == port) slip_rx_restart(dev);
}

}  // namespace

int serial_init(uint16_t dev, const char* text) {
  // One to four hex digits: "10001" is no port, not COM1 with its top
  // digit lost.
  const char* hex = text[0] == '0' && text[1] == 'x' ? text + 2 : text;
  std::size_t digits = std::strspn(hex, "0123456789abcdefABCDEF");
  uint16_t n = digits >= 1 && digits <= 4 && hex[digits] == '\0' ? hex_parse16(hex) : 0;
  if (n == 0) {
    std::printf("Invalid COMM port %s!\n", text);
    return -1;
  }
  ports[dev] = static_cast<uint16_t>(n - 1);
  com_set_notice(line_changed);
  if (bios_com_check(ports[dev]) != com_driver_present) {
    std::printf("No COMxBIOS support for port %s!\n", text);
    std::printf("Program aborting!!!\n");
    platform_exit(1);
  }
  bios_com_enable(ports[dev], 0x55);
  return 0;
}

void serial_send(uint16_t dev, const uint8_t* bytes, uint32_t n) {
  if (dev >= nports) return;
  com_send_run(ports[dev], bytes, n);
}

std::span<const uint8_t> serial_peek(uint16_t dev, bool* drained) {
  *drained = true;
  if (dev >= nports) return {};
  return com_read_run(ports[dev], drained);
}

void serial_take(uint16_t dev, std::size_t n) {
  if (dev < nports) com_consume(ports[dev], n);
}

void serial_flush(uint16_t dev) {
  if (dev < nports) com_flush(ports[dev]);
}

bool serial_unflushed(uint16_t dev) { return dev < nports && com_unflushed(ports[dev]); }

uint16_t serial_recv(uint16_t dev, uint8_t* buffer, uint16_t max) {
  if (dev >= nports) return 0;
  uint16_t port = ports[dev];
  bool waiting = bios_com_status(port);
  uint16_t count = 0;
  while (count < max && waiting) buffer[count++] = bios_com_recv(port, &waiting);
  return count;
}

void serial_putc(uint16_t port, uint8_t byte) { bios_com_send(port, byte); }

int16_t cmd_baud(int argc, char** argv) {
  if (argc < 2) {
    if (baud_rate)
      std::printf("Baud is %d\n", baud_rate);
    else
      std::printf("Baud not set\n");
    return 0;
  }
  if (nports == 0) {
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
  baud_rate = params ? static_cast<uint16_t>(rate) : 0;
  if (params == 0) std::printf("%s baud not supported.\n", argv[1]);
  if (baud_rate != 0) bios_com_init(ports[nports - 1], params);
  return 0;
}

}  // namespace tessary
