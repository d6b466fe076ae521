// The session table.
#include "shell/session.h"

#include <cstdlib>

#include "core/addr.h"
#include "core/alloc.h"
#include "ftp/ftp.h"
#include "ftp/ftp_record.h"
#include "shell/console.h"
#include "shell/main_loop.h"
#include "telnet/telnet.h"

namespace tessary {

// Keeps a fixed table of client connections in which a row's type alone tells whether it is in
// use. session_new hands out the first free row without marking it, so a caller must set type
// before asking again. session_free returns a row but leaves current alone, which is why lookups
// through current test the type as well as the pointer.
session* sessions = nullptr;
session* current = nullptr;
uint16_t next_local_port = 1025;

void sessions_init() {
  if (!sessions) sessions = static_cast<session*>(calloc(nsessions, sizeof(session)));
}

session* session_lookup(const char* text) {
  if (!sessions) return nullptr;
  if (!text) return current && current->type != sess_free ? current : nullptr;
  // A negative number turns into a huge unsigned one, so -1 fails the range check below instead of
  // indexing before the table.
  auto n = static_cast<unsigned>(std::atoi(text));
  if (n >= nsessions) return nullptr;
  session* s = &sessions[n];
  return s->type == sess_free ? nullptr : s;
}

session* session_new() {
  if (!sessions) return nullptr;
  for (int i = 0; i < nsessions; ++i)
    if (sessions[i].type == sess_free) return &sessions[i];
  return nullptr;
}

void session_free(session* s) {
  if (!s) return;
  if (s->record) std::fclose(s->record);
  // Pointers are nulled as they are released, so a second call or the row's next user finds
  // nothing stale to close or free.
  s->record = nullptr;
  free(s->record_name);
  s->record_name = nullptr;
  if (s->upload) std::fclose(s->upload);
  s->upload = nullptr;
  free(s->upload_name);
  s->upload_name = nullptr;
  free(s->name);
  s->name = nullptr;
  s->type = sess_free;
}

int16_t go_to_session() {
  if (!current || current->type == sess_free) return 0;
  ui_mode = conv_mode;
  if (current->type == sess_telnet) {
    auto* t = static_cast<telnet*>(current->cb);
    if (!t) return 0;
    if (t->remote_opts[opt_echo]) editor_set_raw();
    // Show what arrived while the session was not current.
    if (t->tcb) telnet_on_recv(t->tcb, 0);
  } else if (current->type == sess_ftp) {
    // Show the replies that waited while the session was not current.
    auto* f = static_cast<ftp*>(current->cb);
    if (f && f->control) ftpc_on_recv(f->control, 0);
  }
  return 0;
}

bool session_target(int argc, char** argv, uint16_t default_port, socket* remote) {
  remote->address = host_lookup(argv[1]);
  remote->port = default_port;
  if (remote->address == 0) {
    std::printf("Unknown host %s\n", argv[1]);
    return false;
  }
  if (argc > 2) {
    char* end = nullptr;
    unsigned long port = std::strtoul(argv[2], &end, 10);
    // Rejects empty text, trailing characters ("80x" stops at the x) and values outside 1 to
    // 65535, so the cast below loses nothing.
    if (end == argv[2] || *end != '\0' || port == 0 || port > 0xffff) {
      std::printf("Invalid port %s\n", argv[2]);
      return false;
    }
    remote->port = static_cast<uint16_t>(port);
  }
  return true;
}

}  // namespace tessary
