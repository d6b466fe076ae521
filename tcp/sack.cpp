// The SACK scoreboard and the blocks for held out-of-order data.
#include "tcp/sack.h"

#include "tcp/tcb.h"
#include "wire/seq.h"

namespace tessary {

namespace {

// Merges one block into the scoreboard: sorted, disjoint, not adjacent.
void board_insert(sack_board& b, sack_block nb) {
  // One more than the board holds, for a full board plus a new block that touches none of it.
  sack_block out[sack_board_max + 1];
  int n = 0;
  bool placed = false;
  for (int i = 0; i < b.count; i++) {
    sack_block cur = b.blocks[i];
    if (seq_before(cur.right, nb.left)) {  // wholly below
      out[n++] = cur;
    } else if (seq_before(nb.right, cur.left)) {  // wholly above
      if (!placed) {
        out[n++] = nb;
        placed = true;
      }
      out[n++] = cur;
    } else {  // touching or overlapping: grow the new one
      // The grown block is compared with the blocks that follow, so one insert can close several
      // gaps: with 100-200 and 300-400 on the board, 200-300 leaves the single block 100-400.
      if (seq_before(cur.left, nb.left)) nb.left = cur.left;
      if (seq_after(cur.right, nb.right)) nb.right = cur.right;
    }
  }
  if (!placed) out[n++] = nb;
  if (n > sack_board_max) n = sack_board_max;  // the highest goes
  for (int i = 0; i < n; i++) b.blocks[i] = out[i];
  b.count = static_cast<uint8_t>(n);
}

// One run of held sequence space.
struct held_range {
  tcp_seq left, right;
};

// Calls f for every run of contiguous held data above rcv_nxt, lowest
// first; stops when f returns false.
template <typename F>
void for_each_held_range(const tcb* t, F f) {
  bool open = false;
  held_range r{};
  for (const held_segment* h = t->held_segments; h; h = h->next) {
    tcp_seq left = h->header.seq;
    tcp_seq right = left + h->length + ((h->header.flags & tcp_fin) ? 1u : 0u);
    if (!seq_after(right, t->rcv_nxt)) continue;  // already delivered
    if (seq_before(left, t->rcv_nxt)) left = t->rcv_nxt;
    if (seq_before_eq(right, left)) continue;
    if (open && seq_before_eq(left, r.right)) {
      if (seq_after(right, r.right)) r.right = right;
      continue;
    }
    if (open && !f(r)) return;
    r = held_range{left, right};
    open = true;
  }
  if (open) f(r);
}

bool already(const sack_block* out, int n, const held_range& r) {
  for (int i = 0; i < n; i++)
    if (out[i].left == r.left) return true;
  return false;
}

}  // namespace

bool sack_take(tcb* t, const tcp_header& h) {
  if (!(t->opt_flags & tcpo_sack)) return false;
  const uint32_t before = sack_bytes_below(t, t->snd_nxt);
  int n = h.sack_count < tcp_sack_blocks_max ? h.sack_count : tcp_sack_blocks_max;
  for (int i = 0; i < n; i++) {
    sack_block b = h.sacks[i];
    // Only blocks of data sent and not yet acknowledged are believed.
    if (!seq_before(b.left, b.right)) continue;
    if (!seq_after(b.left, t->snd_una) || seq_after(b.right, t->snd_nxt)) continue;
    board_insert(t->board, b);
  }
  // Compared before sack_drop_acked runs, since dropping acknowledged blocks lowers the sum and
  // would hide newly reported bytes.
  bool more = sack_bytes_below(t, t->snd_nxt) > before;
  sack_drop_acked(t);
  return more;
}

void sack_drop_acked(tcb* t) {
  sack_board& b = t->board;
  int n = 0;
  for (int i = 0; i < b.count; i++) {
    sack_block cur = b.blocks[i];
    if (seq_before_eq(cur.right, t->snd_una)) continue;
    if (seq_before(cur.left, t->snd_una)) cur.left = t->snd_una;
    b.blocks[n++] = cur;
  }
  b.count = static_cast<uint8_t>(n);
}

void sack_clear(tcb* t) { t->board.count = 0; }

void sack_forget_if_reneged(tcb* t) {
  if (!t->board.count || t->board.blocks[0].left != t->snd_una) return;
  // What the send position skipped as held goes again from snd_una.
  sack_clear(t);
  t->snd_pos = t->snd_una;
}

tcp_seq sack_skip(const tcb* t, tcp_seq seq) {
  for (int i = 0; i < t->board.count; i++) {
    const sack_block& b = t->board.blocks[i];
    if (seq_after_eq(seq, b.left) && seq_before(seq, b.right)) return b.right;
  }
  return seq;
}

tcp_seq sack_next_left(const tcb* t, tcp_seq seq) {
  for (int i = 0; i < t->board.count; i++)
    if (seq_after(t->board.blocks[i].left, seq)) return t->board.blocks[i].left;
  return t->snd_nxt;
}

tcp_seq sack_highest(const tcb* t) {
  return t->board.count ? t->board.blocks[t->board.count - 1].right : t->snd_una;
}

uint32_t sack_bytes_below(const tcb* t, tcp_seq seq) {
  uint32_t n = 0;
  for (int i = 0; i < t->board.count; i++) {
    const sack_block& b = t->board.blocks[i];
    if (!seq_before(b.left, seq)) break;
    tcp_seq right = seq_before(b.right, seq) ? b.right : seq;
    n += right - b.left;
  }
  return n;
}

uint32_t sack_unsacked_between(const tcb* t, tcp_seq from, tcp_seq to) {
  if (!seq_before(from, to)) return 0;
  return (to - from) - (sack_bytes_below(t, to) - sack_bytes_below(t, from));
}

void sack_note_arrival(tcb* t, tcp_seq seq) {
  int n = t->sack_recent_count;
  if (n > 0 && t->sack_recent[0] == seq) return;
  if (n < sack_recent_max) n++;
  for (int i = n - 1; i > 0; i--) t->sack_recent[i] = t->sack_recent[i - 1];
  t->sack_recent[0] = seq;
  t->sack_recent_count = static_cast<uint8_t>(n);
}

int sack_blocks_held(tcb* t, sack_block* out, int max) {
  int n = 0;
  // The runs that hold the latest arrivals, newest first.
  for (int i = 0; i < t->sack_recent_count && n < max; i++) {
    tcp_seq seq = t->sack_recent[i];
    for_each_held_range(t, [&](const held_range& r) {
      if (seq_after_eq(seq, r.left) && seq_before(seq, r.right)) {
        if (!already(out, n, r)) out[n++] = sack_block{r.left, r.right};
        return false;
      }
      return true;
    });
  }
  // Then the others, from the top.
  while (n < max) {
    bool found = false;
    held_range best{};
    for_each_held_range(t, [&](const held_range& r) {
      if (!already(out, n, r)) {
        best = r;
        found = true;
      }
      return true;
    });
    if (!found) break;
    out[n++] = sack_block{best.left, best.right};
  }
  return n;
}

}  // namespace tessary
