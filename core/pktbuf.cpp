// Packet buffer segments, chains and queues.
#include "core/pktbuf.h"

#include <cstring>

#include "core/alloc.h"
#include "core/check.h"

namespace tessary {

// Builds, shares, cuts and drains packets kept as chains of segments, and queues of such packets.
// pktbuf_alloc makes the segments: with storage for bytes copied in or written later, with none
// for the views that pktbuf_dup points at another chain. Bytes leave at the front through
// pktbuf_pull, which the big-endian readers use and which frees segments as they empty. The room
// it leaves ahead of the data is what pktbuf_push_header tries to use before it adds a segment.
std::size_t pktbuf_max_size() {
  std::size_t limit = mem_max_request - sizeof(pktbuf);
  // The cap is what the 16-bit size field holds, so the cast in pktbuf_alloc loses nothing.
  return limit < 0xffff ? limit : 0xffff;
}

pktbuf* pktbuf_alloc(std::size_t size) {
  if (size > pktbuf_max_size()) return nullptr;
  auto* bp = static_cast<pktbuf*>(malloc(sizeof(pktbuf) + size));
  if (!bp) return nullptr;
  bp->next = nullptr;
  bp->anext = nullptr;
  bp->size = static_cast<uint16_t>(size);
  bp->data = size ? reinterpret_cast<uint8_t*>(bp + 1) : nullptr;
  bp->cnt = 0;
  return bp;
}

pktbuf* pktbuf_free(pktbuf* bp) {
  if (!bp) return nullptr;
  pktbuf* next = bp->next;
  bp->next = nullptr;
  bp->data = nullptr;
  free(bp);
  return next;
}

// Returns the next packet on the queue, so a caller can free a whole queue by calling again with
// the result.
pktbuf* pktbuf_free_chain(pktbuf* bp) {
  if (!bp) return nullptr;
  pktbuf* anext = bp->anext;
  while (bp) bp = pktbuf_free(bp);
  return anext;
}

uint16_t pktbuf_len(const pktbuf* bp) {
  uint32_t n = 0;
  for (; bp; bp = bp->next) n += bp->cnt;
  // Summed in 32 bits and capped, not wrapped: two segments of 40000 bytes give 65535, not 14464.
  return n > 0xffff ? 0xffff : static_cast<uint16_t>(n);
}

void pktbuf_trim(pktbuf** bpp, uint16_t length) {
  if (!bpp || !*bpp) return;
  if (length == 0) {
    pktbuf_free_chain(*bpp);
    *bpp = nullptr;
    return;
  }
  uint32_t total = 0;
  for (pktbuf* bp = *bpp; bp; bp = bp->next) {
    // With counts 10, 20, 30 and length 25, the second segment is cut to 15 and the third freed. A
    // chain shorter than length stays as it is.
    if (total + bp->cnt >= length) {
      bp->cnt = static_cast<uint16_t>(length - total);
      pktbuf* rest = bp->next;
      bp->next = nullptr;
      while (rest) rest = pktbuf_free(rest);
      TESSARY_CHECK(pktbuf_check_segment(bp));
      return;
    }
    total += bp->cnt;
  }
}

// Shares bytes instead of copying them. The result may be less than count, when the chain ends
// early or a later view cannot be allocated, so callers must compare the two.
uint16_t pktbuf_dup(pktbuf** out, pktbuf* bp, uint16_t offset, uint16_t count) {
  if (count == 0 || !bp || !out) {
    if (out) *out = nullptr;
    return 0;
  }
  pktbuf* view = pktbuf_alloc(0);
  *out = view;
  if (!view) return 0;
  // Skips whole segments: with counts 10 and 20, offset 12 becomes 2 in the second.
  while (bp && offset >= bp->cnt) {
    offset = static_cast<uint16_t>(offset - bp->cnt);
    bp = bp->next;
  }
  if (!bp) {
    pktbuf_free(view);
    *out = nullptr;
    return 0;
  }
  uint16_t total = 0;
  for (;;) {
    uint16_t n = static_cast<uint16_t>(bp->cnt - offset);
    if (n > count) n = count;
    view->data = bp->data + offset;
    view->cnt = n;
    total = static_cast<uint16_t>(total + n);
    count = static_cast<uint16_t>(count - n);
    offset = 0;
    bp = bp->next;
    if (count == 0 || !bp) break;
    pktbuf* more = pktbuf_alloc(0);
    if (!more) break;
    view->next = more;
    view = more;
  }
  TESSARY_CHECK(pktbuf_check(*out));
  return total;
}

pktbuf* pktbuf_copy(const pktbuf* bp, uint16_t count) {
  if (!bp || count == 0) return nullptr;
  pktbuf* cp = pktbuf_alloc(count);
  if (!cp) return nullptr;
  uint16_t done = 0;
  for (; bp && done < count; bp = bp->next) {
    uint16_t n = bp->cnt;
    if (n > count - done) n = static_cast<uint16_t>(count - done);
    if (n) std::memcpy(cp->data + done, bp->data, n);
    done = static_cast<uint16_t>(done + n);
  }
  cp->cnt = done;
  return cp;
}

// A null dest discards the bytes. Take a packet off its queue first, since freeing its first
// segment loses the anext link.
uint16_t pktbuf_pull(pktbuf** bpp, void* dest, uint16_t count) {
  if (!bpp) return 0;
  auto* d = static_cast<uint8_t*>(dest);
  uint16_t taken = 0;
  while (*bpp && count != 0) {
    pktbuf* bp = *bpp;
    uint16_t n = bp->cnt < count ? bp->cnt : count;
    if (n && d) {
      std::memcpy(d, bp->data, n);
      d += n;
    }
    bp->data += n;
    bp->cnt = static_cast<uint16_t>(bp->cnt - n);
    taken = static_cast<uint16_t>(taken + n);
    count = static_cast<uint16_t>(count - n);
    if (bp->cnt == 0) {
      *bpp = pktbuf_free(bp);
    }
  }
  // Only the first segment changed.
  if (*bpp) TESSARY_CHECK(pktbuf_check_segment(*bpp));
  return taken;
}

void pktbuf_append(pktbuf** bpp, pktbuf* tail) {
  if (!bpp || !tail) return;
  if (!*bpp) {
    *bpp = tail;
    return;
  }
  pktbuf* bp = *bpp;
  while (bp->next) bp = bp->next;
  bp->next = tail;
  // The new part is walked; the chain it joins was whole.
  TESSARY_CHECK(pktbuf_check(tail));
}

pktbuf* pktbuf_push_header(pktbuf* bp, uint16_t size) {
  // Views are left out because the bytes ahead of their data belong to another segment. After a
  // pull of 20 bytes that leaves data in the segment, a header of up to 20 fits in place.
  if (bp && bp->size != 0 && bp->data - reinterpret_cast<uint8_t*>(bp + 1) >= static_cast<long>(size)) {
    bp->data -= size;
    bp->cnt = static_cast<uint16_t>(bp->cnt + size);
    TESSARY_CHECK(pktbuf_check_segment(bp));
    return bp;
  }
  pktbuf* hp = pktbuf_alloc(size);
  if (!hp) return nullptr;
  hp->cnt = size;
  hp->next = bp;
  return hp;
}

void pktbuf_enqueue(pktbuf** q, pktbuf* bp) {
  if (!q || !bp) return;
  if (!*q) {
    *q = bp;
  } else {
    pktbuf* p = *q;
    while (p->anext) p = p->anext;
    p->anext = bp;
  }
}

pktbuf* pktbuf_dequeue(pktbuf** q) {
  if (!q) return nullptr;
  pktbuf* bp = *q;
  if (bp) {
    *q = bp->anext;
    // Cut the link, or the packet would still lead to the rest of the queue.
    bp->anext = nullptr;
  }
  return bp;
}

pktbuf* pktbuf_from_data(const void* bytes, uint16_t n) {
  pktbuf* bp = pktbuf_alloc(n);
  if (!bp) return nullptr;
  if (n) std::memcpy(bp->data, bytes, n);
  bp->cnt = n;
  return bp;
}

uint32_t pull_be32(pktbuf** bpp) {
  uint8_t b[4];
  // A chain with fewer than four bytes is used up and gives 0, the same as a stored zero.
  if (pktbuf_pull(bpp, b, 4) != 4) return 0;
  return get_be32(b);
}

uint16_t pull_be16(pktbuf** bpp) {
  uint8_t b[2];
  if (pktbuf_pull(bpp, b, 2) != 2) return 0;
  return get_be16(b);
}

uint16_t pull_byte(pktbuf** bpp) {
  uint8_t b;
  if (pktbuf_pull(bpp, &b, 1) != 1) return 0;
  return b;
}

// Returns the position after the bytes written, so that stores can follow one another through a
// header.
uint8_t* store_be32(uint8_t* p, uint32_t x) {
  p[0] = static_cast<uint8_t>(x >> 24);
  p[1] = static_cast<uint8_t>(x >> 16);
  p[2] = static_cast<uint8_t>(x >> 8);
  p[3] = static_cast<uint8_t>(x);
  return p + 4;
}

uint8_t* store_be16(uint8_t* p, uint16_t x) {
  p[0] = static_cast<uint8_t>(x >> 8);
  p[1] = static_cast<uint8_t>(x);
  return p + 2;
}

}  // namespace tessary
