// The TCB's consistency checks.
#include "tcp/tcb_check.h"

#include <cstdint>

#include "core/pktbuf.h"
#include "core/timer.h"
#include "tcp/guard.h"
#include "tcp/held.h"
#include "tcp/sack.h"
#include "tcp/tcp_layer_state.h"
#include "wire/seq.h"

namespace tessary {
namespace {

// Tests TCBs against the rules they must keep and gives the text of the first one broken, or null;
// nothing is changed. tcb_check runs the field tests first, then counts the bytes of both queues,
// then walks the held segments and, for a cloning listener, the whole table. tcb_check_fields
// leaves those walks out, so the scoreboard is its one loop. tcb_table_check runs the full test
// over the buckets and stops at the first failure.
const char* held_check(const tcb* t) {
  for (const held_segment* h = t->held_segments; h; h = h->next) {
    // The later tests take h->length as the segment's end, so it must first match the bytes really
    // held.
    if (pktbuf_len(h->data) != h->length) return "held segment length";
    if (h->next && seq_after(h->header.seq, h->next->header.seq)) return "held segments out of order";
    // Touching segments pass: 100 bytes at 1000 end at 1100, so the next may start at 1100 but not
    // at 1099.
    if (h->next && seq_after(h->header.seq + h->length, h->next->header.seq)) return "a byte held twice";
    if (seq_after(h->header.seq + h->length, t->rcv_nxt + t->rcv_wnd)) return "held data past the window";
  }
  if (tcb_held_charge(t) > held_limit(t->user_window)) return "held segments take more than their limit";
  return nullptr;
}

// The scoreboard: bounded, ascending, disjoint, within what was sent and
// not yet acknowledged.
const char* board_check(const tcb* t) {
  // The count bounds the index into blocks below, so it is tested before the loop.
  if (t->board.count > sack_board_max) return "scoreboard past its bound";
  for (int i = 0; i < t->board.count; i++) {
    const sack_block& b = t->board.blocks[i];
    if (!seq_before(b.left, b.right)) return "empty or reversed SACK block";
    if (seq_before(b.left, t->snd_una) || seq_after(b.right, t->snd_nxt)) return "SACK block outside the send window";
    // Strictly before: blocks 100..200 and 200..300 fail, because neighbours that touch must stand
    // as one block.
    if (i && !seq_before(t->board.blocks[i - 1].right, b.left)) return "SACK blocks overlap or out of order";
  }
  return nullptr;
}

// A listener that clones itself keeps no more half-open calls than the
// guard allows.
const char* half_open_check(const tcb* t) {
  if (!(t->flags & clone_on_syn) || t->state != tcps_listen) return nullptr;
  uint32_t half_open = 0;
  // Nothing here links a clone to its listener, so clones are known by state, flag and local port.
  for (const tcb* head : tcp_layer.tcb_table)
    for (const tcb* c = head; c; c = c->next)
      if (c != t && c->state == tcps_syn_received && (c->flags & clone_on_syn) &&
          c->conn.local.port == t->conn.local.port)
        ++half_open;
  if (half_open > tcp_layer.guard.syn_max) return "more half-open calls than the listener may keep";
  return nullptr;
}

}  // namespace

const char* tcb_check(const tcb* t) {
  if (const char* bad = tcb_check_fields(t)) return bad;
  uint32_t queued = 0;
  if (const char* bad = pktbuf_check_counted(t->snd_queue, &queued)) return bad;
  // Not an equality: snd_count also counts SYN and FIN, which have no byte in the queue; tcp_close
  // adds one for its FIN.
  if (queued > t->snd_count) return "send queue longer than snd_count";
  uint32_t received = 0;
  if (const char* bad = pktbuf_check_counted(t->rcv_queue, &received)) return bad;
  if (received != t->rcv_count) return "rcv_count differs from the receive queue";
  if (const char* bad = held_check(t)) return bad;
  return half_open_check(t);
}

const char* tcb_check_fields(const tcb* t) {
  if (tcp_state_index(t->state) >= tcp_state_count) return "no such state";
  if (seq_before(t->snd_pos, t->snd_una) || seq_after(t->snd_pos, t->snd_nxt)) return "snd_pos outside snd_una..snd_nxt";
  // tcp_recv moves what it takes from rcv_count to rcv_wnd, which keeps the sum. With a user
  // window of 4096 and 1000 bytes waiting, rcv_wnd is 3096.
  if (t->state != tcps_listen && uint32_t{t->rcv_count} + t->rcv_wnd != t->user_window)
    return "received data and window do not add up to the user's window";
  if (const char* bad = board_check(t)) return bad;
  if ((t->opt_flags & tcpo_in_recovery) && !(t->opt_flags & tcpo_recovered)) return "recovery without recover";
  if (t->sack_recent_count > sack_recent_max) return "recent arrivals past their bound";
  if (t->state == tcps_closed && (t->held_segments || t->retry_timer.state == timer_running || t->rto.running))
    return "a closed TCB still holds segments or a running timer";
  // Rests on the numeric order of the states: those from ESTABLISHED up, less TIME_WAIT.
  bool synced = t->state >= tcps_established && t->state != tcps_time_wait;
  if (t->keep_timer.state == timer_running && (!synced || !(t->guard_flags & keep_alive)))
    return "keep-alive runs on a connection that does not keep it";
  // Unlike keep-alive, this wait may run before ESTABLISHED, since tcp_send can start it in
  // SYN_SENT.
  if (t->stuck_timer.state == timer_running && (!(t->guard_flags & stuck_reset) || t->state == tcps_closed))
    return "the stuck wait runs on a connection that does not take it";
  return nullptr;
}

const char* tcb_table_check() {
  for (const tcb* head : tcp_layer.tcb_table)
    for (const tcb* t = head; t; t = t->next) {
      if (t->next && t->next->prev != t) return "bucket chain broken";
      if (const char* bad = tcb_check(t)) return bad;
    }
  return nullptr;
}

}  // namespace tessary
