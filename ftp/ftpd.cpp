// The FTP server.
#include "ftp/ftpd.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "core/alloc.h"
#include "core/version.h"
#include "files/dir.h"
#include "files/path.h"
#include "ftp/ftpd_guard.h"
#include "ftp/ftpusers.h"
#include "ip/ip.h"
#include "platform/droot.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "tcp/guard.h"
#include "tcp/output.h"
#include "tcp/server_guard.h"
#include "tcp/tcp.h"

namespace tessary {

tcb* ftp_listener = nullptr;

namespace {

enum command_id : uint8_t {
  c_user, c_acct, c_pass, c_type, c_list, c_cwd, c_dele, c_name, c_quit, c_retr, c_stor,
  c_port, c_nlst, c_pwd, c_mkd, c_rmd, c_stru, c_mode,
};

struct ftpd_command_row {
  const char* name;
  bool needs_login;
  command_id id;
};

// Tried in this order; a line is handled by the first row it begins with.
// "mkd " and "rmd " carry a space: they count only with an argument.
constexpr ftpd_command_row ftpd_commands[] = {
    {"user", false, c_user}, {"acct", true, c_acct}, {"pass", false, c_pass}, {"type", true, c_type},
    {"list", true, c_list},  {"cwd", true, c_cwd},   {"dele", true, c_dele},  {"name", true, c_name},
    {"quit", false, c_quit}, {"retr", true, c_retr}, {"stor", true, c_stor},  {"port", true, c_port},
    {"nlst", true, c_nlst},  {"pwd", true, c_pwd},   {"xpwd", true, c_pwd},   {"mkd ", true, c_mkd},
    {"xmkd", true, c_mkd},   {"xrmd", true, c_rmd},  {"rmd ", true, c_rmd},   {"stru", true, c_stru},
    {"mode", true, c_mode},
};

// Characters that a path must not hold.
constexpr const char* forbidden_chars = "\"[]|<>+=;,";

// The users file's identity, so that no other name of it (a hard link
// inside the root) reaches it either; false when there is no users file.
bool users_file(dos_file_id& id) { return dos_identity(ftpusers_file, id); }

// One reply, cut to one send when it would be longer.
void reply(ftp* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
void reply(ftp* f, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) >= sizeof text || n > tcp_text_max) std::strcpy(text + tcp_text_max - 2, "\r\n");
  tcp_send_text(f->control, "%s", text);
}

// A copy for the log with control bytes shown as '?'.
void printable(char* out, std::size_t size, const char* text) {
  std::size_t i = 0;
  for (; text && text[i] && i + 1 < size; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    out[i] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  out[i] = '\0';
}

bool logged_in(const ftp* f) { return f->cd && f->path[0]; }

void log_out(ftp* f) {
  for (int i = 0; i < ftp_paths; ++i) {
    free(f->path[i]);
    f->path[i] = nullptr;
    f->perms[i] = 0;
  }
  free(f->cd);
  f->cd = nullptr;
}

// Lets a finished data connection go its own way: it is deleted when it
// reaches CLOSED, and nothing it does later reaches the record.
void detach_data(ftp* f, tcb* t) {
  if (!t) return;
  t->user_data = nullptr;
  if (f->data == t) f->data = nullptr;
}

// Runs commands that waited behind the transfer.
void resume_commands(ftp* f) {
  ftpd_call_active(f, logged_in(f));  // the transfer was activity
  if (f->state == command_state && f->control && (f->pending || f->control->rcv_count != 0))
    ftpd_on_recv(f->control, f->control->rcv_count);
}

// Opens the data connection from port 20 to the PORT address. A data
// connection still finishing an earlier transfer goes its own way.
void open_data(ftp* f, tcp_recv_upcall on_recv, tcp_sent_upcall on_sent) {
  if (f->data) detach_data(f, f->data);
  socket local{ip_local_address, 20};
  socket remote = f->port;
  tcb* t = tcp_open(&local, &remote, tcp_active, 0, on_recv, on_sent, ftpd_data_on_state, f->control->tos, f);
  // A caller's data port that never reads is reset like its call would be.
  tcp_guard_stuck(t, true);
  // A connection that ended while it was being opened has been answered
  // for already (425) and is gone.
  if (f->state == command_state) return;
  if (!t) {
    ftp_close_file(f);
    f->state = command_state;
    reply(f, "425 Can't open data connection\r\n");
    return;
  }
  f->data = t;
}

// Starts a transfer whose local file is open, sending or receiving: the
// 150 reply names the command and what it was given, then the data
// connection is opened.
void start_transfer(ftp* f, uint8_t state, const char* command, const char* name) {
  f->state = state;
  reply(f, "150 Opening data connection for %s %s\r\n", command, name);
  if (state == receiving_state)
    open_data(f, ftp_data_on_recv, nullptr);
  else
    open_data(f, nullptr, ftp_data_on_sent);
}

// The log line of a file transfer, with the combined path.
void log_transfer(ftp* f, const char* command, const char* path) {
  char shown[300];
  printable(shown, sizeof shown, path);
  log_event(f->control, "%s %s", command, shown);
}

void push_control(ftp* f) { tcp_emit(f->control); }

void do_type(ftp* f, const char* arg) {
  switch (arg[0]) {
    case 'a': f->type = ascii_type; break;
    case 'b':
    case 'i': f->type = image_type; break;
    case 'l': {
      const char* space = std::strchr(arg, ' ');
      if (!space || space[1] != '8') {
        reply(f, "501 Only logical bytesize 8 supported\r\n");
        return;
      }
      f->type = image_type;
      break;
    }
    default: reply(f, "501 Unknown type \"%s\"\r\n", arg); return;
  }
  reply(f, "200 Type OK\r\n");
}

void do_list(ftp* f, const char* arg, bool is_list) {
  push_control(f);
  char* path = path_combine(f->cd, arg);
  if (!ftpd_permit(f, permit_read, path)) {
    reply(f, "550 Permission denied\r\n");
  } else if (!(f->fp = list_to_tempfile(path, is_list ? 1 : 0))) {
    reply(f, "553 Can't read directory \"%s\"\r\n", path);
  } else {
    start_transfer(f, sending_state, is_list ? "LIST" : "NLST", path);
  }
  free(path);
}

void do_cwd(ftp* f, const char* arg) {
  push_control(f);
  char* path = path_combine(f->cd, arg);
  if (!ftpd_permit(f, permit_read, path)) {
    reply(f, "550 Permission denied\r\n");
    free(path);
    return;
  }
  if (std::strlen(path) <= ftpd_cd_max && (std::strcmp(path, "\\") == 0 || dos_exists(path))) {
    free(f->cd);
    f->cd = path;
    reply(f, "257 \"%s\" is current directory\r\n", path);
    return;
  }
  reply(f, "553 Can't read directory \"%s\"\r\n", path);
  free(path);
}

void do_retr(ftp* f, const char* arg) {
  push_control(f);
  char* path = path_combine(f->cd, arg);
  if (!ftpd_permit(f, permit_read, path)) {
    reply(f, "550 Permission denied\r\n");
  } else if (dos_file_id keep{}; !(f->fp = dos_fopen_regular(path, f->type == image_type ? "rb" : "r",
                                                               users_file(keep) ? &keep : nullptr))) {
    reply(f, "550 Can't read file \"%s\"\r\n", path);
  } else {
    log_transfer(f, "RETR", path);
    start_transfer(f, sending_state, "RETR", arg);
  }
  free(path);
}

void do_stor(ftp* f, const char* arg) {
  push_control(f);
  char* path = path_combine(f->cd, arg);
  if (!ftpd_permit(f, permit_store, path)) {
    reply(f, "550 Permission denied\r\n");
  } else if (dos_file_id keep{}; !(f->fp = dos_fopen_regular(path, f->type == image_type ? "wb" : "w",
                                                               users_file(keep) ? &keep : nullptr))) {
    reply(f, "553 Can't create \"%s\"\r\n", path);
  } else {
    log_transfer(f, "STOR", path);
    f->write_error = 0;
    start_transfer(f, receiving_state, "STOR", arg);
  }
  free(path);
}

void do_path_op(ftp* f, const char* arg, command_id id) {
  char* path = path_combine(f->cd, arg);
  uint8_t op = id == c_mkd ? permit_store : permit_delete;
  if (!ftpd_permit(f, op, path)) {
    reply(f, "550 Permission denied\r\n");
  } else if (id == c_mkd) {
    if (dos_mkdir(path) == 0)
      reply(f, "200 MKD ok\r\n");
    else
      reply(f, "553 Can't create \"%s\"\r\n", path);
  } else {
    dos_file_id keep{};
    int r = id == c_dele ? dos_remove(path, users_file(keep) ? &keep : nullptr) : dos_rmdir(path);
    reply(f, r == 0 ? "250 File deleted\r\n" : "550 Delete failed\r\n");
  }
  free(path);
}

}  // namespace

bool ftpd_path_covers(const char* entry, const char* path) {
  if (!entry[0]) return false;
  // Names on the disk are the same in any case, so the entries are too;
  // a trailing backslash adds nothing (a lone backslash is the root).
  std::size_t n = std::strlen(entry);
  while (n > 0 && entry[n - 1] == '\\') --n;
  if (n == 0) return path[0] == '\\';
  if (strncasecmp(entry, path, n) != 0) return false;
  return path[n] == '\0' || path[n] == '\\';
}

int ftpd_permit(const ftp* f, uint8_t operation, const char* path) {
  if (!path || !logged_in(f)) return 0;
  if (std::strpbrk(path, forbidden_chars)) return 0;
  // The users file holds every password in clear: no caller reads,
  // replaces or removes it, whatever the entries grant.
  if (strcasecmp(path, "\\ftpusers") == 0) return 0;
  dos_file_id users{}, named{};
  if (users_file(users) && dos_identity(path, named) && named.dev == users.dev && named.ino == users.ino) return 0;
  for (int i = 0; i < ftp_paths; ++i) {
    if (!f->path[i] || !ftpd_path_covers(f->path[i], path)) continue;
    uint8_t p = f->perms[i];
    switch (operation) {
      case permit_read: return (p & perm_read) ? 1 : 0;
      case permit_delete: return (p & perm_write) ? 1 : 0;
      case permit_store: return ((p & perm_write) || ((p & perm_create) && !dos_writable(path))) ? 1 : 0;
      default: return 0;
    }
  }
  return 0;
}

int ftpd_port(socket& s, const char* text) {
  uint32_t n[6] = {};
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    while (*p >= '0' && *p <= '9') n[i] = n[i] * 10 + static_cast<uint32_t>(*p++ - '0');
    if (i < 5) {
      if (*p != ',') return -1;
      ++p;
    }
  }
  s.address = ((n[0] * 256 + n[1]) * 256 + n[2]) * 256 + n[3];
  s.port = static_cast<uint16_t>(n[4] * 256 + n[5]);
  return 0;
}

void ftpd_pass(ftp* f, const char* password) {
  if (!f->username) {
    reply(f, "550 Permission denied\r\n");
    return;
  }
  FILE* file = dos_fopen(ftpusers_file, "r");
  if (!file) {
    reply(f, "550 Permission denied\r\n");
    return;
  }
  ftpusers_grant grant;
  bool ok = ftpusers_check(file, f->username, password, grant);
  std::fclose(file);
  // The starting directory: the last pair that grants anything. A line
  // that grants nothing logs nobody in.
  int start = -1;
  for (int i = 0; ok && i < grant.pairs; ++i)
    if (grant.perms[i] != 0) start = i;
  if (!ok || start < 0) {
    reply(f, "550 Permission denied\r\n");
    return;
  }
  log_out(f);
  for (int i = 0; i < grant.pairs; ++i) {
    f->path[i] = str_dup(grant.path[i]);
    f->perms[i] = grant.perms[i];
  }
  f->cd = str_dup(grant.path[start]);
  if (!f->path[0] || !f->path[start] || !f->cd) {
    log_out(f);
    reply(f, "550 Permission denied\r\n");
    return;
  }
  ftpd_call_logged_in(f);
  reply(f, "230 Logged in\r\n");
  // What an anonymous caller gives as the password is not written to the
  // log: it may be a real password typed by mistake.
  char user[80];
  printable(user, sizeof user, f->username);
  log_event(f->control, grant.anonymous ? "%s logged in, anonymous" : "%s logged in", user);
}

void ftpd_command(ftp* f) {
  char* line = f->line;
  if (!line[0]) {
    reply(f, "500 Unknown command\r\n");
    return;
  }
  for (char* p = line; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
  const ftpd_command_row* row = nullptr;
  for (const auto& r : ftpd_commands)
    if (std::strncmp(line, r.name, std::strlen(r.name)) == 0) {
      row = &r;
      break;
    }
  if (!row) {
    reply(f, "500 Unknown command\r\n");
    return;
  }
  if (row->needs_login && !logged_in(f)) {
    reply(f, "530 Please log in with USER and PASS\r\n");
    return;
  }
  const char* arg = line + std::strlen(row->name);
  while (*arg == ' ') ++arg;
  switch (row->id) {
    case c_user: {
      char* name = str_dup(arg);
      if (!name) {
        tcp_close(f->control);
        return;
      }
      free(f->username);
      f->username = name;
      reply(f, "331 Enter PASS command\r\n");
      log_out(f);
      break;
    }
    case c_acct: reply(f, "502 Command not yet implemented\r\n"); break;
    case c_pass:
      push_control(f);
      ftpd_pass(f, arg);
      std::memset(f->line, 0, ftp_line_size);  // the password goes no further
      break;
    case c_type: do_type(f, arg); break;
    case c_list: do_list(f, arg, true); break;
    case c_nlst: do_list(f, arg, false); break;
    case c_cwd: do_cwd(f, arg); break;
    case c_dele: do_path_op(f, arg, c_dele); break;
    case c_name: break;
    case c_quit:
      reply(f, "221 Goodbye!\r\n");
      ftpd_call_quit(f);
      break;
    case c_retr: do_retr(f, arg); break;
    case c_stor: do_stor(f, arg); break;
    case c_port: {
      socket s{};
      if (ftpd_port(s, arg) != 0 || s.address != f->control->conn.remote.address) {
        reply(f, "501 Bad port syntax\r\n");
      } else {
        f->port = s;
        reply(f, "200 Port command okay\r\n");
      }
      break;
    }
    case c_pwd: reply(f, "257 \"%s\" is current directory\r\n", f->cd); break;
    case c_mkd: do_path_op(f, arg, c_mkd); break;
    case c_rmd: do_path_op(f, arg, c_rmd); break;
    case c_stru: reply(f, arg[0] == 'f' ? "200 Ok\r\n" : "500 Unsupported command or option\r\n"); break;
    case c_mode: reply(f, arg[0] == 's' ? "200 Ok\r\n" : "500 Unsupported command or option\r\n"); break;
  }
}

void ftpd_on_recv(tcb* t, uint16_t) {
  auto* f = static_cast<ftp*>(t->user_data);
  if (!f) {
    tcp_close(t);
    return;
  }
  // A transfer that ends while a line is being carried out (its data
  // connection failing as it is opened) lets the loop below go on; the
  // lines are never interpreted out of order.
  if (f->interpreting) return;
  if (f->ended) {
    // Closed by the server: what still comes is not read.
    pktbuf* bp = nullptr;
    while (tcp_recv(t, &bp, 0) > 0) bp = pktbuf_free_chain(bp);
    return;
  }
  f->interpreting = 1;
  for (;;) {
    if (f->state != command_state) break;  // commands wait behind the transfer
    pktbuf* bp = f->pending;
    f->pending = nullptr;
    // A caller that does not read its replies is not read from either:
    // its commands stay in TCP, whose window closes, until on_sent
    // reports room in the send queue.
    if (!bp && (tcp_send_backlog(t) || tcp_recv(t, &bp, 0) <= 0)) break;
    while (bp) {
      while (bp->cnt) {
        uint8_t byte = *bp->data++;
        --bp->cnt;
        if (!ftp_line_byte(f, byte)) continue;
        ftpd_command(f);
        if (f->ended) {
          // QUIT: nothing after it is carried out.
          pktbuf_free_chain(bp);
          f->interpreting = 0;
          return;
        }
        ftpd_call_active(f, logged_in(f));
        if (f->state != command_state || tcp_send_backlog(t)) {
          // A transfer has started, or the replies wait for the caller to
          // read them: the rest waits, ahead of anything newer.
          pktbuf_append(&bp, f->pending);
          f->pending = bp;
          f->interpreting = 0;
          return;
        }
      }
      bp = pktbuf_free(bp);
    }
  }
  f->interpreting = 0;
}

// Room in a call's send queue: commands held back for it go on.
void ftpd_on_sent(tcb* t, int16_t) {
  auto* f = static_cast<ftp*>(t->user_data);
  if (f && t != ftp_listener && !tcp_send_backlog(t)) resume_commands(f);
}

void ftpd_on_state(tcb* t, uint8_t, uint8_t new_state) {
  switch (new_state) {
    case tcps_established: {
      if (t->user_data || t == ftp_listener) return;
      const char* why = nullptr;
      if (const char* refusal = ftpd_admit(t, &why)) {
        log_event(t, "%s", why);
        tcp_send_text(t, "%s", refusal);
        server_close_call(t);
        return;
      }
      ftp* f = ftp_create(ftp_line_size);
      if (!f) {
        tcp_close(t);
        return;
      }
      f->control = t;
      t->user_data = f;
      f->port = socket{t->conn.remote.address, 20};
      ftpd_call_begin(f);
      log_event(t, "open FTP");
      char when[32];
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &tm);
      reply(f, "220 %s FTP v%s ready at %s\r\n", hostname, version_text, when);
      break;
    }
    case tcps_close_wait: tcp_close(t); break;
    case tcps_closed: {
      log_event(t, "close FTP");
      auto* f = static_cast<ftp*>(t->user_data);
      if (f) {
        t->user_data = nullptr;
        ftp_release(f);
      }
      if (t == ftp_listener) ftp_listener = nullptr;
      server_call_gone(t);
      tcp_delete(t);
      break;
    }
    default: break;
  }
}

void ftpd_data_on_state(tcb* t, uint8_t old_state, uint8_t new_state) {
  auto* f = static_cast<ftp*>(t->user_data);
  if (!f) {
    // A connection whose transfer is over, or whose call has gone: it ends
    // on its own and is deleted at CLOSED.
    if (new_state == tcps_closed)
      tcp_delete(t);
    else if (new_state == tcps_close_wait)
      tcp_close(t);
    return;
  }
  bool broken = new_state == tcps_closed && t->close_reason != close_normal;
  if (f->state == sending_state && !broken &&
      (old_state == tcps_fin_wait_1 || old_state == tcps_closing || old_state == tcps_last_ack)) {
    // The FIN that followed the last byte has been acknowledged.
    f->state = command_state;
    reply(f, "226 File sent OK\r\n");
    detach_data(f, t);
    if (new_state == tcps_closed) tcp_delete(t);
    resume_commands(f);
    return;
  }
  if (f->state == receiving_state && new_state == tcps_close_wait) {
    // The client has sent the whole file: take what is still queued (a
    // write error there ends the connection, and the reset reply is sent).
    if (t->rcv_count) {
      ftp_data_on_recv(t, 0);
      if (t->user_data != f) return;
    }
    tcp_close(t);
    bool ok = ftp_close_file(f) && !f->write_error;
    f->state = command_state;
    // A file whose last bytes could not be written is not reported stored.
    reply(f, ok ? "226 File received OK\r\n" : "452 Error writing file\r\n");
    detach_data(f, t);
    resume_commands(f);
    return;
  }
  if (new_state == tcps_closed) {
    // Reset, refused, or closed before the transfer was done.
    detach_data(f, t);
    if (f->state != command_state) {
      reply(f, "425 Data connection reset\r\n");
      ftp_close_file(f);
      f->state = command_state;
    }
    tcp_delete(t);
    resume_commands(f);
  }
}

int16_t ftpd_start(int argc, char** argv) {
  // A port word that is no port from 1 to 65535 is refused, as for the
  // Telnet server, rather than cut to 16 bits ("70000" would listen on 4464).
  socket local{ip_local_address, 21};
  if (!ftpd_limit_words(argc, argv, &local.port)) return 1;
  tcb* conn = tcp_open(&local, nullptr, tcp_server, 0, ftpd_on_recv, ftpd_on_sent, ftpd_on_state, 0, nullptr);
  if (!conn) {
    std::printf("Can't start the FTP server on port %u\n", local.port);
    return 1;
  }
  ftp_listener = conn;
  return 0;
}

int16_t ftpd_stop(int, char**) {
  if (ftp_listener) tcp_close(ftp_listener);
  return 0;
}

}  // namespace tessary
