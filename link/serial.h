// Serial port driver over the BIOS serial service, and the terminal commands.
#pragma once
#include <cstdint>

namespace tessary {

// Attached serial ports: BIOS port numbers (0 is COM1). One row.
constexpr int max_ports = 1;
extern uint16_t ports[max_ports];
extern uint16_t nports;

// The last rate accepted by the baud command; 0 means not set.
extern uint16_t baud_rate;

// Binds row dev to the port named by text (hexadecimal, 1 = COM1); 0, or -1
// with a message. A port whose device cannot be opened ends the program.
int serial_init(uint16_t dev, const char* text);
// Writes n bytes to row dev's port; nothing when dev is not attached.
void serial_send(uint16_t dev, const uint8_t* bytes, uint32_t n);
// Reads up to max waiting bytes without waiting for more; the count read.
uint16_t serial_recv(uint16_t dev, uint8_t* buffer, uint16_t max);
void serial_putc(uint16_t port, uint8_t byte);
void serial_to_screen(uint16_t port);
void screen_putc(uint8_t c);
// The dumb terminal of the modem and play commands, until F10.
void terminal_mode(uint16_t port);

int16_t cmd_attach(int argc, char** argv);
int16_t cmd_baud(int argc, char** argv);
int16_t cmd_modem(int argc, char** argv);
int16_t cmd_play(int argc, char** argv);

// Forgets every attached port and interface (start-up state), for tests.
void serial_reset();

}  // namespace tessary
