// The modem and play commands: a dumb terminal on the attached port.
#include "shell/terminal.h"

#include <cctype>
#include <cstdio>

#include "core/core_state.h"
#include "core/iface.h"
#include "link/slip_line.h"
#include "platform/droot.h"
#include "platform/idle.h"
#include "platform/serial_port.h"
#include "shell/editor.h"

namespace tessary {

void screen_putc(uint8_t c) {
  if (c == '\n') return;
  if (c == '\r') {
    std::putchar('\r');
    std::putchar('\n');
    return;
  }
  std::putchar(c);
}

void serial_to_screen(uint16_t port) {
  bool waiting = bios_com_status(port);
  bool shown = false;
  while (waiting) {
    screen_putc(bios_com_recv(port, &waiting));
    shown = true;
  }
  if (shown) std::fflush(stdout);
}

void terminal_mode(uint16_t port) {
  for (;;) {
    int16_t k = kb_poll();
    if (k == key_f10) break;
    // Keys 1..255 go to the line; 0 and the swallowed extended keys send nothing.
    if (k > 0) serial_putc(port, static_cast<uint8_t>(k));
    // Give up the time slice. Queued frames and looped-back datagrams wait
    // until terminal mode ends, so they are no reason not to wait here.
    idle_wait(false);
    serial_to_screen(port);
  }
}

namespace {
// The serial port of the line attached last.
uint16_t newest_port() { return core_layer.iface_list->line->serial.port; }

bool no_port() {
  if (core_layer.iface_list) return false;
  std::printf("No port attached\n");
  return true;
}
}  // namespace

int16_t cmd_modem(int, char**) {
  if (no_port()) return 0;
  terminal_mode(newest_port());
  return 1;
}

int16_t cmd_play(int, char** argv) {
  if (no_port()) return 0;
  for (char* p = argv[1]; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  FILE* f = dos_fopen_regular(argv[1], "rb");
  if (!f) {
    std::printf("%s not found.\n", argv[1]);
    return 0;
  }
  uint16_t port = newest_port();
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c != '\n') serial_putc(port, static_cast<uint8_t>(c));
    serial_to_screen(port);
  }
  serial_to_screen(port);
  std::fclose(f);
  terminal_mode(port);
  return 1;
}

}  // namespace tessary
