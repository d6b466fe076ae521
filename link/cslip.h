// Compressed TCP/IP headers: the connection slots of one line each way and
// the compressor and decompressor over packet chains. The frame layout is
// in link/cslip_wire.h.
//
// Each side keeps, per slot, the whole IP and TCP header of the last
// datagram of one connection; a compressed header carries only what moved
// since. A slot's header is replaced only by a datagram sent or received
// whole (uncompressed) or by one decoded from it, so both ends agree until
// a frame is lost; then the receiver tosses compressed frames until one
// names its slot again or an uncompressed frame comes.
#pragma once
#include <array>
#include <cstdint>

#include "core/pktbuf.h"
#include "link/cslip_wire.h"

namespace tessary {

// One connection's last header; len 0 while the slot has none.
struct cslip_slot {
  std::array<uint8_t, cslip_wire::max_header> header;
  uint16_t len;    // IP and TCP header bytes in header
  uint32_t stamp;  // the sender's use count when it was last used (oldest is reused)
};

// The sender's slots.
struct cslip_tx {
  std::array<cslip_slot, cslip_wire::slots> slot;
  uint32_t uses;      // datagrams that took a slot
  uint8_t last_slot;  // slot of the last frame sent; 0xFF before any
};

// The receiver's slots.
struct cslip_rx {
  std::array<cslip_slot, cslip_wire::slots> slot;
  uint8_t last_slot;  // slot of the last frame decoded; 0xFF before any
  uint8_t toss;       // a frame was lost: compressed frames without a slot number are dropped
};

// Both directions of one line, as at attach.
struct cslip {
  cslip_tx tx{.slot = {}, .uses = 0, .last_slot = 0xFF};
  cslip_rx rx{.slot = {}, .last_slot = 0xFF, .toss = 1};
};

// What the compressor made of a datagram.
enum class cslip_sent : uint8_t {
  ip,            // not compressible: sent as it is
  uncompressed,  // whole, its protocol field naming its slot
  compressed,    // its headers replaced by a compressed header
  no_memory,     // nothing: the datagram was freed
};

// Compresses the TCP/IP headers of *datagram against tx's slots when it
// can, replacing the chain's front; the chain stays the caller's.
cslip_sent cslip_compress(cslip_tx& tx, pktbuf** datagram);

// What the decompressor made of a frame.
enum class cslip_got : uint8_t {
  datagram,  // *frame is the IP datagram rebuilt
  tossed,    // dropped: a frame was lost and no slot was named since
  bad,       // dropped: it cannot be decoded (tossing starts)
};

// Takes an uncompressed or compressed frame (its first byte tells which)
// and rebuilds the IP datagram in *frame, with a correct IP header
// checksum; the frame is freed when it is dropped.
cslip_got cslip_decompress(cslip_rx& rx, pktbuf** frame);

// True when the TCP checksum of a datagram the decompressor rebuilt holds.
// SLIP has no check of its own, so a byte dropped or changed on the line,
// or a frame decoded against a slot that is out of step, shows only here:
// the line then drops the datagram and tosses as after a lost frame.
bool cslip_segment_sound(const pktbuf* datagram);

// True when the frame is a sound uncompressed-TCP frame: what a peer that
// compresses sends first on each connection.
bool cslip_is_uncompressed(const pktbuf* frame);

// A frame was lost or damaged on the line: compressed frames are dropped
// until one names its slot.
inline void cslip_toss(cslip_rx& rx) { rx.toss = 1; }

}  // namespace tessary
