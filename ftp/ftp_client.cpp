// The FTP client: the ftp command, its two command tables, typed lines,
// the server's replies and the data connections of transfers and listings.
//
// Log-in runs through startup_state (waiting for the greeting), user_state
// and pass_state; after that every typed line is a local command or, when
// no row of ftpc_commands takes it, a line for the server as typed. Each
// transfer listens on a fresh local port, tells the server with PORT and
// lets it connect. The record is released when the control connection
// reaches CLOSED.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/addr.h"
#include "core/alloc.h"
#include "core/cmd_table.h"
#include "core/pktbuf.h"
#include "core/wipe.h"
#include "ftp/ftp.h"
#include "ftp/ftp_client.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "platform/droot.h"
#include "shell/console.h"
#include "shell/session.h"
#include "tcp/call_timeout.h"
#include "tcp/close_line.h"
#include "tcp/tcp.h"

namespace tessary {

const cmd_entry ftpc_commands[] = {
    {"", ftpc_nothing, 0, nullptr, nullptr},
    {"cd", ftpc_cd, 2, "cd <directory>", nullptr},
    {"dir", ftpc_list, 0, nullptr, nullptr},
    {"list", ftpc_list, 0, nullptr, nullptr},
    {"get", ftpc_get, 2, "get remotefile <localfile>", nullptr},
    {"ls", ftpc_nlst, 0, nullptr, nullptr},
    {"mkdir", ftpc_mkdir, 2, "mkdir <directory>", nullptr},
    {"nlst", ftpc_nlst, 0, nullptr, nullptr},
    {"rmdir", ftpc_rmdir, 2, "rmdir <directory>", nullptr},
    {"put", ftpc_put, 2, "put localfile <remotefile>", nullptr},
    {"type", ftpc_type, 0, nullptr, nullptr},
    {nullptr, nullptr, 0, nullptr, nullptr},  // an unknown word prints nothing
};

const cmd_entry ftpc_busy_commands[] = {
    {"", ftpc_nothing, 0, nullptr, nullptr},
    {"abort", ftpc_abort, 0, nullptr, nullptr},
    {nullptr, nullptr, 0, "Only valid command is \"abort\"", nullptr},
};

namespace {

constexpr uint16_t ftp_control_port = 21;
// "PORT 255,255,255,255,255,255\r\n" and its NUL, with room to spare.
constexpr std::size_t port_command_size = 35;

// The record of the current session, when that is an FTP session.
ftp* current_ftp() {
  if (!current || current->type != sess_ftp) return nullptr;
  return static_cast<ftp*>(current->cb);
}

// The session shows this record: it is the current one.
bool shown(const ftp* f) { return f && current_ftp() == f; }

bool transferring(const ftp* f) { return f->state == sending_state || f->state == receiving_state; }

// Ends the transfer in progress, if any: the local file is closed; a put's
// data connection is closed (the server sees the end of a file), a get's
// is discarded. The state goes back to commands first, so that the data
// connection's upcalls see the transfer over.
void end_transfer(ftp* f, bool say) {
  uint8_t was = f->state;
  f->state = command_state;
  ftp_close_file(f);
  if (was == sending_state) {
    if (f->data) tcp_close(f->data);
    if (say) std::printf("Put aborted\n");
  } else if (was == receiving_state) {
    if (tcb* d = f->data) {
      f->data = nullptr;
      tcp_delete(d);
    }
    if (say) std::printf("Get aborted\n");
  }
  std::fflush(stdout);
}

// The record of the current session for a transfer command; says so when
// the current session is no FTP session.
ftp* transfer_ftp() {
  ftp* f = current_ftp();
  if (!f) std::printf("Not an FTP session!\n");
  return f;
}

// Opens the local file of a transfer in its place in the record (the screen
// stream for none); says so when it cannot be opened. how is "read" or
// "write".
bool open_local(ftp* f, const char* name, const char* mode, const char* how) {
  ftp_close_file(f);
  f->fp = name ? dos_fopen_regular(name, mode) : stdout;
  if (!f->fp) std::printf("Can't %s %s\n", how, name);
  return f->fp != nullptr;
}

// Starts a transfer whose local file is open: listens on a fresh port for
// the data connection, then sends the command.
int16_t start_transfer(ftp* f, uint8_t state, const char* format, const char* arg) {
  f->write_error = 0;
  f->state = state;
  if (state == receiving_state)
    ftpc_data_listen(f, ftp_data_on_recv, nullptr, ftpc_data_on_state);
  else
    ftpc_data_listen(f, nullptr, ftp_data_on_sent, ftpc_data_on_state);
  return ftpc_send(f, format, arg);
}

// Starts a listing: to the screen, or to a local file given as the third
// word (always text).
int16_t list_command(int argc, char** argv, const char* bare, const char* with_path) {
  ftp* f = transfer_ftp();
  if (!f || !open_local(f, argc < 3 ? nullptr : argv[2], "w", "write")) return 1;
  return argc > 1 ? start_transfer(f, receiving_state, with_path, argv[1])
                  : start_transfer(f, receiving_state, bare, nullptr);
}

// Someone other than the server called the data port: that caller is
// dropped without a word and a new listener takes the port, so that the
// transfer still goes to the server and no one else.
void refuse_stranger(ftp* f, tcb* t) {
  socket local = t->conn.local;
  tcp_recv_upcall on_recv = t->on_recv;
  tcp_sent_upcall on_sent = t->on_sent;
  t->user_data = nullptr;
  // The new listener is made before the caller's TCB goes, so it cannot
  // take the place in memory that TCP is still looking at.
  f->data = tcp_open(&local, nullptr, tcp_passive, 0, on_recv, on_sent, ftpc_data_on_state, 0, f);
  tcp_reset(t);
}

}  // namespace

namespace {

// The shell's view of an FTP client session.
ftp* record_of(const session* s) { return static_cast<ftp*>(s->cb); }

void resume_session(session* s) {
  // Show the replies that waited while the session was not current.
  ftp* f = record_of(s);
  if (f && f->control) ftpc_on_recv(f->control, 0);
}

tcb* session_control(const session* s) {
  const ftp* f = record_of(s);
  return f ? f->control : nullptr;
}

tcb* session_data(session* s, bool forget) {
  ftp* f = record_of(s);
  if (!f) return nullptr;
  tcb* d = f->data;
  if (forget) f->data = nullptr;
  return d;
}

}  // namespace

const session_ops ftp_session_ops = {resume_session, session_control, session_data, nullptr};

namespace {

// The call, once the host's address is known.
int16_t ftp_call(session* s, const socket& local, const socket& remote) {
  ftp* f = ftp_create(ftp_line_size);
  if (!f) {
    session_free(s);
    std::printf("No space!!\n");
    return 1;
  }
  f->state = startup_state;
  f->session = s;
  s->cb = f;
  f->control = tcp_open(&local, &remote, tcp_active, 0, ftpc_on_recv, nullptr, ftpc_on_state, 0, f);
  if (!f->control) {
    std::printf("Can't open the connection: %s\n", tcp_open_error_text(tcp_last_error));
    ftp_release(f);  // frees the session too
    return 1;
  }
  call_timeout_start(&s->call, f->control);
  go_to_session();
  return 0;
}

}  // namespace

int16_t cmd_ftp(int argc, char** argv) {
  return session_start_call(argc, argv, ftp_control_port, sess_ftp, ftpc_input, &ftp_session_ops, ftp_call);
}

void ftpc_input(char* bytes, int count) {
  ftp* f = current_ftp();
  if (!f || count <= 0) return;
  if (count > line_buffer_size) count = line_buffer_size;
  // The parser writes into the line; it gets a terminated copy, and the
  // bytes as typed stay for the server.
  char line[line_buffer_size + 1];
  std::memcpy(line, bytes, static_cast<std::size_t>(count));
  line[count] = '\0';
  switch (f->state) {
    case command_state:
      if (cmd_execute(ftpc_commands, line) == -1) {
        if (pktbuf* copy = pktbuf_from_data(bytes, static_cast<uint16_t>(count)))
          tcp_send(f->control, copy);
        else
          std::printf("No space!!\n");
      }
      break;
    case sending_state:
    case receiving_state:
      if (cmd_execute(ftpc_busy_commands, line) == -1)
        std::printf("Transfer in progress; only ABORT is acceptable\n");
      break;
    case startup_state:
      std::printf("Not connected yet, ignoring %s\r\n", line);
      break;
    case user_state:
      ftpc_send(f, "USER %s", line);
      break;
    case pass_state:
      editor_set_cooked();
      ftpc_send(f, "PASS %s", line);
      break;
  }
  // The copy may have held a password.
  secure_wipe(line, sizeof line);
  std::fflush(stdout);
}

int16_t ftpc_nothing(int, char**) { return 0; }

int16_t ftpc_cd(int, char** argv) {
  ftp* f = current_ftp();
  return f ? ftpc_send(f, "CWD %s\r\n", argv[1]) : 1;
}

int16_t ftpc_mkdir(int, char** argv) {
  ftp* f = current_ftp();
  return f ? ftpc_send(f, "XMKD %s\r\n", argv[1]) : 1;
}

int16_t ftpc_rmdir(int, char** argv) {
  ftp* f = current_ftp();
  return f ? ftpc_send(f, "XRMD %s\r\n", argv[1]) : 1;
}

int16_t ftpc_type(int argc, char** argv) {
  ftp* f = current_ftp();
  if (!f) return 1;
  if (argc < 2) {
    std::printf(f->type == image_type ? "Image\n" : "Ascii\n");
    return 0;
  }
  switch (argv[1][0]) {
    case 'a':
      f->type = ascii_type;
      ftpc_send(f, "TYPE A\r\n", nullptr);
      break;
    case 'b':
    case 'i':
      f->type = image_type;
      ftpc_send(f, "TYPE I\r\n", nullptr);
      break;
    case 'l':
      if (argc < 3) {
        std::printf("Usage: type l <bytesize>\n");
        return 1;
      }
      f->type = image_type;
      ftpc_send(f, "TYPE L %s\r\n", argv[2]);
      break;
    default:
      std::printf("Invalid type %s\n", argv[1]);
      return 1;
  }
  return 0;
}

int16_t ftpc_get(int argc, char** argv) {
  ftp* f = transfer_ftp();
  if (!f || !open_local(f, argc > 2 ? argv[2] : argv[1], f->type == image_type ? "wb" : "w", "write")) return 1;
  return start_transfer(f, receiving_state, "RETR %s\r\n", argv[1]);
}

int16_t ftpc_list(int argc, char** argv) { return list_command(argc, argv, "LIST\r\n", "LIST %s\r\n"); }

int16_t ftpc_nlst(int argc, char** argv) { return list_command(argc, argv, "NLST\r\n", "NLST %s\r\n"); }

int16_t ftpc_put(int argc, char** argv) {
  ftp* f = transfer_ftp();
  if (!f || !open_local(f, argv[1], f->type == image_type ? "rb" : "r", "read")) return 1;
  return start_transfer(f, sending_state, "STOR %s\r\n", argc > 2 ? argv[2] : argv[1]);
}

int16_t ftpc_abort(int, char**) {
  if (ftp* f = current_ftp()) end_transfer(f, true);
  return 0;
}

int16_t ftpc_send(ftp* f, const char* format, const char* arg) {
  std::size_t size = std::strlen(format) + (arg ? std::strlen(arg) : 0) + 10;
  pktbuf* bp = pktbuf_alloc(size);
  if (!bp) {
    std::printf("No space!!\n");
    return 1;
  }
  int n = std::snprintf(reinterpret_cast<char*>(bp->data), size, format, arg ? arg : "");
  bp->cnt = static_cast<uint16_t>(n < 0 ? 0 : n);
  tcp_send(f->control, bp);
  return 0;
}

void ftpc_data_listen(ftp* f, void (*on_recv)(tcb*, uint16_t), void (*on_sent)(tcb*, int16_t),
                      void (*on_state)(tcb*, uint8_t, uint8_t)) {
  socket local{ip_local_address, local_port_take()};
  pktbuf* bp = pktbuf_alloc(port_command_size);
  if (!bp) {
    std::printf("No space!!\n");
    return;
  }
  int n = std::snprintf(reinterpret_cast<char*>(bp->data), port_command_size, "PORT %u,%u,%u,%u,%u,%u\r\n",
                        local.address >> 24 & 0xff, local.address >> 16 & 0xff, local.address >> 8 & 0xff,
                        local.address & 0xff, unsigned{local.port} >> 8, local.port & 0xffu);
  bp->cnt = static_cast<uint16_t>(n);
  tcp_send(f->control, bp);
  // The last transfer's connection may still be closing (TIME_WAIT after a
  // put lasts half a minute): it no longer belongs to the record and
  // deletes itself when it is closed.
  if (f->data) f->data->user_data = nullptr;
  f->data = tcp_open(&local, nullptr, tcp_passive, 0, on_recv, on_sent, on_state, 0, f);
}

void ftpc_on_recv(tcb* t, uint16_t count) {
  auto* f = static_cast<ftp*>(t->user_data);
  if (!f) {
    tcp_close(t);
    return;
  }
  if (ui_mode == conv_mode && shown(f) && f->line) {
    pktbuf* chain = nullptr;
    if (tcp_recv(t, &chain, count) > 0)
      for (const pktbuf* bp = chain; bp; bp = bp->next)
        for (uint16_t i = 0; i < bp->cnt; ++i)
          if (ftp_line_byte(f, bp->data[i])) ftpc_reply(f);
    pktbuf_free_chain(chain);
  }
  std::fflush(stdout);
}

void ftpc_reply(ftp* f) {
  std::printf("%s\n", f->line);
  if (std::strlen(f->line) < 3) return;
  const bool code_220 = std::strncmp(f->line, "220", 3) == 0;
  const bool code_331 = std::strncmp(f->line, "331", 3) == 0;
  switch (f->state) {
    case sending_state:
    case receiving_state:
      if (f->line[0] == '5') end_transfer(f, true);
      break;
    case startup_state:
      if (code_220) {
        f->state = user_state;
        std::printf("Enter user name: ");
        std::fflush(stdout);
      } else {
        f->state = command_state;
      }
      break;
    case user_state:
      if (code_331) {
        f->state = pass_state;
        editor_echo_off();
        std::printf("Password: ");
        std::fflush(stdout);
      } else {
        f->state = command_state;
      }
      break;
    case pass_state:
      editor_echo_on();
      f->state = command_state;
      break;
    default:
      break;
  }
}

void ftpc_on_state(tcb* t, uint8_t, uint8_t new_state) {
  auto* f = static_cast<ftp*>(t->user_data);
  const bool is_shown = shown(f);
  switch (new_state) {
    case tcps_closed:
      if (is_shown) {
        tcp_print_close_line(t);
        command_mode();
      }
      tcp_delete(t);
      if (f) {
        // The password prompt is over with the connection: typing shows again.
        if (f->state == pass_state) editor_echo_on();
        f->control = nullptr;
        ftp_release(f);  // the file, the data connection and the session
      }
      break;
    case tcps_close_wait:
      if (is_shown) std::printf("%s\n", tcp_state_name(new_state));
      tcp_close(t);
      break;
    default:
      if (is_shown) std::printf("%s\n", tcp_state_name(new_state));
      break;
  }
  if (is_shown) std::fflush(stdout);
}

void ftpc_data_on_state(tcb* t, uint8_t, uint8_t new_state) {
  auto* f = static_cast<ftp*>(t->user_data);
  if (!f) {
    // A connection that no longer belongs to a transfer.
    if (new_state == tcps_closed)
      tcp_delete(t);
    else
      tcp_close(t);
    return;
  }
  const bool mine = f->data == t;
  switch (new_state) {
    case tcps_syn_received:
      if (mine && f->control && t->conn.remote.address != f->control->conn.remote.address) refuse_stranger(f, t);
      break;
    case tcps_closed:
      if (mine) {
        f->data = nullptr;
        // Closed before the transfer finished (reset, a write error, or the
        // server closing first): the transfer is over, and so is the file.
        if (transferring(f)) end_transfer(f, shown(f));
      }
      tcp_delete(t);
      break;
    case tcps_fin_wait_2:
    case tcps_time_wait:
      if (mine && f->state == sending_state) {
        f->state = command_state;
        if (shown(f)) {
          std::printf("Put complete, %lu bytes sent\n", static_cast<unsigned long>(uint32_t(t->snd_nxt - t->iss - 2)));
          std::fflush(stdout);
        }
      }
      break;
    case tcps_close_wait:
      tcp_close(t);
      if (mine && f->state == receiving_state) {
        bool written = ftp_close_file(f) && !f->write_error;
        f->state = command_state;
        if (shown(f)) {
          if (written)
            std::printf("Get complete, %lu bytes received\n",
                        static_cast<unsigned long>(uint32_t(t->rcv_nxt - t->irs - 2)));
          else
            std::printf("Get aborted\n");
          std::fflush(stdout);
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace tessary
