// Received data: the fast path for plain segments, then the interpreter byte
// by byte, its answers queued on the connection.
#include <cstdio>
#include <cstring>

#include "core/pktbuf.h"
#include "services/console.h"
#include "services/session.h"
#include "tcp/tcp.h"
#include "telnet/telnet.h"

namespace tessary {

namespace {

FILE* record_of(const telnet* t) { return t->session ? t->session->record : nullptr; }

void apply(telnet* t, const telnet_action& a, FILE* record) {
  if (a.show) {
    std::fputc(a.byte, stdout);
    if (a.to_record && record) std::fputc(a.byte, record);
  }
  if (a.editor == edit_raw) editor_set_raw();
  if (a.editor == edit_cooked) editor_set_cooked();
  if (a.reply) telnet_reply(t, a.reply, a.option);
}

}  // namespace

void telnet_input(telnet* t, pktbuf* chain) {
  if (!t) {
    pktbuf_free_chain(chain);
    return;
  }
  FILE* record = record_of(t);
  // A segment without IAC goes out whole, all eight bits.
  if (t->state == ts_data) {
    while (chain && (chain->cnt == 0 || !std::memchr(chain->data, tel_iac, chain->cnt))) {
      if (chain->cnt) {
        if (record) std::fwrite(chain->data, 1, chain->cnt, record);
        std::fwrite(chain->data, 1, chain->cnt, stdout);
      }
      chain = pktbuf_free(chain);
    }
  }
  for (pktbuf* bp = chain; bp; bp = bp->next)
    for (uint16_t i = 0; i < bp->cnt; ++i) apply(t, telnet_step(*t, bp->data[i]), record);
  pktbuf_free_chain(chain);
}

void telnet_reply(telnet* t, uint8_t command, uint8_t option) {
  if (!t || !t->tcb) return;
  const uint8_t bytes[3] = {tel_iac, command, option};
  pktbuf* bp = pktbuf_from_data(bytes, sizeof bytes);
  // An answer that cannot be queued is not sent again: the peer asks anew
  // or goes on without it.
  if (bp) static_cast<void>(tcp_send(t->tcb, bp));
}

}  // namespace tessary
