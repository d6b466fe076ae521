// Urgent data on the send side.
#include "tcp/urgent.h"

#include "tcp/tcb.h"
#include "tcp/tcp.h"
#include "wire/seq.h"
#include "wire/tcp_header.h"

namespace tessary {

int32_t tcp_send_urgent(tcb* t, pktbuf* chain, uint16_t urgent) {
  if (!t || !chain || urgent == 0 || urgent > pktbuf_len(chain)) return tcp_send(t, chain);
  // The next byte queued takes sequence number snd_una + snd_count: the
  // queue holds everything from snd_una on, with the SYN counted while it
  // is unacknowledged.
  tcp_seq mark = t->snd_una + t->snd_count + urgent;
  int32_t queued = tcp_send(t, chain);
  if (queued > 0) {
    t->snd_up = mark;
    t->flags |= urgent_sent;
  }
  return queued;
}

void tcp_urgent_mark(tcb* t, tcp_header& h) {
  if (!(t->flags & urgent_sent)) return;
  if (seq_after_eq(t->snd_una, t->snd_up)) {
    t->flags &= static_cast<uint8_t>(~urgent_sent);
    return;
  }
  if (!seq_before(h.seq, t->snd_up)) return;
  uint32_t ahead = t->snd_up - h.seq;
  // The pointer field is 16 bits; the mark is never that far ahead of a
  // segment the send queue can hold, but a wider gap is left unmarked.
  if (ahead > 0xffff) return;
  h.flags |= tcp_urg;
  h.up = static_cast<uint16_t>(ahead);
}

}  // namespace tessary
