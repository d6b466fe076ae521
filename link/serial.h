// Serial port driver over the platform's serial ports (platform/serial_port.h),
// and the baud command.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessary {

// Attached serial ports: platform port numbers (0 is COM1). One row.
constexpr int max_ports = 1;
extern uint16_t ports[max_ports];
extern uint16_t nports;

// The last rate accepted by the baud command; 0 means not set.
extern uint16_t baud_rate;

// Binds row dev to the port named by text (hexadecimal, 1 = COM1); 0, or -1
// with a message. A port whose device cannot be opened ends the program.
int serial_init(uint16_t dev, const char* text);
// Writes n bytes to row dev's port; nothing when dev is not attached. The
// bytes are queued in one piece and reach the device at serial_flush.
void serial_send(uint16_t dev, const uint8_t* bytes, uint32_t n);
// Reads up to max waiting bytes without waiting for more; the count read.
uint16_t serial_recv(uint16_t dev, uint8_t* buffer, uint16_t max);

// The receive poll's runs: the bytes waiting at row dev's port where they
// lie (read from the device once when none are buffered; *drained tells
// that the device had no more), and taking n of them.
std::span<const uint8_t> serial_peek(uint16_t dev, bool* drained);
void serial_take(uint16_t dev, std::size_t n);
// Writes everything queued for row dev's port in one system call.
void serial_flush(uint16_t dev);
// True while bytes queued for row dev's port wait for serial_flush.
bool serial_unflushed(uint16_t dev);
void serial_putc(uint16_t port, uint8_t byte);

int16_t cmd_baud(int argc, char** argv);

}  // namespace tessary
