// The link layer's state of one attached line: its SLIP framing, its
// serial port, the header compression in force with its connection slots,
// and its counters. The interface record reaches it through its line; a
// second line would be a second record.
#pragma once

#include "link/cslip.h"
#include "link/line_stats.h"
#include "link/serial.h"
#include "link/slip.h"

namespace tessary {

// How the line treats TCP/IP headers: plain SLIP; compressed from the
// start; or plain until the peer's first compressed or uncompressed-TCP
// frame, compressed from then on. Both compressing modes decode the
// peer's compressed frames from the start.
enum class line_mode : uint8_t { slip, cslip, adaptive };

// Tells the operator something about the line (the shell shows it on the
// screen and in the log).
using line_notice = void (*)(const char* text);

struct slip_line {
  slip_state framing;
  serial_line serial;
  line_mode mode;
  uint8_t compressing;  // datagrams go out with compressed headers
  uint8_t told;         // the peer-compresses notice was given (slip mode)
  uint32_t lost_seen;   // framing.lost when the last frame was taken
  slip_receive deliver; // where each datagram goes (IP's input)
  line_notice notice;   // or none
  cslip headers;
  line_stats stats;
};

// The mode's attach word, and the mode of a word; false for no mode.
const char* line_mode_name(line_mode mode);
bool line_mode_parse(const char* word, line_mode* mode);
// Puts iface's line in mode; the interface record's header_compression
// tells TCP to keep its options steady while the mode may compress.
void line_set_mode(slip_port* iface, line_mode mode);

// The framing's upcall: sorts each frame by its type, counts it, decodes
// compressed headers as the mode allows and hands each datagram on.
void line_receive(slip_port* iface, pktbuf* frame);
// The datagram as it goes on the line (its headers compressed when the
// line compresses), counted; none when no memory was left.
pktbuf* line_outgoing(slip_line& line, pktbuf* datagram);

}  // namespace tessary
