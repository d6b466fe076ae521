// The TCP header: its host form and its layout on the wire.
//
// On the wire (big-endian): 0 source port, 2 destination port, 4 sequence
// number, 8 acknowledgment number, 12 header length in 32-bit words (high
// nibble), 13 flags, 14 window, 16 checksum, 18 urgent pointer, then the
// options: the MSS (kind 2, length 4), SACK permitted (4, 2), SACK blocks
// (5, 2 + 8 per block) and timestamps (8, 10); wire/tcp_options.h reads and
// writes them.
#pragma once
#include <cstdint>

#include "core/pktbuf.h"
#include "wire/seq.h"

namespace tessary {

struct pseudo_header;

// Segment flags.
enum : uint8_t {
  tcp_fin = 0x01,
  tcp_syn = 0x02,
  tcp_rst = 0x04,
  tcp_psh = 0x08,
  tcp_ack = 0x10,
  tcp_urg = 0x20,
};

// One SACK block: the bytes from left up to (not including) right.
struct sack_block {
  tcp_seq left;
  tcp_seq right;
};
// A SACK option carries at most four blocks (three beside timestamps).
constexpr int tcp_sack_blocks_max = 4;

// tcp_header.options
enum : uint8_t {
  tcp_opt_sack_permitted = 0x01,
  tcp_opt_timestamp = 0x02,
};

// The header in host form.
struct tcp_header {
  uint16_t source_port;
  uint16_t dest_port;
  tcp_seq seq;
  tcp_seq ack;
  uint8_t flags;
  uint16_t wnd;
  uint16_t up;   // urgent pointer
  uint16_t mss;  // value of an MSS option; 0 = no option
  uint8_t options;     // tcp_opt_* present (or to be sent)
  uint8_t sack_count;  // SACK blocks in sacks
  uint32_t ts_val;     // timestamp option: the sender's clock
  uint32_t ts_ecr;     //   and the echo of the other side's
  sack_block sacks[tcp_sack_blocks_max];
};

// Byte offsets and sizes on the wire.
namespace tcp_wire {
constexpr uint16_t source_port = 0;
constexpr uint16_t dest_port = 2;
constexpr uint16_t seq = 4;
constexpr uint16_t ack = 8;
constexpr uint16_t hlen = 12;
constexpr uint16_t flags = 13;
constexpr uint16_t wnd = 14;
constexpr uint16_t checksum = 16;
constexpr uint16_t up = 18;
constexpr uint16_t options = 20;
constexpr uint16_t min_length = 20;
constexpr uint16_t mss_length = 24;  // with the MSS option
constexpr uint8_t opt_end = 0;
constexpr uint8_t opt_nop = 1;
constexpr uint8_t opt_mss = 2;
constexpr uint8_t opt_mss_length = 4;
}  // namespace tcp_wire

// Pulls the header off the front of the chain (the chain pointer is moved
// past it); returns its length in bytes, or -1 when it is short or malformed.
int tcp_header_get(tcp_header& header, pktbuf** chain);

// Puts the wire header in front of data (none for no data) and fills in the
// checksum over pseudo.length bytes. The header is 20 bytes and its
// options (tcp_header_length). Returns the segment, or none (data freed) when no room can be had.
pktbuf* tcp_header_put(const tcp_header& header, pktbuf* data, const pseudo_header& pseudo);

}  // namespace tessary
