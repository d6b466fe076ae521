// The packet chain's consistency check.
#include <cstdint>

#include "core/pktbuf.h"

namespace tessary {

const char* pktbuf_check(const pktbuf* chain) {
  // A chain that meets itself again would never end: a second walk at
  // twice the pace catches up with the first on a loop.
  for (const pktbuf *slow = chain, *fast = chain; fast && fast->next;) {
    slow = slow->next;
    fast = fast->next->next;
    if (slow == fast) return "the chain loops";
  }
  for (const pktbuf* bp = chain; bp; bp = bp->next) {
    if (bp->size != 0) {
      const uint8_t* store = reinterpret_cast<const uint8_t*>(bp + 1);
      if (!bp->data || bp->data < store || bp->data > store + bp->size)
        return "a segment's data lies outside its storage";
      if (bp->cnt > store + bp->size - bp->data) return "a segment's count runs past its storage";
    } else if (bp->cnt != 0 && !bp->data) {
      return "a view segment counts bytes it does not point to";
    }
  }
  return nullptr;
}

}  // namespace tessary
