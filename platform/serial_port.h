// The serial ports on Linux: a terminal device, a TCP or Unix stream, or a
// program on a pseudo-terminal behind each port number. The bios_com_*
// names are those of the PC serial service these calls once went to; here
// each is a plain call on the port's file descriptor.
//
// Port N - 1 is COM N. TESSARY_COM<N> (decimal N) names what COM N is;
// unset, COM N is /dev/ttyS<N-1>. Forms:
//   /dev/PATH[@SPEED]  a terminal device: non-blocking, raw, 8N1, no flow control
//   tcp:HOST:PORT      a TCP byte stream
//   unix:PATH          a Unix stream socket
//   pty                a new pseudo-terminal; "COM%d is %s\n" names its other side
//   exec:COMMAND       COMMAND (run by /bin/sh) on a new pseudo-terminal
// Writes never block: bytes wait in the stand-in's own buffer and drain as
// the device accepts them. Reads never block.
//
// A tcp: or unix: line whose peer is not there (at start-up, or after it
// went away) stays open and waits for it: the peer is called again without
// waiting, at first a quarter of a second later, backing off to once every
// four seconds, and a call not answered within five seconds is given up
// and made again. A terminal device that goes away (a USB adapter pulled
// out: end of file, an error) is opened again by its path, looked for at
// the same pace, with the speed it had. While a line is down what is sent
// to it is dropped, as a line drops it, and counted. One line tells each
// change (com_set_notice). A pseudo-terminal named in /dev/pts, pty and
// exec: do not come back: once their far end is gone the port stays
// silent and later writes are dropped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessary {

constexpr uint16_t com_driver_present = 0xAA55;

// What happened to a port's line.
enum class com_change : uint8_t {
  down,  // the peer or device is not there (the first time, or again)
  up,    // it is back and carries bytes again
};
// Told once for each change, with the port and a line of text that says
// it ("COM1 (unix:/run/line): Connection refused; waiting for the peer"),
// without its line end. The layer above hands it down; without one the
// text goes to standard output.
using com_notice = void (*)(uint16_t port, com_change change, const char* text);
void com_set_notice(com_notice fn);

// Opens the device behind the port; AA55h when it is open. On
// failure prints one line naming the device and the reason and returns 0.
// A tcp: or unix: peer that does not answer is no failure: the port is
// open and waits for it (its first call is given half a second here, so
// that a peer that is there carries the first bytes).
uint16_t bios_com_check(uint16_t port);
// Nothing to do on Linux (al is ignored); kept for the driver's start-up order.
void bios_com_enable(uint16_t port, uint8_t al);
// Line parameters; bits 7-5 select 300..9600 baud. A terminal
// device takes the speed; other forms only record it.
void bios_com_init(uint16_t port, uint8_t params);
// Queues one byte for the line.
void bios_com_send(uint16_t port, uint8_t byte);
// Whether a byte is waiting.
bool bios_com_status(uint16_t port);
// One waiting byte (0 when none); *more tells whether another waits.
uint8_t bios_com_recv(uint16_t port, bool* more);

// Runs of bytes, for the SLIP layer: one lookup of the port and one copy
// for a whole run, and no system call until com_flush.
// Queues n bytes for the line. A run that does not fit the output buffer
// even after it has been written out is dropped whole and counted.
void com_send_run(uint16_t port, const uint8_t* bytes, std::size_t n);
// Writes what is queued, as much as the device takes, in one system call
// (the output buffer is a ring: its two pieces go in one writev).
void com_flush(uint16_t port);
// True while bytes were queued since the last com_flush.
bool com_unflushed(uint16_t port);
// The bytes waiting in the read buffer, to be decoded where they lie. When
// the buffer is empty the device is read once; *drained is set when that
// read found the device empty or short of a full buffer, so that the
// caller need not read again in the same pass. The bytes stay valid until
// com_consume or the next read of the port.
std::span<const uint8_t> com_read_run(uint16_t port, bool* drained);
// Takes n bytes of those com_read_run showed.
void com_consume(uint16_t port, std::size_t n);

// Stand-in extras, for the idle wait and the tests.
// Bytes written but not yet taken by the device.
std::uint32_t com_pending_output(uint16_t port);
// Bytes dropped because the peer was gone or the output buffer was full.
std::uint32_t com_dropped(uint16_t port);
// Closes every port (tests).
void com_close_all();

}  // namespace tessary
