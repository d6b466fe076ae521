// The SLIP network interface: the interface record IP routes to, the
// framing state of each port, the encoder, the decoder and the receive poll.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"

namespace tessary {

// The interface record IP routes to; allocated zero-filled by attach, never
// freed once attached.
struct slip_port {
  slip_port* next;
  uint16_t mtu;  // largest datagram sent unfragmented
  // IP's entry point for a routed datagram; owns the datagram; 0 or -1.
  int (*send)(pktbuf* datagram, slip_port* iface, ipaddr gateway, uint8_t prec, uint8_t delay,
              uint8_t throughput, uint8_t reliability);
  // Frames and queues one datagram; owns it; 0 or -1.
  int (*output)(slip_port* iface, pktbuf* datagram);
  // The receive poll of every idle pass.
  void (*recv)(slip_port* iface);
  uint16_t dev;  // row in ports and in slip_states
};

constexpr uint8_t slip_end = 0xC0;
constexpr uint8_t slip_esc = 0xDB;
constexpr uint8_t slip_esc_end = 0xDC;
constexpr uint8_t slip_esc_esc = 0xDD;
constexpr uint16_t slip_seg_size = 40;  // received frames are built of 40-byte segments
// A frame that grows past the largest IP datagram is dropped as it arrives.
constexpr uint32_t slip_max_frame = 65535;

// The framing state of one port row.
struct slip_state {
  pktbuf* send_queue;  // framed datagrams waiting for the line
  uint8_t escaped;     // the last byte received was ESC
  pktbuf* rx_chain;    // frame being received, or none
  pktbuf* rx_tail;     // segment of it now being filled
  uint8_t* rx_pos;     // where the next byte goes in the tail
  uint32_t rx_count;   // bytes of the frame so far
  pktbuf* on_line;     // frame last handed to serial_send, kept until slip_tx_next
  void (*slip_upcall)(slip_port* iface, pktbuf* datagram);
  uint16_t oversize;   // frames dropped for growing past slip_max_frame
  uint8_t discarding;  // skipping the rest of such a frame up to its END
};

extern slip_port* iface_list;
extern slip_state slip_states[1];

// The operations attach puts in the interface record.
int slip_send(pktbuf* datagram, slip_port* iface, ipaddr gateway, uint8_t prec, uint8_t delay,
              uint8_t throughput, uint8_t reliability);
int slip_output(slip_port* iface, pktbuf* datagram);
void slip_recv(slip_port* iface);
// Sets up row dev's framing state with IP's input as its upcall.
void slip_attach(uint16_t dev);

int slip_enqueue(uint16_t dev, pktbuf* datagram);
// One framed copy, or none; the datagram is consumed. The frame is one
// segment unless it is larger than a segment can be (a datagram of more
// than 32 KiB with many bytes to escape); then it is a chain.
pktbuf* slip_wrap(pktbuf* datagram);
// Takes one line byte; a complete datagram or none.
pktbuf* slip_rx_byte(uint16_t dev, uint8_t c);
// Releases the frame on the line and writes the next queued one.
void slip_tx_next(uint16_t dev);

// True while a framed datagram waits for the line.
bool slip_tx_pending();
// Frees every frame and the partial frame of row dev (tests).
void slip_state_clear(uint16_t dev);

}  // namespace tessary
