// The SLIP network interface: the operations it puts in the interface
// record, the framing state of each port, the encoder, the decoder and the
// receive poll.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/addr.h"
#include "core/iface.h"
#include "core/pktbuf.h"

namespace tessary {

constexpr uint8_t slip_end = 0xC0;
constexpr uint8_t slip_esc = 0xDB;
constexpr uint8_t slip_esc_end = 0xDC;
constexpr uint8_t slip_esc_esc = 0xDD;
// Received frames are built of buffers of the interface's MTU (40 bytes
// on a port not attached to an interface), so a frame of up to the MTU is
// one buffer; a longer one (from a peer with a larger MTU) takes more, and
// one that grows past the largest IP datagram is dropped and counted.
constexpr uint16_t slip_seg_size = 40;
constexpr uint32_t slip_max_frame = 65535;
// The receive poll reads the device at most this often in one pass; it
// stops earlier at a read that leaves the device empty.
constexpr int slip_reads_per_poll = 4;

// The receive upcall: takes each datagram received on the interface and
// owns it.
using slip_receive = void (*)(slip_port* iface, pktbuf* datagram);

// The framing state of one port row.
struct slip_state {
  pktbuf* send_queue;  // framed datagrams waiting for the line
  uint8_t escaped;     // the last byte received was ESC
  pktbuf* rx_chain;    // frame being received, or none
  pktbuf* rx_tail;     // segment of it now being filled
  uint8_t* rx_pos;     // where the next byte goes in the tail
  uint32_t rx_count;   // bytes of the frame so far
  uint8_t on_line;     // a frame went to the line since the last receive poll
  slip_receive slip_upcall;  // where each complete datagram goes
  uint32_t oversize;   // frames dropped for growing past slip_max_frame
  uint8_t discarding;  // skipping the rest of such a frame up to its END
  uint16_t rx_seg;     // size of each receive segment; 0: slip_seg_size
};

extern slip_state slip_states[1];

// The operations attach puts in the interface record.
int slip_send(pktbuf* datagram, slip_port* iface, ipaddr gateway, uint8_t prec, uint8_t delay,
              uint8_t throughput, uint8_t reliability);
int slip_output(slip_port* iface, pktbuf* datagram);
void slip_recv(slip_port* iface);
// Sets up row dev's framing state with upcall as where received datagrams
// go (IP's input, handed down by attach), receiving into buffers of mtu
// bytes.
void slip_attach(uint16_t dev, uint16_t mtu, slip_receive upcall);

int slip_enqueue(uint16_t dev, pktbuf* datagram);
// One framed copy, or none; the datagram is consumed. The frame is one
// segment unless it is larger than a segment can be (a datagram of more
// than 32 KiB with many bytes to escape); then it is a chain.
pktbuf* slip_wrap(pktbuf* datagram);
// Takes one line byte; a complete datagram or none.
pktbuf* slip_rx_byte(uint16_t dev, uint8_t c);
// Takes n line bytes, as slip_rx_byte would one by one, copying the runs
// between END and ESC bytes at once; each datagram completed goes to the
// port's slip_upcall with iface before the bytes after it are decoded.
void slip_rx_run(uint16_t dev, const uint8_t* bytes, std::size_t n, slip_port* iface);
// Writes every queued frame to the line (they reach the device together at
// the poll's serial_flush).
void slip_tx_next(uint16_t dev);

// True while a framed datagram waits for the line or for the flush.
bool slip_tx_pending();
// Frees every frame and the partial frame of row dev (tests).
void slip_state_clear(uint16_t dev);
// Drops the partial frame of row dev, so that the first bytes of a line
// that has come back start a frame of their own.
void slip_rx_restart(uint16_t dev);

}  // namespace tessary
