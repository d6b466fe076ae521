// The session table.
#include "services/session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/addr.h"
#include "core/alloc.h"
#include "core/name_lookup.h"
#include "core/cmd_table.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "platform/droot.h"
#include "platform/random.h"
#include "services/console.h"
#include "services/services_state.h"

namespace tessary {

// Keeps the table of client sessions, hands out local ports and carries a client command from its
// words to its call. session_start_call parks the command in a pending_call and starts the name
// lookup; call_named then claims a row, makes it current and opens the call. A row is free exactly
// when its type is sess_free, and the table, current session, screen mode and next port are shared
// through services_layer. sessions_init must run first, as lookups and new sessions find nothing
// without the table.
uint16_t local_port_start(uint16_t draw) {
  return static_cast<uint16_t>(local_port_first + draw % (local_port_start_last - local_port_first + 1));
}

// A stored port below 1025 is lifted to 1025 first. After 65535 is handed out the next is 1025, so
// the 16-bit value never wraps to 0.
uint16_t local_port_take() {
  uint16_t port = services_layer.next_local_port < local_port_first ? local_port_first : services_layer.next_local_port;
  services_layer.next_local_port = port == local_port_last ? local_port_first : static_cast<uint16_t>(port + 1);
  return port;
}

void sessions_init() {
  if (services_layer.sessions) return;
  services_layer.sessions = static_cast<session*>(calloc(nsessions, sizeof(session)));
  // Each run starts its local ports at a point of its own, so a call made
  // just after a restart does not reuse the port of a connection the peer
  // may still hold.
  uint16_t draw = 0;
  // Without a random draw the stored next port stays as it was. A draw of 65535 gives 1025 + 65535
  // % 63487 = 3073.
  if (system_random(&draw, sizeof draw) == 0) services_layer.next_local_port = local_port_start(draw);
}

session* session_lookup(const char* text) {
  if (!services_layer.sessions) return nullptr;
  session* now = services_layer.current;
  // No text means the current session. Its type is tested because session_free leaves current
  // pointing at the freed row.
  if (!text) return now && now->type != sess_free ? now : nullptr;
  // A session number is a digit word below nsessions: "x" is no session,
  // not session 0.
  uint32_t n = 0;
  if (!decimal_word(text, 0, nsessions - 1, &n)) return nullptr;
  session* s = &services_layer.sessions[n];
  return s->type == sess_free ? nullptr : s;
}

// The row is not reserved: until the caller sets its type, another call returns the same one.
session* session_new() {
  if (!services_layer.sessions) return nullptr;
  for (int i = 0; i < nsessions; ++i)
    if (services_layer.sessions[i].type == sess_free) return &services_layer.sessions[i];
  return nullptr;
}

void session_end_record(session* s) {
  if (s->record) std::fclose(s->record);
  s->record = nullptr;
  free(s->record_name);
  s->record_name = nullptr;
}

void session_flush_record(session* s) {
  if (!s || !s->record) return;
  // Cleared so that an error left by some earlier call is not reported as the reason here. ferror
  // also catches a write that failed before this flush.
  errno = 0;
  if (std::fflush(s->record) == 0 && !std::ferror(s->record)) return;
  // The failed write may lie some calls back, its errno long gone: a disk
  // with no room left is named as such.
  int err = dos_disk_full(s->record) ? ENOSPC : errno ? errno : EIO;
  std::printf("\nRecording into %s stopped: %s\n", s->record_name ? s->record_name : "", std::strerror(err));
  session_end_record(s);
}

void session_end_upload(session* s) {
  if (s->upload) std::fclose(s->upload);
  s->upload = nullptr;
  free(s->upload_name);
  s->upload_name = nullptr;
}

// Ends the timeout and both files before the row is marked free. cb and parse keep their old
// values, so whoever takes the row next must set them.
void session_free(session* s) {
  if (!s) return;
  call_timeout_stop(&s->call);
  session_end_record(s);
  session_end_upload(s);
  free(s->name);
  s->name = nullptr;
  s->ops = nullptr;
  s->type = sess_free;
}

int16_t go_to_session() {
  if (!services_layer.current || services_layer.current->type == sess_free) return 0;
  services_layer.ui_mode = conv_mode;
  session* s = services_layer.current;
  // The mode is already conv_mode when resume runs.
  if (s->ops && s->ops->resume) s->ops->resume(s);
  return 0;
}

int16_t command_mode() {
  // Returning early keeps a second prompt off the screen.
  if (services_layer.ui_mode == cmd_mode) return 0;
  services_layer.ui_mode = cmd_mode;
  editor_set_cooked();
  console_show_prompt(shell_prompt);
  return 0;
}

tcb* session_connection(const session* s) {
  return s && s->ops && s->ops->connection ? s->ops->connection(s) : nullptr;
}

namespace {

// A client command between its name lookup and its call.
struct pending_call {
  uint16_t default_port;
  int16_t type;
  void (*parse)(char* bytes, int count);
  const session_ops* ops;
  session_call call;
  socket local;
  char* port_text;  // owned, or none
  int16_t result;
};

void call_named(void* arg, const name_result& r) {
  auto* p = static_cast<pending_call*>(arg);
  // Stays 1 on every path that does not reach the call.
  p->result = 1;
  socket remote{r.address, p->default_port};
  if (r.status != name_found || r.address == 0) {
    name_report_failure(r, "Unknown host %s\n");
  } else if (!p->port_text || port_word(p->port_text, &remote.port)) {
    if (session* s = session_new()) {
      s->name = str_dup(r.name);
      s->type = p->type;
      s->parse = p->parse;
      s->ops = p->ops;
      s->cb = nullptr;
      services_layer.current = s;
      p->result = p->call(s, p->local, remote);
    } else {
      std::printf("Too many sessions\n");
    }
  }
  services_layer.call_result = p->result;
  // The pending call ends here whatever the outcome, after its result has been copied out.
  free(p->port_text);
  free(p);
  // console_init makes stdout fully buffered, and this may run long after the command returned.
  std::fflush(stdout);
}

}  // namespace

int16_t session_start_call(int argc, char** argv, uint16_t default_port, int16_t type,
                           void (*parse)(char* bytes, int count), const session_ops* ops, session_call call) {
  auto* p = static_cast<pending_call*>(calloc(1, sizeof(pending_call)));
  if (!p) {
    std::printf("No space!!\n");
    return 1;
  }
  p->local = socket{ip_layer.local_address, local_port_take()};
  p->default_port = default_port;
  p->type = type;
  p->parse = parse;
  p->ops = ops;
  p->call = call;
  if (argc > 2) {
    // Copied because call_named may need it after this function has returned.
    p->port_text = str_dup(argv[2]);
    if (!p->port_text) {
      free(p);
      std::printf("No space!!\n");
      return 1;
    }
  }
  // From here p belongs to call_named, which may already have freed it. True means the answer is
  // still awaited.
  if (name_lookup(argv[1], call_named, p)) return 0;
  return services_layer.call_result;
}

}  // namespace tessary
