// The FTP client: the ftp command, its two command tables, typed lines,
// the server's replies and the data connections of transfers and listings.
//
// Log-in runs through startup_state (waiting for the greeting), user_state
// and pass_state; after that every typed line is a local command or, when
// no row of ftpc_commands takes it, a line for the server as typed; a row
// that refuses its words sends nothing. Every command sent is owed a final
// reply, and the replies are counted as they end, so that the client
// knows which one answers its EPSV or PASV (ftp_client_transfer.cpp) and
// when a batch may go on (ftp_client_batch.cpp). The record is released
// when the control connection reaches CLOSED.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/addr.h"
#include "core/alloc.h"
#include "core/cmd_table.h"
#include "core/pktbuf.h"
#include "core/shown_text.h"
#include "core/wipe.h"
#include "ftp/ftp.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_client_batch.h"
#include "ftp/ftp_client_local.h"
#include "ftp/ftp_client_progress.h"
#include "ftp/ftp_client_reply.h"
#include "ftp/ftp_client_state.h"
#include "ftp/ftp_client_transfer.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "platform/droot.h"
#include "services/console.h"
#include "services/services_state.h"
#include "services/session.h"
#include "tcp/call_timeout.h"
#include "tcp/close_line.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"

namespace tessary {

const cmd_entry ftpc_commands[] = {
    {"", ftpc_nothing, 0, nullptr, nullptr},
    {"cd", ftpc_cd, 0, "cd directory", nullptr},
    {"dir", ftpc_list, 0, "dir [path [localfile]]", nullptr},
    {"list", ftpc_list, 0, "list [path [localfile]]", nullptr},
    {"get", ftpc_get, 0, "get remotefile [localfile]", nullptr},
    {"ls", ftpc_nlst, 0, "ls [path [localfile]]", nullptr},
    {"mkdir", ftpc_mkdir, 0, "mkdir directory", nullptr},
    {"nlst", ftpc_nlst, 0, "nlst [path [localfile]]", nullptr},
    {"rmdir", ftpc_rmdir, 0, "rmdir directory", nullptr},
    {"put", ftpc_put, 0, "put localfile [remotefile]", nullptr},
    {"type", ftpc_type, 0, "type [a|i|l bytesize]", nullptr},
    // The words below came later: each stands after every row a shorter
    // word already reached, so that no old prefix changes its row.
    // "pa", "pas" and "pass" go to the server as they always did (PASS).
    {"pass", ftpc_to_server, 0, nullptr, nullptr},
    {"passive", ftpc_passive, 0, "passive [on|off]", nullptr},
    {"ascii", ftpc_ascii, 0, nullptr, nullptr},
    {"binary", ftpc_binary, 0, nullptr, nullptr},
    {"bye", ftpc_bye, 0, nullptr, nullptr},
    {"hash", ftpc_hash, 0, "hash [on|off]", nullptr},
    {"help", ftpc_help, 0, nullptr, nullptr},
    {"image", ftpc_binary, 0, nullptr, nullptr},
    {"lcd", ftpc_lcd, 0, "lcd [directory]", nullptr},
    {"mget", ftpc_mget, 0, "mget pattern", nullptr},
    {"mput", ftpc_mput, 0, "mput pattern", nullptr},
    {"quit", ftpc_bye, 0, nullptr, nullptr},
    // "re" and "rec" reached no row before: they went to the server, which
    // has no such command.
    {"recv", ftpc_get, 0, "recv remotefile [localfile]", nullptr},
    {"size", ftpc_size, 0, "size remotefile", nullptr},
    {nullptr, nullptr, 0, nullptr, nullptr},  // an unknown word prints nothing
};

const cmd_entry ftpc_busy_commands[] = {
    {"", ftpc_nothing, 0, nullptr, nullptr},
    {"abort", ftpc_abort, 0, nullptr, nullptr},
    // One refusal for any other word, printed by ftpc_input.
    {nullptr, nullptr, 0, nullptr, nullptr},
};

namespace {

constexpr uint16_t ftp_control_port = 21;

// A typed line (ending in CR LF, LF or neither) that holds a NUL, CR or LF
// of its own, or does not fit the line buffer, would act on another name
// than the one shown: it is refused whole, and nothing goes to the server.
bool line_fits(ftpc_state* c, const char* bytes, int count) {
  int end = count;
  if (end > 0 && bytes[end - 1] == '\n') --end;
  if (end > 0 && bytes[end - 1] == '\r') --end;
  // The editor hands on a full buffer without a line end: the rest of that
  // line, up to its end, comes as the next piece and is refused with it.
  const bool cut = end == count && count >= line_buffer_size;
  if (c && c->cut_line) {
    c->cut_line = end == count;
    return false;
  }
  if (count > line_buffer_size || cut) {
    if (c) c->cut_line = cut;
    std::printf("Line refused: longer than %d bytes; nothing sent\n", line_buffer_size);
    return false;
  }
  for (int i = 0; i < end; ++i) {
    if (bytes[i] == '\0' || bytes[i] == '\r' || bytes[i] == '\n') {
      std::printf("Line refused: it holds a NUL, CR or LF; nothing sent\n");
      return false;
    }
  }
  return true;
}

// The type a transfer used, for its completion line.
const char* type_word(const ftp* f) { return f->type == image_type ? "binary" : "ascii"; }

// "PORT 255,255,255,255,255,255\r\n" and its NUL, with room to spare.
constexpr std::size_t port_command_size = 35;

// Starts a listing: to the screen, or to a local file given as the third
// word (always text).
int16_t list_command(int argc, char** argv, const char* bare, const char* with_path) {
  if (argc >= 3 && !ftpc_local_name_ok(argv[2])) return 1;
  ftp* f = transfer_ftp();
  if (!f) return 1;
  if (argc < 3 ? !ftpc_open_local(f, nullptr, "w", "write") : !ftpc_receive_into(f, argv[2])) return 1;
  return argc > 1 ? ftpc_start_transfer(f, receiving_state, with_path, argv[1])
                  : ftpc_start_transfer(f, receiving_state, bare, nullptr);
}

// The code of the reply this line ends, or 0 when it ends none: a line with
// a code and no "-" after it ends a reply of its own; inside a multi-line
// reply only the line that starts with the reply's code and a space does.
uint16_t reply_ended(ftpc_state* c, const char* line, uint16_t code) {
  if (c->multi_line) {
    if (std::strncmp(line, c->multi_code, 3) != 0 || line[3] != ' ') return 0;
    c->multi_line = 0;
    return code;
  }
  if (!code) return 0;
  if (line[3] == '-') {
    c->multi_line = 1;
    std::memcpy(c->multi_code, line, 3);
    c->multi_code[3] = '\0';
    return 0;
  }
  return code;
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
  f->client = ftpc_state_create();
  if (!f->client) {
    ftp_release(f);  // frees the session too
    std::printf("No space!!\n");
    return 1;
  }
  f->client->replies_due = 1;  // the greeting
  f->state = startup_state;
  f->session = s;
  s->cb = f;
  f->control = tcp_open(&local, &remote, tcp_active, 0, ftpc_on_recv, nullptr, ftpc_on_state, 0, f);
  if (!f->control) {
    std::printf("Can't open the connection: %s\n", tcp_open_error_text(tcp_layer.last_error));
    ftp_release(f);  // frees the session too
    return 1;
  }
  tcp_set_no_delay(f->control);  // each command goes at once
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
  ftpc_progress_clear(f);
  if (f->state != startup_state && !line_fits(f->client, bytes, count)) {
    std::fflush(stdout);
    return;
  }
  // The parser writes into the line; it gets a terminated copy, and the
  // bytes as typed stay for the server.
  char line[line_buffer_size + 1];
  std::memcpy(line, bytes, static_cast<std::size_t>(count));
  line[count] = '\0';
  switch (f->state) {
    case command_state:
      if (ftpc_batch_running(f)) {
        // Between two transfers of a batch: still only abort.
        if (cmd_execute(ftpc_busy_commands, line) == -1)
          std::printf("Transfer in progress; only ABORT is acceptable\n");
        break;
      }
      // -1: no row took the line (or the parser could not split it): it
      // goes to the server as typed. A row that refuses its words has said
      // so and sends nothing.
      if (cmd_execute(ftpc_commands, line) == -1) {
        if (pktbuf* copy = pktbuf_from_data(bytes, static_cast<uint16_t>(count))) {
          if (tcp_send(f->control, copy) >= 0) ftpc_owe_reply(f);
        } else {
          std::printf("No space!!\n");
        }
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

int16_t ftpc_to_server(int, char**) { return -1; }

bool ftpc_words(int argc, char** argv, int least) {
  if (argc >= least) return true;
  // The dispatcher names argv[0] after the row it ran: its usage is the one
  // in the table.
  const cmd_entry* end = nullptr;
  const cmd_entry* row = cmd_find_row(ftpc_commands, argv[0], &end);
  std::printf("Usage: %s\n", row && row->usage ? row->usage : argv[0]);
  return false;
}

int16_t ftpc_cd(int argc, char** argv) {
  ftp* f = current_ftp();
  if (!ftpc_words(argc, argv, 2)) return 1;
  return f ? ftpc_send(f, "CWD %s\r\n", argv[1]) : 1;
}

int16_t ftpc_mkdir(int argc, char** argv) {
  ftp* f = current_ftp();
  if (!ftpc_words(argc, argv, 2)) return 1;
  return f ? ftpc_send(f, "XMKD %s\r\n", argv[1]) : 1;
}

int16_t ftpc_rmdir(int argc, char** argv) {
  ftp* f = current_ftp();
  if (!ftpc_words(argc, argv, 2)) return 1;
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
  if (!ftpc_words(argc, argv, 2)) return 1;
  const char* local = argc > 2 ? argv[2] : argv[1];
  if (!ftpc_local_name_ok(local)) return 1;
  ftp* f = transfer_ftp();
  if (!f || !ftpc_receive_into(f, local)) return 1;
  ftpc_state* c = f->client;
  // A size the server gave for this name with SIZE shows as "of N".
  c->progress.total = c->size_known && std::strcmp(c->size_name, argv[1]) == 0 ? c->size_known : 0;
  return ftpc_start_transfer(f, receiving_state, "RETR %s\r\n", argv[1]);
}

int16_t ftpc_list(int argc, char** argv) { return list_command(argc, argv, "LIST\r\n", "LIST %s\r\n"); }

int16_t ftpc_nlst(int argc, char** argv) { return list_command(argc, argv, "NLST\r\n", "NLST %s\r\n"); }

int16_t ftpc_put(int argc, char** argv) {
  if (!ftpc_words(argc, argv, 2) || !ftpc_local_name_ok(argv[1])) return 1;
  ftp* f = transfer_ftp();
  if (!f || !ftpc_open_local(f, argv[1], f->type == image_type ? "rb" : "r", "read")) return 1;
  ftpc_note_local_size(f);
  return ftpc_start_transfer(f, sending_state, "STOR %s\r\n", argc > 2 ? argv[2] : argv[1]);
}

void ftpc_note_local_size(ftp* f) {
  // In image type the bytes sent are the file's: a known total.
  f->client->progress.total = 0;
  if (f->type != image_type || !f->fp || f->fp == stdout) return;
  if (std::fseek(f->fp, 0, SEEK_END) == 0) {
    long n = std::ftell(f->fp);
    if (n > 0 && static_cast<unsigned long>(n) <= 0xffffffffu) f->client->progress.total = static_cast<uint32_t>(n);
  }
  std::rewind(f->fp);
}

int16_t ftpc_abort(int, char**) {
  if (ftp* f = current_ftp()) ftpc_user_abort(f);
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
  if (tcp_send(f->control, bp) >= 0) ftpc_owe_reply(f);
  return 0;
}

void ftpc_data_listen(ftp* f, void (*on_recv)(tcb*, uint16_t), void (*on_sent)(tcb*, int16_t),
                      void (*on_state)(tcb*, tcp_state, tcp_state)) {
  socket local{ip_layer.local_address, local_port_take()};
  pktbuf* bp = pktbuf_alloc(port_command_size);
  if (!bp) {
    std::printf("No space!!\n");
    return;
  }
  int n = std::snprintf(reinterpret_cast<char*>(bp->data), port_command_size, "PORT %u,%u,%u,%u,%u,%u\r\n",
                        local.address >> 24 & 0xff, local.address >> 16 & 0xff, local.address >> 8 & 0xff,
                        local.address & 0xff, unsigned{local.port} >> 8, local.port & 0xffu);
  bp->cnt = static_cast<uint16_t>(n);
  if (tcp_send(f->control, bp) >= 0) ftpc_owe_reply(f);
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
  if (services_layer.ui_mode == conv_mode && shown(f) && f->line) {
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
  ftpc_state* c = f->client;
  const uint16_t code = ftpc_reply_code(f->line);
  // A final reply (2xx to 5xx) settles one command; 1xx is preliminary.
  const bool final = c && reply_ended(c, f->line, code) >= 200;
  if (c && c->swallow) {
    // The replies to an aborted transfer and to its ABOR: its closing line
    // has been printed already.
    if (final) {
      --c->swallow;
      if (c->replies_due) --c->replies_due;
      // A transfer typed after the abort waits behind these replies too.
      if (c->setup == setup_waiting && c->replies_ahead) --c->replies_ahead;
      if (c->setup == setup_none && c->command_ahead) --c->command_ahead;
      if (!c->swallow) ftpc_batch_next(f);
    }
    return;
  }
  ftpc_progress_clear(f);
  shown_write(f->line, std::strlen(f->line));  // the server's text: no control reaches the screen
  std::printf("\n");
  if (!c) return;
  if (final && c->replies_due) --c->replies_due;
  if (transferring(f) && code == 150 && !c->progress.total) ftpc_parse_bytes_note(f->line, &c->progress.total);
  // A 1xx to the transfer's command: the transfer really starts, and only
  // now is a local file made.
  if (f->state == receiving_state && c->setup == setup_none && code >= 100 && code < 200 && !ftpc_receive_begin(f)) {
    ftpc_user_abort(f);
    return;
  }
  if (final && code == 213 && c->size_name[0] && !ftpc_parse_size(f->line, &c->size_known)) c->size_known = 0;
  if (final && transferring(f) && c->setup == setup_waiting) {
    if (c->replies_ahead) {
      --c->replies_ahead;
    } else {
      ftpc_passive_answer(f);
      return;
    }
  } else if (final && transferring(f)) {
    if (c->command_ahead) {
      --c->command_ahead;
    } else if (code < 300) {
      // The server says the transfer went well; a get whose data has all
      // come ends now.
      c->command_ok = 1;
      if (f->state == receiving_state && c->data_ended) {
        ftpc_get_done(f);
        ftpc_batch_next(f);
        return;
      }
    } else {
      // Refused or failed (4xx as well as 5xx): nothing of it is kept.
      ftpc_end_transfer(f, true);
      ftpc_batch_next(f);
      return;
    }
  }
  if (std::strlen(f->line) < 3) return;
  const bool code_220 = std::strncmp(f->line, "220", 3) == 0;
  const bool code_331 = std::strncmp(f->line, "331", 3) == 0;
  switch (f->state) {
    case sending_state:
    case receiving_state:
      if (f->line[0] == '5') ftpc_end_transfer(f, true);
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
  if (final) ftpc_batch_next(f);
}

void ftpc_on_state(tcb* t, tcp_state, tcp_state new_state) {
  auto* f = static_cast<ftp*>(t->user_data);
  const bool is_shown = shown(f);
  switch (new_state) {
    case tcps_closed:
      // A transfer the server never finished ends with the session, and
      // says so; its local file is left as it was.
      if (f && transferring(f)) ftpc_end_transfer(f, is_shown);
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
    case tcps_listen:
    case tcps_syn_sent:
    case tcps_syn_received:
    case tcps_established:
    case tcps_fin_wait_1:
    case tcps_fin_wait_2:
    case tcps_closing:
    case tcps_last_ack:
    case tcps_time_wait:
      if (is_shown) std::printf("%s\n", tcp_state_name(new_state));
      break;
  }
  if (is_shown) std::fflush(stdout);
}

void ftpc_get_done(ftp* f) {
  bool written = ftpc_receive_commit(f);
  f->state = command_state;
  const uint32_t bytes = f->client->data_bytes;
  ftpc_progress_clear(f);
  if (f->client->batch == batch_names) {
    // The names of an mget: no file, no completion line.
  } else if (shown(f)) {
    if (written) {
      std::printf("Get complete, %lu bytes received, %s\n", static_cast<unsigned long>(bytes), type_word(f));
      ftpc_progress_report(f, bytes);
    } else {
      std::printf("Get aborted\n");
    }
    std::fflush(stdout);
  }
  ftpc_progress_stop(f);
}

void ftpc_data_on_state(tcb* t, tcp_state, tcp_state new_state) {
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
        // A get whose data all came waits only for the server's word.
        const bool waiting = f->state == receiving_state && f->client && f->client->data_ended;
        if (transferring(f) && !waiting) ftpc_end_transfer(f, shown(f));
      }
      tcp_delete(t);
      break;
    case tcps_established:
      if (mine && transferring(f)) ftpc_progress_start(f);
      break;
    case tcps_fin_wait_2:
    case tcps_time_wait:
      if (mine && f->state == sending_state) {
        f->state = command_state;
        uint32_t bytes = t->snd_nxt - t->iss - 2;
        ftpc_progress_clear(f);
        if (shown(f)) {
          std::printf("Put complete, %lu bytes sent, %s\n", static_cast<unsigned long>(bytes), type_word(f));
          ftpc_progress_report(f, bytes);
          std::fflush(stdout);
        }
        ftpc_progress_stop(f);
        ftpc_batch_next(f);
      }
      break;
    case tcps_close_wait:
      tcp_close(t);
      if (mine && f->state == receiving_state && f->client) {
        f->client->data_ended = 1;
        f->client->data_bytes = t->rcv_nxt - t->irs - 2;
        // A local file is replaced only once the server has said that all
        // of it was sent: a server that vanishes mid-file also ends the
        // data connection with a FIN.
        if (ftpc_receiving_file(f) && !f->client->command_ok) break;
        ftpc_get_done(f);
        ftpc_batch_next(f);
      }
      break;
    case tcps_listen:
    case tcps_syn_sent:
    case tcps_fin_wait_1:
    case tcps_closing:
    case tcps_last_ack:
      break;
  }
}

}  // namespace tessary
