// Serial port driver over the platform's serial ports (platform/serial_port.h),
// and the baud command.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessary {

// The serial side of one attached line.
struct serial_line {
  uint16_t port;  // the platform's port number (0 is COM1)
  uint16_t baud;  // the last rate the baud command accepted; 0 means not set
};

// Binds line to the port named by text (hexadecimal, 1 = COM1); 0, or -1
// with a message. A port whose device cannot be opened ends the program.
int serial_init(serial_line& line, const char* text);
// Writes n bytes to the line's port. The bytes are queued in one piece and
// reach the device at serial_flush.
void serial_send(const serial_line& line, const uint8_t* bytes, uint32_t n);

// The receive poll's runs: the bytes waiting at the line's port where they
// lie (read from the device once when none are buffered; *drained tells
// that the device had no more), and taking n of them.
std::span<const uint8_t> serial_peek(const serial_line& line, bool* drained);
void serial_take(const serial_line& line, std::size_t n);
// Writes everything queued for the line's port in one system call.
void serial_flush(const serial_line& line);
// True while bytes queued for the line's port wait for serial_flush.
bool serial_unflushed(const serial_line& line);
void serial_putc(uint16_t port, uint8_t byte);

int16_t cmd_baud(int argc, char** argv);

}  // namespace tessary
