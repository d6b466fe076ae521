// Packet buffer segments, chains and queues.
//
// A segment with storage is one allocation: the header followed directly by
// `size` bytes. A view segment (size 0) points into another segment's
// storage and must not outlive it. The data of a segment lies between `data`
// and `data + cnt`, always within the storage it refers to. A packet is a
// chain through `next`; its length is the sum of the counts. A queue links
// packets through the `anext` of their first segments, oldest first.
// Whoever holds a chain owns it: an operation that takes a chain passes it on
// or frees it, also when it fails.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tessary {

struct pktbuf {
  pktbuf* next;    // next segment of the same packet
  pktbuf* anext;   // next packet on a queue (first segment only)
  uint16_t size;   // bytes of storage that came with this segment; 0 for a view
  uint8_t* data;   // first byte of the segment's data
  uint16_t cnt;    // number of data bytes in the segment
};

// Largest storage one segment can carry.
std::size_t pktbuf_max_size();

[[nodiscard]] pktbuf* pktbuf_alloc(std::size_t size);
pktbuf* pktbuf_free(pktbuf* bp);
pktbuf* pktbuf_free_chain(pktbuf* bp);
uint16_t pktbuf_len(const pktbuf* bp);
void pktbuf_trim(pktbuf** bpp, uint16_t length);
uint16_t pktbuf_dup(pktbuf** out, pktbuf* bp, uint16_t offset, uint16_t count);
[[nodiscard]] pktbuf* pktbuf_copy(const pktbuf* bp, uint16_t count);
uint16_t pktbuf_pull(pktbuf** bpp, void* dest, uint16_t count);
void pktbuf_append(pktbuf** bpp, pktbuf* tail);
pktbuf* pktbuf_push_header(pktbuf* bp, uint16_t size);
void pktbuf_enqueue(pktbuf** q, pktbuf* bp);
pktbuf* pktbuf_dequeue(pktbuf** q);
[[nodiscard]] pktbuf* pktbuf_from_data(const void* bytes, uint16_t n);

// Null when the chain is sound: it ends, and every segment's data lies
// within the storage it came with; otherwise what is wrong. Called through
// TESSARY_CHECK after the operations that reshape a chain.
const char* pktbuf_check(const pktbuf* chain);
// The same in one walk, with the bytes the chain holds in *bytes.
const char* pktbuf_check_counted(const pktbuf* chain, uint32_t* bytes);
// One segment's data within its storage; the chain past it is not looked at.
const char* pktbuf_check_segment(const pktbuf* bp);

uint32_t pull_be32(pktbuf** bpp);
uint16_t pull_be16(pktbuf** bpp);
uint16_t pull_byte(pktbuf** bpp);
uint8_t* store_be32(uint8_t* p, uint32_t x);
uint8_t* store_be16(uint8_t* p, uint16_t x);

// Big-endian reads from contiguous bytes, for wire-format headers.
inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace tessary
