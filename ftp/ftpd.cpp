// The FTP server.
#include "ftp/ftpd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "core/alloc.h"
#include "core/version.h"
#include "files/dir.h"
#include "files/path.h"
#include "ftp/ftp_state.h"
#include "ftp/ftpd_commands.h"
#include "ftp/ftpd_data.h"
#include "ftp/ftpd_facts.h"
#include "ftp/ftpd_guard.h"
#include "ftp/ftpd_guess.h"
#include "ftp/ftpd_info.h"
#include "ftp/ftpd_listing.h"
#include "ftp/ftpd_rename.h"
#include "ftp/ftpd_reply.h"
#include "ftp/ftpusers.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "platform/droot.h"
#include "services/log.h"
#include "services/server_guard.h"
#include "services/services_state.h"
#include "tcp/guard.h"
#include "tcp/output.h"
#include "tcp/tcp.h"

namespace tessary {

namespace {

// Control bytes kept while a transfer runs, so that an ABOR among them is
// seen; more stay in TCP, whose window closes.
constexpr uint16_t held_max = 512;

// Characters that a path must not hold.
constexpr const char* forbidden_chars = "\"[]|<>+=;,";

bool users_file(dos_file_id& id) { return ftpd_users_file(id); }
bool logged_in(const ftp* f) { return ftpd_logged_in(f); }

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

// Starts a transfer whose local file is open, sending or receiving: the
// 150 reply names the command and what it was given, then the data
// connection is opened (or the passive one taken up).
void start_transfer(ftp* f, uint8_t state, const char* command, const char* name) {
  f->state = state;
  ftpd_reply(f, "150 Opening data connection for %s %s\r\n", command, name);
  ftpd_open_data(f);
}

// The log line of a file transfer, with the combined path.
void log_transfer(ftp* f, const char* command, const char* path) {
  char shown[300];
  ftpd_printable(shown, sizeof shown, path);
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
        ftpd_reply(f, "501 Only logical bytesize 8 supported\r\n");
        return;
      }
      f->type = image_type;
      break;
    }
    default: ftpd_reply(f, "501 Unknown type \"%s\"\r\n", arg); return;
  }
  ftpd_reply(f, "200 Type OK\r\n");
}

// The path of LIST and NLST: flags such as "-l" or "-la" that clients put
// before it are passed over.
const char* skip_flags(const char* arg) {
  while (*arg == '-') {
    while (*arg && *arg != ' ') ++arg;
    while (*arg == ' ') ++arg;
  }
  return arg;
}

// What NLST puts before each name, so that every line names its file as a
// later RETR takes it: the argument as given when it is a directory (with
// a separator added), its part up to the last separator when it is a
// pattern or a file, nothing without one. None without memory.
char* nlst_prefix(const char* arg, const char* path) {
  std::size_t n = std::strlen(arg);
  bool is_dir = false;
  if (n && !std::strpbrk(arg, "*?") && dos_stat(path, is_dir) && is_dir) {
    char last = arg[n - 1];
    char sep = std::strchr(arg, '\\') || !std::strchr(arg, '/') ? '\\' : '/';
    char* out = static_cast<char*>(malloc(n + 2));
    if (out) std::snprintf(out, n + 2, "%s%s", arg, last == '/' || last == '\\' ? "" : (sep == '/' ? "/" : "\\"));
    return out;
  }
  while (n && arg[n - 1] != '/' && arg[n - 1] != '\\') --n;
  char* out = static_cast<char*>(malloc(n + 1));
  if (out) {
    std::memcpy(out, arg, n);
    out[n] = '\0';
  }
  return out;
}

void list_files(ftp* f, const char* arg, bool is_list) {
  push_control(f);
  arg = skip_flags(arg);
  char* path = path_combine(f->cd, arg);
  char* prefix = is_list || !path ? nullptr : nlst_prefix(arg, path);
  if (!ftpd_permit(f, permit_read, path) || (!is_list && !prefix)) {
    ftpd_reply(f, "550 Permission denied\r\n");
  } else if (!(f->listing = ftpd_listing_open(f, path, is_list ? 1 : 0, prefix))) {
    ftpd_reply(f, "553 Can't read directory \"%s\"\r\n", path);
  } else {
    start_transfer(f, sending_state, is_list ? "LIST" : "NLST", path);
  }
  free(prefix);
  free(path);
}

void do_list(ftp* f, const char* arg) { list_files(f, arg, true); }
void do_nlst(ftp* f, const char* arg) { list_files(f, arg, false); }

void do_mlsd(ftp* f, const char* arg) {
  push_control(f);
  char* path = path_combine(f->cd, arg);
  bool is_dir = false;
  if (!ftpd_permit(f, permit_read, path)) {
    ftpd_reply(f, "550 Permission denied\r\n");
  } else if (!dos_stat(path, is_dir) || !is_dir) {
    ftpd_reply(f, "501 \"%s\" is not a directory\r\n", path);
  } else if (!(f->listing = ftpd_listing_open_mlsd(f, path))) {
    ftpd_reply(f, "553 Can't read directory \"%s\"\r\n", path);
  } else {
    start_transfer(f, sending_state, "MLSD", path);
  }
  free(path);
}

void do_cwd(ftp* f, const char* arg) {
  push_control(f);
  char* path = path_combine(f->cd, arg);
  if (!ftpd_permit(f, permit_read, path)) {
    ftpd_reply(f, "550 Permission denied\r\n");
    free(path);
    return;
  }
  // Only a directory becomes the current directory; a file is refused.
  bool is_dir = std::strcmp(path, "\\") == 0;
  bool exists = is_dir || dos_stat(path, is_dir);
  if (exists && !is_dir) {
    ftpd_reply(f, "550 \"%s\" is not a directory\r\n", path);
    free(path);
    return;
  }
  if (std::strlen(path) <= ftpd_cd_max && exists) {
    free(f->cd);
    f->cd = path;
    ftpd_reply(f, "257 \"%s\" is current directory\r\n", path);
    return;
  }
  ftpd_reply(f, "553 Can't read directory \"%s\"\r\n", path);
  free(path);
}

void do_cdup(ftp* f, const char*) { do_cwd(f, ".."); }

// The restart offset of a transfer whose file is open: false, with the
// file closed and the refusal replied, when it cannot be used. Restart
// is for image type, where an offset counts the file's own bytes.
bool restart_at(ftp* f) {
  uint32_t at = f->rest;
  f->rest = 0;
  if (at == 0) return true;
  const char* refusal = nullptr;
  long size = -1;
  if (f->type != image_type)
    refusal = "504 Restart needs TYPE I\r\n";
  else if (std::fseek(f->fp, 0, SEEK_END) != 0 || (size = std::ftell(f->fp)) < 0 || at > static_cast<unsigned long>(size))
    refusal = "501 Restart offset beyond the end of the file\r\n";
  else if (std::fseek(f->fp, static_cast<long>(at), SEEK_SET) != 0)
    refusal = "501 Restart offset beyond the end of the file\r\n";
  if (!refusal) return true;
  ftp_close_file(f);
  ftpd_reply(f, "%s", refusal);
  return false;
}

void do_retr(ftp* f, const char* arg) {
  push_control(f);
  char* path = path_combine(f->cd, arg);
  if (!ftpd_permit(f, permit_read, path)) {
    f->rest = 0;
    ftpd_reply(f, "550 Permission denied\r\n");
  } else if (dos_file_id keep{}; !(f->fp = dos_fopen_regular(path, f->type == image_type ? "rb" : "r",
                                                               users_file(keep) ? &keep : nullptr))) {
    f->rest = 0;
    ftpd_reply(f, "550 Can't read file \"%s\"\r\n", path);
  } else if (restart_at(f)) {
    log_transfer(f, "RETR", path);
    start_transfer(f, sending_state, "RETR", arg);
  }
  free(path);
}

// STOR, a STOR after REST (which writes into the existing file from the
// offset on) and APPE. All three need the store permission, which for an
// existing file is the write permission.
//
// What is on the disk changes only when the transfer is complete: a STOR
// writes a new file beside the old one, which it replaces at the end; APPE
// and a restarted STOR write into the file, and a failed transfer cuts it
// back to its old length (ftp_close_file undoes what was not committed).
void store_file(ftp* f, const char* arg, bool append) {
  push_control(f);
  char* path = path_combine(f->cd, arg);
  uint8_t how = append ? staged_append : f->rest ? staged_at : staged_new;
  const char* name = append ? "APPE" : "STOR";
  if (!ftpd_permit(f, permit_store, path)) {
    f->rest = 0;
    ftpd_reply(f, "550 Permission denied\r\n");
  } else if (dos_file_id keep{};
             !(f->fp = dos_staged_open(path, how, users_file(keep) ? &keep : nullptr, &f->staged))) {
    ftpd_reply(f, f->rest ? "501 Restart offset beyond the end of the file\r\n" : "553 Can't create \"%s\"\r\n",
               path);
    f->rest = 0;
  } else {
    ftp_buffer_writes(f);
    if (restart_at(f)) {
      log_transfer(f, name, path);
      f->write_error = 0;
      start_transfer(f, receiving_state, name, arg);
    }
  }
  free(path);
}

void do_stor(ftp* f, const char* arg) { store_file(f, arg, false); }
void do_appe(ftp* f, const char* arg) { store_file(f, arg, true); }

void do_mkd(ftp* f, const char* arg) {
  char* path = path_combine(f->cd, arg);
  if (!ftpd_permit(f, permit_store, path))
    ftpd_reply(f, "550 Permission denied\r\n");
  else if (dos_mkdir(path) == 0)
    ftpd_reply(f, "200 MKD ok\r\n");
  else
    ftpd_reply(f, "553 Can't create \"%s\"\r\n", path);
  free(path);
}

// DELE removes a file, RMD an empty directory; both need the delete
// permission.
void remove_path(ftp* f, const char* arg, bool is_dir) {
  char* path = path_combine(f->cd, arg);
  if (!ftpd_permit(f, permit_delete, path)) {
    ftpd_reply(f, "550 Permission denied\r\n");
  } else {
    dos_file_id keep{};
    int r = is_dir ? dos_rmdir(path) : dos_remove(path, users_file(keep) ? &keep : nullptr);
    ftpd_reply(f, r == 0 ? "250 File deleted\r\n" : "550 Delete failed\r\n");
  }
  free(path);
}

void do_dele(ftp* f, const char* arg) { remove_path(f, arg, false); }
void do_rmd(ftp* f, const char* arg) { remove_path(f, arg, true); }

// HELP names every command word the server takes, in one reply.
void do_help(ftp* f, const char*) {
  char text[tcp_text_max + 1];
  std::size_t n = static_cast<std::size_t>(std::snprintf(text, sizeof text, "214-Commands:\r\n"));
  for (const auto& r : ftpd_command_rows()) {
    char word[8];
    std::size_t k = 0;
    for (const char* p = r.name; *p && *p != ' ' && k + 1 < sizeof word; ++p) word[k++] = static_cast<char>(*p - 32);
    word[k] = '\0';
    n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, " %s", word));
  }
  std::snprintf(text + n, sizeof text - n, "\r\n214 End\r\n");
  ftpd_reply(f, "%s", text);
}

// REST: a whole number of bytes, no sign, at most 32 bits.
void do_rest(ftp* f, const char* arg) {
  uint32_t at = 0;
  if (!ftpd_rest_offset(arg, at)) {
    ftpd_reply(f, "501 REST needs a whole number of bytes\r\n");
    return;
  }
  f->rest = at;
  ftpd_reply(f, "350 Restarting at %lu; send RETR or STOR\r\n", static_cast<unsigned long>(at));
}

// Ends the running transfer at the caller's ABOR: the file is closed and
// the data connection (or the passive listener still waiting) goes.
void abort_transfer(ftp* f) {
  tcb* d = f->data;
  ftp_close_file(f);
  f->state = command_state;
  ftpd_passive_end(f);
  if (d && f->data == d) {
    d->user_data = nullptr;
    f->data = nullptr;
    tcp_close(d);
  }
  log_event(f->control, "ABOR");
  ftpd_reply(f, "426 Transfer aborted; data connection closed\r\n");
  ftpd_reply(f, "226 ABOR done\r\n");
}

// The line held at *at (up to its LF) is an ABOR: its letters, in any
// case, after any bytes outside ASCII and before its CR.
bool is_abort_line(const uint8_t* at, std::size_t len) {
  char word[8];
  std::size_t k = 0;
  for (std::size_t i = 0; i < len; ++i) {
    uint8_t c = at[i];
    if (c >= 0x80 || c == '\r') continue;
    if (k == 4 || k + 1 >= sizeof word) return false;
    word[k++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return k == 4 && std::memcmp(word, "abor", 4) == 0;
}

// While a transfer runs: control bytes are taken into the held queue (a
// few hundred at most) and, when they hold an ABOR line, that line goes
// and the transfer ends; the other lines wait for their turn.
void watch_for_abort(ftp* f, tcb* t) {
  std::size_t held = 0;
  for (const pktbuf* bp = f->pending; bp; bp = bp->next) held += bp->cnt;
  if (held < held_max && t->rcv_count) {
    pktbuf* bp = nullptr;
    if (tcp_recv(t, &bp, static_cast<uint16_t>(held_max - held)) > 0) {
      held += pktbuf_len(bp);
      pktbuf_append(&f->pending, bp);
    }
  }
  if (held == 0 || held > pktbuf_max_size()) return;
  pktbuf* flat = pktbuf_alloc(static_cast<uint16_t>(held));
  if (!flat) return;
  for (pktbuf* bp = f->pending; bp; bp = bp->next) {
    std::memcpy(flat->data + flat->cnt, bp->data, bp->cnt);
    flat->cnt = static_cast<uint16_t>(flat->cnt + bp->cnt);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < flat->cnt; ++i) {
    if (flat->data[i] != '\n') continue;
    if (is_abort_line(flat->data + start, i - start)) {
      std::memmove(flat->data + start, flat->data + i + 1, flat->cnt - i - 1);
      flat->cnt = static_cast<uint16_t>(flat->cnt - (i + 1 - start));
      pktbuf_free_chain(f->pending);
      f->pending = flat->cnt ? flat : pktbuf_free(flat);
      abort_transfer(f);
      return;
    }
    start = i + 1;
  }
  pktbuf_free(flat);
}

void do_user(ftp* f, const char* arg) {
  char* name = str_dup(arg);
  if (!name) {
    tcp_close(f->control);
    return;
  }
  free(f->username);
  f->username = name;
  ftpd_reply(f, "331 Enter PASS command\r\n");
  log_out(f);
}

void do_pass(ftp* f, const char* arg) {
  push_control(f);
  ftpd_pass(f, arg);
  std::memset(f->line, 0, ftp_line_size);  // the password goes no further
}

void do_acct(ftp* f, const char*) { ftpd_reply(f, "502 Command not yet implemented\r\n"); }
void do_name(ftp*, const char*) {}

void do_quit(ftp* f, const char*) {
  ftpd_reply(f, "221 Goodbye!\r\n");
  ftpd_call_quit(f);
}

void do_pwd(ftp* f, const char*) { ftpd_reply(f, "257 \"%s\" is current directory\r\n", f->cd); }
void do_stru(ftp* f, const char* arg) {
  ftpd_reply(f, arg[0] == 'f' ? "200 Ok\r\n" : "500 Unsupported command or option\r\n");
}
void do_mode(ftp* f, const char* arg) {
  ftpd_reply(f, arg[0] == 's' ? "200 Ok\r\n" : "500 Unsupported command or option\r\n");
}
void do_noop(ftp* f, const char*) { ftpd_reply(f, "200 NOOP ok\r\n"); }
void do_allo(ftp* f, const char*) { ftpd_reply(f, "202 No storage allocation necessary\r\n"); }
// ABOR while a transfer runs is seen by watch_for_abort; here none runs.
void do_abor(ftp* f, const char*) { ftpd_reply(f, "225 No transfer to abort\r\n"); }

constexpr bool login = true;    // the command needs a log-in
constexpr bool anyone = false;  // it does not
constexpr bool whole = true;    // the line holds the word alone or before a space
constexpr bool begins = false;  // the line begins with the word

// Tried in this order; a line is handled by the first row it begins with.
// "mkd " and "rmd " carry a space: they count only with an argument. The
// rows after MODE take only their whole word, so that none of them ever
// takes a line that an earlier row would have taken; a new command goes
// there too.
constexpr ftpd_command_row rows[] = {
    {"user", anyone, begins, keeps_nothing, do_user, nullptr},
    {"acct", login, begins, keeps_nothing, do_acct, nullptr},
    {"pass", anyone, begins, keeps_nothing, do_pass, nullptr},
    {"type", login, begins, keeps_rest, do_type, nullptr},
    {"list", login, begins, keeps_nothing, do_list, nullptr},
    {"cwd", login, begins, keeps_nothing, do_cwd, nullptr},
    {"dele", login, begins, keeps_nothing, do_dele, nullptr},
    {"name", login, begins, keeps_nothing, do_name, nullptr},
    {"quit", anyone, begins, keeps_nothing, do_quit, nullptr},
    {"retr", login, begins, keeps_rest, do_retr, nullptr},
    {"stor", login, begins, keeps_rest, do_stor, nullptr},
    {"port", login, begins, keeps_rest, ftpd_do_port, nullptr},
    {"nlst", login, begins, keeps_nothing, do_nlst, nullptr},
    {"pwd", login, begins, keeps_nothing, do_pwd, nullptr},
    {"xpwd", login, begins, keeps_nothing, do_pwd, nullptr},
    {"mkd ", login, begins, keeps_nothing, do_mkd, nullptr},
    {"xmkd", login, begins, keeps_nothing, do_mkd, nullptr},
    {"xrmd", login, begins, keeps_nothing, do_rmd, nullptr},
    {"rmd ", login, begins, keeps_nothing, do_rmd, nullptr},
    {"stru", login, begins, keeps_rest, do_stru, nullptr},
    {"mode", login, begins, keeps_rest, do_mode, nullptr},
    {"pasv", login, whole, keeps_rest, ftpd_do_pasv, "PASV"},
    {"epsv", login, whole, keeps_rest, ftpd_do_epsv, "EPSV"},
    {"eprt", login, whole, keeps_rest, ftpd_do_eprt, "EPRT"},
    {"syst", anyone, whole, keeps_rest, ftpd_do_syst, nullptr},
    {"feat", anyone, whole, keeps_rest, ftpd_do_feat, nullptr},
    {"opts", anyone, whole, keeps_rest, ftpd_do_opts, "UTF8"},
    {"noop", anyone, whole, keeps_rest, do_noop, nullptr},
    {"help", anyone, whole, keeps_nothing, do_help, nullptr},
    {"stat", login, whole, keeps_nothing, ftpd_do_stat, nullptr},
    {"allo", login, whole, keeps_nothing, do_allo, nullptr},
    {"cdup", login, whole, keeps_nothing, do_cdup, nullptr},
    {"xcup", login, whole, keeps_nothing, do_cdup, nullptr},
    {"rnfr", login, whole, keeps_nothing, ftpd_do_rnfr, nullptr},
    {"rnto", login, whole, keeps_rename, ftpd_do_rnto, nullptr},
    {"appe", login, whole, keeps_nothing, do_appe, nullptr},
    {"size", login, whole, keeps_rest, ftpd_do_size, "SIZE"},
    {"mdtm", login, whole, keeps_rest, ftpd_do_mdtm, "MDTM"},
    {"rest", login, whole, keeps_rest, do_rest, "REST STREAM"},
    {"abor", login, whole, keeps_nothing, do_abor, nullptr},
    {"mlsd", login, whole, keeps_nothing, do_mlsd, nullptr},
    {"mlst", login, whole, keeps_nothing, ftpd_do_mlst, "MLST type*;size*;modify*;"},
};

}  // namespace

std::span<const ftpd_command_row> ftpd_command_rows() { return rows; }

bool ftpd_rest_offset(const char* text, uint32_t& out) {
  uint64_t v = 0;
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xffffffffu) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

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
  int granted = 0;
  for (int i = 0; i < ftp_paths; ++i) {
    if (!f->path[i] || !ftpd_path_covers(f->path[i], path)) continue;
    uint8_t p = f->perms[i];
    switch (operation) {
      case permit_read: granted = (p & perm_read) ? 1 : 0; break;
      case permit_delete: granted = (p & perm_write) ? 1 : 0; break;
      case permit_store: granted = ((p & perm_write) || ((p & perm_create) && !dos_writable(path))) ? 1 : 0; break;
      default: break;
    }
    break;
  }
  // Nor by another name: a path the entries grant is refused when it
  // names the users file itself (the file is looked up only for a path
  // that names something).
  dos_file_id users{}, named{};
  if (granted && dos_identity(path, named) && users_file(users) && named.dev == users.dev && named.ino == users.ino)
    return 0;
  return granted;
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
  // Every refusal is a failed guess: logged, and the call's next commands wait.
  auto refuse = [f] {
    ftpd_reply(f, "550 Permission denied\r\n");
    ftpd_guess_failed(f);
  };
  if (!f->username) {
    refuse();
    return;
  }
  FILE* file = dos_fopen(ftpusers_file, "r");
  if (!file) {
    refuse();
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
    refuse();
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
    ftpd_reply(f, "550 Permission denied\r\n");
    return;
  }
  ftpd_call_logged_in(f);
  ftpd_guess_passed(f);
  ftpd_reply(f, "230 Logged in\r\n");
  // What an anonymous caller gives as the password is not written to the
  // log: it may be a real password typed by mistake.
  char user[80];
  ftpd_printable(user, sizeof user, f->username);
  log_event(f->control, grant.anonymous ? "%s logged in, anonymous" : "%s logged in", user);
}

void ftpd_command(ftp* f) {
  if (f->line_fault) {
    // A line that did not fit, or whose text a NUL or a lone CR would cut
    // or join, names something other than what was sent: it is refused
    // whole, and what it would have continued (RNFR, REST) is forgotten.
    bool cut = f->line_fault & line_cut;
    f->line_fault = 0;
    f->rest = 0;
    free(f->rename_from);
    f->rename_from = nullptr;
    std::memset(f->line, 0, ftp_line_size);  // it may have held a password
    ftpd_reply(f, cut ? "501 Command line too long; nothing done\r\n"
                      : "501 NUL or CR inside the command line; nothing done\r\n");
    return;
  }
  // The Telnet interrupt and synch that clients put before ABOR (and any
  // other byte outside ASCII there) are passed over.
  char* line = f->line;
  while (static_cast<unsigned char>(*line) >= 0x80) ++line;
  if (!line[0]) {
    ftpd_reply(f, "500 Unknown command\r\n");
    return;
  }
  for (char* p = line; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
  const ftpd_command_row* row = nullptr;
  for (const auto& r : rows) {
    std::size_t n = std::strlen(r.name);
    if (std::strncmp(line, r.name, n) == 0 && (!r.whole_word || line[n] == '\0' || line[n] == ' ')) {
      row = &r;
      break;
    }
  }
  if (!row) {
    ftpd_reply(f, "500 Unknown command\r\n");
    return;
  }
  if (row->needs_login && !logged_in(f)) {
    ftpd_reply(f, "530 Please log in with USER and PASS\r\n");
    return;
  }
  const char* arg = line + std::strlen(row->name);
  while (*arg == ' ') ++arg;
  if (!(row->keeps & keeps_rest)) f->rest = 0;
  if (!(row->keeps & keeps_rename) && f->rename_from) {
    free(f->rename_from);
    f->rename_from = nullptr;
  }
  row->handler(f, arg);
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
    if (f->state != command_state) {
      // Commands wait behind the transfer, but for ABOR.
      watch_for_abort(f, t);
      if (f->state != command_state) break;
    }
    // After a refused PASS nothing more is read from the caller's address
    // until its wait is over (ftp/ftpd_guess.h).
    if (ftpd_guess_wait(f)) break;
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
        if (f->state != command_state || tcp_send_backlog(t) || ftpd_guess_wait(f)) {
          // A transfer has started, the replies wait for the caller to
          // read them, or a refused PASS holds the call back: the rest
          // waits, ahead of anything newer.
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
  if (f && t != ftp_layer.listener && !tcp_send_backlog(t)) resume_commands(f);
}

void ftpd_on_state(tcb* t, tcp_state, tcp_state new_state) {
  switch (new_state) {
    case tcps_established: {
      if (t->user_data || t == ftp_layer.listener) return;
      const char* why = nullptr;
      if (const char* refusal = ftpd_admit(t, &why)) {
        log_event(t, "%s", why);
        // The call is closed whether or not the refusal could be queued.
        static_cast<void>(tcp_send_text(t, "%s", refusal));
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
      ftpd_reply(f, "220 %s FTP v%s ready at %s\r\n", services_layer.hostname, version_text, when);
      break;
    }
    case tcps_close_wait:
      // The caller has ended the call: its passive port goes now.
      if (auto* f = static_cast<ftp*>(t->user_data)) ftpd_passive_end(f);
      tcp_close(t);
      break;
    case tcps_closed: {
      log_event(t, "close FTP");
      auto* f = static_cast<ftp*>(t->user_data);
      if (f) {
        t->user_data = nullptr;
        ftp_release(f);
      }
      if (t == ftp_layer.listener) ftp_layer.listener = nullptr;
      server_call_gone(t);
      tcp_delete(t);
      break;
    }
    case tcps_listen:
    case tcps_syn_sent:
    case tcps_syn_received:
    case tcps_fin_wait_1:
    case tcps_fin_wait_2:
    case tcps_closing:
    case tcps_last_ack:
    case tcps_time_wait: break;
  }
}

namespace {

// The reply to a STOR or APPE whose file could not be written whole.
const char* write_refusal(int err) {
  if (err == ENOSPC || err == EDQUOT) return "452 Disk full; file not stored\r\n";
  if (err == EFBIG) return "552 File too large for the disk; not stored\r\n";
  return "452 Error writing file; not stored\r\n";
}

}  // namespace

void ftpd_data_on_state(tcb* t, tcp_state old_state, tcp_state new_state) {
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
    ftpd_reply(f, "226 File sent OK\r\n");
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
    dos_staged* staged = f->staged;
    f->staged = nullptr;
    bool ok = ftp_close_file(f) && !f->write_error;
    int err = errno;
    if (ok && dos_staged_commit(staged) != 0) {
      ok = false;
      err = errno;
    } else if (!ok) {
      dos_staged_undo(staged);
    }
    f->state = command_state;
    // A file whose last bytes could not be written is not reported stored,
    // and what was there before stays.
    ftpd_reply(f, "%s", ok ? "226 File received OK\r\n" : write_refusal(err));
    detach_data(f, t);
    resume_commands(f);
    return;
  }
  if (f->state == command_state && new_state == tcps_close_wait && t->rcv_count == 0) {
    // A passive connection the caller closed again before any transfer
    // used it.
    detach_data(f, t);
    tcp_close(t);
    return;
  }
  if (new_state == tcps_closed) {
    // Reset, refused, or closed before the transfer was done; or ended by
    // a write that failed (a full disk), which is no network fault.
    int err = errno;
    detach_data(f, t);
    if (f->state != command_state) {
      ftpd_reply(f, "%s", f->state == receiving_state && f->write_error ? write_refusal(err)
                                                                          : "425 Data connection reset\r\n");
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
  socket local{ip_layer.local_address, 21};
  if (!ftpd_limit_words(argc, argv, &local.port)) return 1;
  tcb* conn = tcp_open(&local, nullptr, tcp_server, 0, ftpd_on_recv, ftpd_on_sent, ftpd_on_state, 0, nullptr);
  if (!conn) {
    std::printf("Can't start the FTP server on port %u\n", local.port);
    return 1;
  }
  tcp_set_no_delay(conn);  // each reply goes at once
  ftp_layer.listener = conn;
  return 0;
}

int16_t ftpd_stop(int, char**) {
  if (ftp_layer.listener) tcp_close(ftp_layer.listener);
  return 0;
}

}  // namespace tessary
