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

// The framing state of one line.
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
  uint32_t lost;       // frames lost or cut short: too long, no memory, or the line restarted inside one
};

// The operations attach puts in the interface record.
int slip_send(pktbuf* datagram, slip_port* iface, ipaddr gateway, uint8_t prec, uint8_t delay,
              uint8_t throughput, uint8_t reliability);
int slip_output(slip_port* iface, pktbuf* datagram);
void slip_recv(slip_port* iface);
// Gives iface a line of its own, framing state and serial port, in slip
// mode, with upcall as where received datagrams go (IP's input, handed
// down by attach), receiving into buffers of mtu bytes; 0, or -1 when no
// memory is left.
int slip_attach(slip_port* iface, uint16_t mtu, slip_receive upcall);
// Frees iface's line with its frames and partial frame.
void slip_detach(slip_port* iface);

int slip_enqueue(slip_port* iface, pktbuf* datagram);
// One framed copy, or none; the datagram is consumed. The frame is one
// segment unless it is larger than a segment can be (a datagram of more
// than 32 KiB with many bytes to escape); then it is a chain.
pktbuf* slip_wrap(pktbuf* datagram);
// Takes one line byte; a complete datagram or none.
pktbuf* slip_rx_byte(slip_state& s, uint8_t c);
// Takes n line bytes, as slip_rx_byte would one by one, copying the runs
// between END and ESC bytes at once; each datagram completed goes to the
// line's slip_upcall with iface before the bytes after it are decoded.
void slip_rx_run(slip_state& s, const uint8_t* bytes, std::size_t n, slip_port* iface);
// Writes every queued frame of iface's line to its port (they reach the
// device together at the poll's serial_flush).
void slip_tx_next(slip_port* iface);

// True while a framed datagram of any line waits for the line or for the
// flush.
bool slip_tx_pending();
// Frees every frame and the partial frame of s and sets it back to its
// start (tests).
void slip_state_clear(slip_state& s);
// Drops the partial frame of s, so that the first bytes of a line that has
// come back start a frame of their own.
void slip_rx_restart(slip_state& s);

}  // namespace tessary
