// Driving TCBs without a line: TCBs are made in the state a test needs,
// the segments TCP would send are caught and dropped, received bytes are
// queued as TCP input queues them (and handed to the receive upcall), and
// what a connection has queued is read back as text. Free of GoogleTest, so that
// the fuzz targets use it too.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/pktbuf.h"
#include "ip/ip.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"

namespace tessary::test {

// A TCB for the pair in the given state, as TCP leaves one it has set up:
// the window asked for and the one offered both as given, and the upcalls
// in place. None when tcb_create gives none.
inline tcb* tcb_in_state(const sockpair& pair, tcp_state state, uint16_t window, tcp_recv_upcall on_recv,
                         tcp_sent_upcall on_sent, tcp_state_upcall on_state) {
  tcb* t = tcb_create(pair);
  if (!t) return nullptr;
  t->state = state;
  t->user_window = window;
  t->rcv_wnd = window;
  t->on_recv = on_recv;
  t->on_sent = on_sent;
  t->on_state = on_state;
  return t;
}

// Counts the segments dropped, for tests that check something was sent.
inline int segments_sent = 0;
inline int drop_segment(ipaddr, ipaddr, uint8_t, pktbuf* segment, uint16_t) {
  ++segments_sent;
  pktbuf_free_chain(segment);
  return 0;
}

// The bytes waiting in a chain, as text.
inline std::string chain_text(const pktbuf* bp) {
  std::string s;
  for (; bp; bp = bp->next) s.append(reinterpret_cast<const char*>(bp->data), bp->cnt);
  return s;
}

// Queues bytes on the receive queue as TCP input does: the count goes up by
// them and the window down. False when they do not fit one buffer or the
// arena has none to give.
inline bool queue_received(tcb* t, const void* bytes, std::size_t n) {
  if (n == 0) return true;
  if (n > std::size_t{UINT16_MAX} - t->rcv_count) return false;
  pktbuf* bp = pktbuf_from_data(bytes, static_cast<uint16_t>(n));
  if (!bp) return false;
  pktbuf_append(&t->rcv_queue, bp);
  t->rcv_count = static_cast<uint16_t>(t->rcv_count + n);
  t->rcv_wnd = n < t->rcv_wnd ? static_cast<uint16_t>(t->rcv_wnd - n) : 0;
  return true;
}
inline bool queue_received(tcb* t, const std::string& bytes) { return queue_received(t, bytes.data(), bytes.size()); }

// Bytes arriving on a connection that is still there: queued, then handed
// to its receive upcall, as TCP input does, a window at a time: the rest
// waits for the window the upcall opens by reading, and what finds it
// closed is not taken (a peer would wait). Nothing for none, or for bytes
// that cannot be queued.
inline void deliver_received(tcb* t, const void* bytes, std::size_t n) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  while (n > 0 && tcb_valid(t) && t->rcv_wnd > 0) {
    std::size_t piece = std::min<std::size_t>(n, t->rcv_wnd);
    if (!queue_received(t, at, piece)) return;
    at += piece;
    n -= piece;
    if (t->on_recv) t->on_recv(t, t->rcv_count);
  }
}

// Resets every connection whose state upcall is one of the two, the way a
// reset from the peer takes it (each deletes itself at CLOSED, and may close
// others). One run can leave hundreds of finished connections waiting for a
// FIN that never comes, so each round takes all it finds. False when some
// are still there after a few rounds.
inline bool reset_connections(tcp_state_upcall a, tcp_state_upcall b) {
  for (int round = 0; round < 8; ++round) {
    std::vector<tcb*> open;
    for (tcb* head : tcp_layer.tcb_table)
      for (tcb* t = head; t; t = t->next)
        if (t->on_state == a || t->on_state == b) open.push_back(t);
    if (open.empty()) return true;
    for (tcb* t : open)
      if (tcb_valid(t)) tcb_force_close(t, close_reset);
  }
  return false;
}

}  // namespace tessary::test
