// The TCB table, creation and linking, state changes and the forced close.
#include "tcp/tcb.h"

#include "core/alloc.h"
#include "platform/arena.h"
#include "tcp/guard.h"
#include "tcp/output.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"

namespace tessary {

const char* const tcp_state_names[tcp_state_count] = {
    "Closed",      "Listen",     "SYN sent",   "SYN received", "Established", "FIN wait 1",
    "FIN wait 2",  "Close wait", "Closing",    "Last ACK",     "Time wait",
};

const char* const tcp_reason_names[tcp_reason_count] = {"Normal", "Reset", "Timeout", "ICMP"};

const char* tcp_state_name(tcp_state state) {
  return tcp_state_index(state) < tcp_state_count ? tcp_state_names[tcp_state_index(state)] : "?";
}

uint16_t tcb_bucket(const sockpair& pair) {
  uint16_t h = static_cast<uint16_t>(pair.local.address >> 16);
  h ^= static_cast<uint16_t>(pair.local.address);
  h ^= pair.local.port;
  h ^= static_cast<uint16_t>(pair.remote.address >> 16);
  h ^= static_cast<uint16_t>(pair.remote.address);
  h ^= pair.remote.port;
  return static_cast<uint16_t>(h % tcb_buckets);
}

tcb* tcb_find(const sockpair& pair) {
  for (tcb* t = tcp_layer.tcb_table[tcb_bucket(pair)]; t; t = t->next) {
    if (t->conn.local.address == pair.local.address && t->conn.remote.address == pair.remote.address &&
        t->conn.local.port == pair.local.port && t->conn.remote.port == pair.remote.port)
      return t;
  }
  return nullptr;
}

void tcb_link(tcb* t) {
  tcb** head = &tcp_layer.tcb_table[tcb_bucket(t->conn)];
  t->prev = nullptr;
  t->next = *head;
  if (*head) (*head)->prev = t;
  *head = t;
}

void tcb_unlink(tcb* t) {
  if (t->prev)
    t->prev->next = t->next;
  else if (tcp_layer.tcb_table[tcb_bucket(t->conn)] == t)
    tcp_layer.tcb_table[tcb_bucket(t->conn)] = t->next;
  if (t->next) t->next->prev = t->prev;
  t->prev = t->next = nullptr;
}

tcb* tcb_create(const sockpair& pair) {
  if (tcb* existing = tcb_find(pair)) return existing;
  auto* t = static_cast<tcb*>(calloc(1, sizeof(tcb)));
  if (!t) return nullptr;
  t->conn = pair;
  t->state = tcps_closed;
  t->mss = tcp_layer.defaults.mss;
  t->cwind = tcp_layer.defaults.mss;
  t->ssthresh = 65535;
  t->srtt = tcp_layer.defaults.irtt;
  t->retry_timer.start = tcp_time_wait_ticks;
  t->retry_timer.func = tcp_retry_timeout;
  t->retry_timer.arg = t;
  t->rtt_watch.start = 0xFFFFFFFFu;
  tcp_guard_init(t);
  tcb_link(t);
  return t;
}

void tcp_set_state(tcb* t, tcp_state new_state) {
  tcb_pass pass;
  tcp_state old = t->state;
  t->state = new_state;
  tcp_guard_state(t);
  if (t->on_state) t->on_state(t, old, new_state);
  // on_state may have closed (or deleted) the TCB; then on_sent is not called.
  if (new_state == tcps_established && t->state == tcps_established && t->on_sent)
    t->on_sent(t, tcb_send_room(t));
}

int tcb_valid(const tcb* t) {
  if (!t) return 0;
  for (tcb* b : tcp_layer.tcb_table)
    for (const tcb* p = b; p; p = p->next)
      if (p == t) return 1;
  return 0;
}

uint32_t tcb_ident(const tcb* t) {
  return static_cast<uint32_t>(reinterpret_cast<const unsigned char*>(t) - arena_base());
}

tcb* tcb_from_ident(uint32_t ident) {
  for (tcb* b : tcp_layer.tcb_table)
    for (tcb* p = b; p; p = p->next)
      if (tcb_ident(p) == ident) return p;
  return nullptr;
}

tcb_pass::tcb_pass() { ++tcp_layer.pass_depth; }

tcb_pass::~tcb_pass() {
  if (--tcp_layer.pass_depth != 0) return;
  while (tcb* t = tcp_layer.deleted) {
    tcp_layer.deleted = t->next;
    free(t);
  }
}

void tcb_release(tcb* t) {
  if (tcp_layer.pass_depth == 0) {
    free(t);
    return;
  }
  t->next = tcp_layer.deleted;
  tcp_layer.deleted = t;
}

void tcb_free_held(tcb* t) {
  // The list moves on before the segment is freed, so next is not read from freed memory.
  while (held_segment* h = t->held_segments) {
    t->held_segments = h->next;
    pktbuf_free_chain(h->data);
    free(h);
  }
}

void tcb_force_close(tcb* t, uint8_t reason) {
  timer_stop(&t->retry_timer);
  rto_stop(t);
  timer_stop(&t->rtt_watch);
  tcp_guard_stop(t);
  t->close_reason = reason;
  tcb_free_held(t);
  tcp_set_state(t, tcps_closed);
}

int16_t tcb_send_room(const tcb* t) {
  // The queue never takes more than tcp_send does, whatever the window: a
  // window of 65535 offers room up to tcp_send_queue_max, not one past it.
  int32_t size = t->user_window < tcp_send_queue_max ? int32_t{t->user_window} : int32_t{tcp_send_queue_max};
  // A window of 2048 with 3000 queued gives -952; a window of 65535 with an empty queue gives
  // 65534, cut to 32767.
  int32_t room = size - int32_t{t->snd_count};
  if (room > INT16_MAX) room = INT16_MAX;
  if (room < INT16_MIN) room = INT16_MIN;
  return static_cast<int16_t>(room);
}

}  // namespace tessary
