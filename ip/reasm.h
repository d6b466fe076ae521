// Fragment reassembly: datagrams being collected, keyed by (source, dest,
// protocol, id), each a list of non-overlapping runs in offset order.
#pragma once
#include <cstdint>

#include "core/timer.h"
#include "ip/ip.h"

namespace tessary {

struct frag_entry {
  frag_entry* prev;
  frag_entry* next;
  pktbuf* data;     // the run's bytes
  uint16_t offset;  // offset of its first byte in the datagram's data
  uint16_t last;    // offset just past its last byte
};

struct reasm_entry {
  reasm_entry* next;
  reasm_entry* prev;
  ipaddr source;
  ipaddr dest;
  uint16_t id;
  uint8_t protocol;
  uint16_t length;  // total data length once the last fragment is in; 0 until then
  net_timer timer;  // 540 ticks after the latest fragment: discard
  frag_entry* fragments;
  uint32_t cost;  // heap bytes taken in for the datagram so far (its share of reasm.bytes)
};

constexpr uint32_t reasm_ticks = 540;

// Reassembly holds at most reasm.max_bytes of the heap (records and the
// fragments' buffers, as allocated): a fragment that would pass it first
// drops the oldest incomplete datagrams, and is itself dropped when that
// is not enough. 128 KiB holds the largest datagram in fragments of any
// size and leaves a 4 MiB heap whole. reasm.bytes is what is held now.
constexpr uint32_t reasm_max_default = 128u << 10;

// Reassembly's share of the IP layer's state (ip/ip_state.h).
struct reasm_state {
  uint32_t max_bytes = reasm_max_default;
  uint32_t bytes = 0;
  // Datagrams dropped to make room, and fragments refused for want of it.
  uint16_t evicted = 0;
  uint16_t refused = 0;
  reasm_entry* list = nullptr;
};

// Takes a fragment's data (header removed); the whole data chain when the
// datagram is complete (header.length then set to the whole datagram's), or
// null.
pktbuf* reasm_fragment(ip_header& header, pktbuf* chain);
reasm_entry* reasm_find(const ip_header& header);
reasm_entry* reasm_create(const ip_header& header);
void reasm_free(reasm_entry* entry);
frag_entry* frag_create(uint16_t offset, uint16_t last, pktbuf* chain);
void frag_free(frag_entry* fragment);

}  // namespace tessary
