// The session commands: the empty line, session, close, reset, kick,
// record and upload.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "core/alloc.h"
#include "platform/droot.h"
#include "services/services_state.h"
#include "services/session.h"
#include "tcp/tcp.h"

namespace tessary {

namespace {

// The session's data connection (an FTP transfer's), or none; with forget
// the session lets go of it.
tcb* session_data(session* s, bool forget) {
  // A session without an ops table and one whose table leaves data null both count as having no
  // data connection. With forget true the returned TCB is the caller's to end.
  return s->ops && s->ops->data ? s->ops->data(s, forget) : nullptr;
}

void list_sessions() {
  std::printf(" #       &CB Type   Rcv-Q  State        Remote socket\n");
  for (int i = 0; i < nsessions; ++i) {
    const session* s = &services_layer.sessions[i];
    if (s->type == sess_free) continue;
    const tcb* t = session_connection(s);
    // Rcv-Q is five wide: a queue holds at most 65535 bytes.
    std::printf(s->type == sess_telnet ? "%c%-3d%8lx Telnet %5u  %-13s%-s:%s" : "%c%-3d%8lx FTP    %5u  %-13s%-s:%s",
                s == services_layer.current ? '*' : ' ', i, t ? static_cast<unsigned long>(tcb_ident(t)) : 0ul,
                t ? unsigned{t->rcv_count} : 0u,
                t ? tcp_state_name(t->state) : "", s->name ? s->name : "", t ? tcp_port_name(t->conn.remote.port) : "");
    if (s->record || s->upload) {
      std::printf("\t");
      if (s->record) std::printf("Record: %s ", s->record_name ? s->record_name : "");
      if (s->upload) std::printf("Upload: %s", s->upload_name ? s->upload_name : "");
    }
    std::printf("\n");
  }
}

// The session named by the optional word, or the current one.
session* named_session(int argc, char** argv) {
  // A null text asks session_lookup for the current session, which is how the word becomes
  // optional.
  session* s = session_lookup(argc > 1 ? argv[1] : nullptr);
  if (!s) std::printf("Invalid session\n");
  return s;
}

// The current session, or none (with a message).
session* current_session() {
  session* s = session_lookup(nullptr);
  if (!s) std::printf("No current session\n");
  return s;
}

}  // namespace

int16_t cmd_go_to_session(int, char**) { return go_to_session(); }

int16_t cmd_session(int argc, char** argv) {
  if (argc < 2) {
    list_sessions();
    return 0;
  }
  services_layer.current = session_lookup(argv[1]);
  if (services_layer.current) go_to_session();
  return 0;
}

int16_t cmd_close(int argc, char** argv) {
  session* s = named_session(argc, argv);
  if (!s) return -1;
  if (tcb* t = session_connection(s)) tcp_close(t);
  return 0;
}

int16_t cmd_reset(int argc, char** argv) {
  session* s = named_session(argc, argv);
  if (!s) return -1;
  // The data connection goes first, while s is surely still in use: the end of the session's main
  // connection can release the session.
  if (tcb* data = session_data(s, true)) tcp_reset(data);
  if (tcb* t = session_connection(s)) tcp_reset(t);
  return 0;
}

int16_t cmd_kick(int argc, char** argv) {
  session* s = named_session(argc, argv);
  if (!s) return -1;
  if (tcp_kick(session_connection(s)) == -1) {
    std::printf("Not a valid control block\n");
    return 1;
  }
  // Forget is false here because the session keeps using its data connection after the kick.
  if (tcb* data = session_data(s, false)) tcp_kick(data);
  return 0;
}

int16_t cmd_record(int argc, char** argv) {
  session* s = current_session();
  if (!s) return 1;
  if (argc > 1) {
    // The old record ends before the new name is tried, so "off" needs no further work and a
    // failed open leaves no record running.
    session_end_record(s);
    if (std::string_view(argv[1]) != "off") {
      s->record = dos_fopen_regular(argv[1], "a");
      if (s->record) {
        s->record_name = str_dup(argv[1]);
        if (!s->record_name) {
          // A record whose name cannot be kept is not started.
          session_end_record(s);
        }
      }
    }
  }
  // The name is set only when the file opened and the copy succeeded, so a failed start is
  // reported as "Recording off", still with result 0.
  if (s->record_name)
    std::printf("Recording into %s\n", s->record_name);
  else
    std::printf("Recording off\n");
  return 0;
}

int16_t cmd_upload(int argc, char** argv) {
  session* s = current_session();
  if (!s) return 1;
  if (argc > 1) {
    if (s->type == sess_ftp) {
      std::printf("Uploading on FTP control channel not supported\n");
      return 1;
    }
    // The FTP refusal above leaves a running upload alone; from here on the old one is ended, even
    // if the new file cannot be opened.
    session_end_upload(s);
    if (std::string_view(argv[1]) != "stop") {
      s->upload = dos_fopen_regular(argv[1], "r");
      if (!s->upload) {
        std::printf("Can't read %s\n", argv[1]);
        return 1;
      }
      s->upload_name = str_dup(argv[1]);
      if (!s->upload_name) {
        // Closes the file just opened, so that upload and upload_name are set together or not at
        // all.
        session_end_upload(s);
        std::printf("Can't read %s\n", argv[1]);
        return 1;
      }
      if (tcb* t = session_connection(s)) {
        // The room the connection has: its send window less what is queued.
        int32_t room = int32_t{t->snd_wnd} - int32_t{t->snd_count};
        // The callback takes an int16_t, so a window of 40000 with 1000 queued gives 39000 and is
        // passed as 32767. With a window of 1000 and 1500 queued, the signed result is -500 and
        // the callback is not called.
        if (room > INT16_MAX) room = INT16_MAX;
        if (room > 0 && s->ops->upload_ready) s->ops->upload_ready(s, static_cast<int16_t>(room));
      }
    }
  }
  if (s->upload_name)
    std::printf("Uploading %s\n", s->upload_name);
  else
    std::printf("Uploading off\n");
  return 0;
}

}  // namespace tessary
