// The modem and play commands: a dumb terminal on the attached port.
#pragma once
#include <cstdint>

namespace tessary {

// A byte from the line on the screen: CR as a line end, LF dropped.
void screen_putc(uint8_t c);
// Shows what waits at the port.
void serial_to_screen(uint16_t port);
// The dumb terminal of the modem and play commands, until F10.
void terminal_mode(uint16_t port);

int16_t cmd_modem(int argc, char** argv);
int16_t cmd_play(int argc, char** argv);

}  // namespace tessary
