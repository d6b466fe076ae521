// The TCP user calls.
#include "tcp/tcp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "tcp/guard.h"
#include "tcp/output.h"
#include "tcp/tcp_layer_state.h"

namespace tessary {

tcb* tcp_open(const socket* local, const socket* remote, uint8_t mode, uint16_t window,
              tcp_recv_upcall on_recv, tcp_sent_upcall on_sent, tcp_state_upcall on_state,
              uint8_t tos, void* user_data) {
  tcb_pass pass;
  if (!local) {
    tcp_layer.last_error = tcp_err_invalid;
    return nullptr;
  }
  sockpair pair{*local, remote ? *remote : socket{0, 0}};
  tcb* t = tcb_find(pair);
  if (t && t->state != tcps_listen) {
    tcp_layer.last_error = tcp_err_exists;
    return nullptr;
  }
  if (!t) t = tcb_create(pair);
  if (!t) {
    tcp_layer.last_error = tcp_err_no_memory;
    return nullptr;
  }
  if (window == 0) window = tcp_layer.defaults.window;
  t->user_data = user_data;
  t->rcv_wnd = window;
  t->user_window = window;
  t->on_recv = on_recv;
  t->on_sent = on_sent;
  t->on_state = on_state;
  t->tos = tos;
  switch (mode) {
    case tcp_passive:
      tcp_set_state(t, tcps_listen);
      break;
    case tcp_server:
      t->flags |= clone_on_syn;
      tcp_set_state(t, tcps_listen);
      break;
    case tcp_active:
      t->flags |= active_open;
      tcp_prep_syn(t);
      tcp_set_state(t, tcps_syn_sent);
      if (t->state == tcps_closed) return nullptr;  // the user closed it from on_state
      tcp_emit(t);
      tcp_layer.counters.conout++;
      break;
    default:
      break;
  }
  return t;
}

void tcp_set_no_delay(tcb* t) {
  if (t) t->flags |= no_delay;
}

uint32_t tcp_send_space(const tcb* t) {
  if (!t) return 0;
  switch (t->state) {
    case tcps_syn_sent:
    case tcps_syn_received:
    case tcps_established:
    case tcps_close_wait:
      return t->snd_count < tcp_send_queue_max ? tcp_send_queue_max - t->snd_count : 0;
    case tcps_closed:
    case tcps_listen:
    case tcps_fin_wait_1:
    case tcps_fin_wait_2:
    case tcps_closing:
    case tcps_last_ack:
    case tcps_time_wait:
      break;
  }
  return 0;
}

namespace {

// Bytes handed over in small buffers are copied into the room left at the
// end of the queue's last buffer, or into a new one of tcp_send_pack
// bytes: a sender that hands over a byte or a line at a time (a session's
// keys, a server's replies) would otherwise pin a buffer and its header for
// each, many times the bytes themselves. What is already queued stays
// where it is, so copies of it on their way out still hold.
constexpr uint16_t tcp_send_pack = 256;

uint16_t room_after(const pktbuf* bp) {
  if (bp->size == 0) return 0;  // a view of another's storage
  const uint8_t* end = reinterpret_cast<const uint8_t*>(bp + 1) + bp->size;
  return static_cast<uint16_t>(end - (bp->data + bp->cnt));
}

void queue_for_sending(tcb* t, pktbuf* chain) {
  pktbuf* tail = t->snd_queue;
  while (tail && tail->next) tail = tail->next;
  while (chain) {
    pktbuf* bp = chain;
    chain = bp->next;
    bp->next = nullptr;
    if (bp->cnt == 0) {
      pktbuf_free(bp);
      continue;
    }
    if (bp->cnt < tcp_send_pack / 2) {
      pktbuf* into = tail && room_after(tail) >= bp->cnt ? tail : nullptr;
      pktbuf* fresh = into ? nullptr : pktbuf_alloc(tcp_send_pack);
      if (fresh) into = fresh;
      if (into) {
        std::memcpy(into->data + into->cnt, bp->data, bp->cnt);
        into->cnt = static_cast<uint16_t>(into->cnt + bp->cnt);
        pktbuf_free(bp);
        if (fresh) {
          pktbuf_append(&t->snd_queue, fresh);
          tail = fresh;
        }
        continue;
      }
    }
    pktbuf_append(&t->snd_queue, bp);
    tail = bp;
  }
}

}  // namespace

int32_t tcp_send(tcb* t, pktbuf* chain) {
  tcb_pass pass;
  if (!t || !chain) {
    pktbuf_free_chain(chain);
    tcp_layer.last_error = tcp_err_invalid;
    return -1;
  }
  switch (t->state) {
    case tcps_closed:
      pktbuf_free_chain(chain);
      tcp_layer.last_error = tcp_err_not_connected;
      return -1;
    case tcps_listen:
      // Sending on a listener opens actively towards its remote socket.
      t->flags |= active_open;
      tcp_prep_syn(t);
      tcp_set_state(t, tcps_syn_sent);
      if (t->state == tcps_closed) {
        pktbuf_free_chain(chain);
        tcp_layer.last_error = tcp_err_not_connected;
        return -1;
      }
      [[fallthrough]];
    case tcps_syn_sent:
    case tcps_syn_received:
    case tcps_established:
    case tcps_close_wait: {
      uint32_t length = 0;
      for (const pktbuf* bp = chain; bp; bp = bp->next) length += bp->cnt;
      if (length == 0) {
        pktbuf_free_chain(chain);
        return 0;
      }
      // snd_count and the sequence arithmetic of output are 16 bits wide:
      // a queue that would pass them (with room kept for the FIN) is
      // refused rather than wrapped.
      if (t->snd_count + length > tcp_send_queue_max) {
        pktbuf_free_chain(chain);
        tcp_layer.last_error = tcp_err_no_memory;
        return -1;
      }
      queue_for_sending(t, chain);
      t->snd_count = static_cast<uint16_t>(t->snd_count + length);
      tcp_emit(t);
      if (t->state != tcps_closed) tcp_guard_check_stuck(t);
      return static_cast<int32_t>(length);
    }
    case tcps_fin_wait_1:
    case tcps_fin_wait_2:
    case tcps_closing:
    case tcps_last_ack:
    case tcps_time_wait:
      break;
  }
  pktbuf_free_chain(chain);
  tcp_layer.last_error = tcp_err_closing;
  return -1;
}

int32_t tcp_recv(tcb* t, pktbuf** chain, uint16_t count) {
  if (!t || !chain) {
    tcp_layer.last_error = tcp_err_invalid;
    return -1;
  }
  if (t->rcv_count != 0) {
    uint16_t n;
    if (count == 0 || t->rcv_count <= count) {
      *chain = t->rcv_queue;
      t->rcv_queue = nullptr;
      n = t->rcv_count;
    } else {
      pktbuf* bp = pktbuf_alloc(count);
      if (!bp) {
        *chain = nullptr;
        tcp_layer.last_error = tcp_err_no_memory;
        return -1;
      }
      bp->cnt = pktbuf_pull(&t->rcv_queue, bp->data, count);
      *chain = bp;
      n = bp->cnt;
    }
    t->rcv_count = static_cast<uint16_t>(t->rcv_count - n);
    t->rcv_wnd = static_cast<uint16_t>(t->rcv_wnd + n);
    if (t->rcv_wnd == n) {
      // The window had been closed: tell the peer it is open again.
      t->flags |= must_send;
      tcp_emit(t);
    }
    return n;
  }
  *chain = nullptr;
  switch (t->state) {
    case tcps_listen:
    case tcps_syn_sent:
    case tcps_syn_received:
    case tcps_established:
    case tcps_fin_wait_1:
    case tcps_fin_wait_2:
      tcp_layer.last_error = tcp_err_would_block;
      return -1;
    case tcps_closed:
    case tcps_close_wait:
    case tcps_closing:
    case tcps_last_ack:
    case tcps_time_wait:
      break;
  }
  return 0;  // the peer has closed
}

int tcp_close(tcb* t) {
  tcb_pass pass;
  if (!t) {
    tcp_layer.last_error = tcp_err_invalid;
    return -1;
  }
  switch (t->state) {
    case tcps_listen:
    case tcps_syn_sent:
      tcb_force_close(t, close_normal);
      return 0;
    case tcps_syn_received:
    case tcps_established:
    case tcps_close_wait:
      t->snd_count++;
      t->snd_nxt++;
      tcp_set_state(t, t->state == tcps_close_wait ? tcps_last_ack : tcps_fin_wait_1);
      if (t->state != tcps_closed) tcp_emit(t);
      return 0;
    case tcps_closed:
      return -1;
    case tcps_fin_wait_1:
    case tcps_fin_wait_2:
    case tcps_closing:
    case tcps_last_ack:
    case tcps_time_wait:
      break;
  }
  tcp_layer.last_error = tcp_err_closing;
  return -1;
}

int tcp_delete(tcb* t) {
  if (!t || !tcb_valid(t)) {
    tcp_layer.last_error = tcp_err_invalid;
    return -1;
  }
  tcb_unlink(t);
  timer_stop(&t->retry_timer);
  rto_stop(t);
  timer_stop(&t->rtt_watch);
  tcp_guard_stop(t);
  tcb_free_held(t);
  pktbuf_free_chain(t->rcv_queue);
  pktbuf_free_chain(t->snd_queue);
  t->rcv_queue = t->snd_queue = nullptr;
  t->rcv_count = t->snd_count = 0;
  t->state = tcps_closed;
  t->deleted = true;
  tcb_release(t);
  return 0;
}

int tcp_send_text(tcb* t, const char* format, ...) {
  if (!t) return 0;
  char text[tcp_text_max + 1];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0 || n > tcp_text_max) {
    // A cut reply would lose its line end; send nothing rather than half.
    tcp_layer.last_error = tcp_err_invalid;
    return -1;
  }
  // The segment is as long as the text: a server's replies may wait in
  // the send queue, and short ones in full-sized segments would pin
  // several times the memory their bytes need.
  pktbuf* bp = pktbuf_alloc(n ? static_cast<std::size_t>(n) : 1);
  if (!bp) {
    tcp_layer.last_error = tcp_err_no_memory;
    return -1;
  }
  std::memcpy(bp->data, text, static_cast<std::size_t>(n));
  bp->cnt = static_cast<uint16_t>(n);
  if (tcp_send(t, bp) < 0) return -1;
  return n;
}

int tcp_kick(tcb* t) {
  if (!tcb_valid(t)) return -1;
  tcp_retry_timeout(t);
  return 0;
}

void tcp_reset(tcb* t) {
  if (!tcb_valid(t)) {
    tcp_layer.last_error = tcp_err_invalid;
    return;
  }
  tcb_force_close(t, close_reset);
}

const char* tcp_port_name(uint16_t port) {
  switch (port) {
    case 7: return "echo";
    case 9: return "discard";
    case 20: return "ftp_data";
    case 21: return "ftp";
    case 23: return "telnet";
    case 25: return "smtp";
    case 79: return "finger";
    default: break;
  }
  // The longest number, 65535, takes six bytes with its terminator.
  static char number[8];
  std::snprintf(number, sizeof number, "%u", port);
  return number;
}

}  // namespace tessary
