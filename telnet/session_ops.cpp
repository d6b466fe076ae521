// What the shell asks of a Telnet session, client or server.
#include "services/console.h"
#include "services/session.h"
#include "telnet/telnet.h"

namespace tessary {

namespace {

telnet* record_of(const session* s) { return static_cast<telnet*>(s->cb); }

void resume(session* s) {
  telnet* t = record_of(s);
  if (!t) return;
  if (t->remote_opts[opt_echo]) editor_set_raw();
  // Show what arrived while the session was not current.
  if (t->tcb) telnet_on_recv(t->tcb, 0);
}

tcb* connection(const session* s) {
  const telnet* t = record_of(s);
  return t ? t->tcb : nullptr;
}

void upload_ready(session* s, int16_t room) {
  if (tcb* conn = connection(s)) telnet_on_sent(conn, room);
}

}  // namespace

const session_ops telnet_session_ops = {resume, connection, nullptr, upload_ready};

}  // namespace tessary
