// The packet chain's consistency check.
#include <cstdint>

#include "core/pktbuf.h"

namespace tessary {

const char* pktbuf_check_segment(const pktbuf* bp) {
  if (bp->size != 0) {
    const uint8_t* store = reinterpret_cast<const uint8_t*>(bp + 1);
    if (!bp->data || bp->data < store || bp->data > store + bp->size) return "a segment's data lies outside its storage";
    if (bp->cnt > store + bp->size - bp->data) return "a segment's count runs past its storage";
  } else if (bp->cnt != 0 && !bp->data) {
    return "a view segment counts bytes it does not point to";
  }
  return nullptr;
}

const char* pktbuf_check_counted(const pktbuf* chain, uint32_t* bytes) {
  *bytes = 0;
  // A chain that meets itself again would never end: a second pointer
  // following at half the pace is caught up with on a loop.
  const pktbuf* slow = chain;
  bool step = false;
  for (const pktbuf* bp = chain; bp; bp = bp->next) {
    if (const char* bad = pktbuf_check_segment(bp)) return bad;
    *bytes += bp->cnt;
    if (step) slow = slow->next;
    step = !step;
    if (bp->next && bp->next == slow) return "the chain loops";
  }
  return nullptr;
}

const char* pktbuf_check(const pktbuf* chain) {
  uint32_t bytes = 0;
  return pktbuf_check_counted(chain, &bytes);
}

}  // namespace tessary
