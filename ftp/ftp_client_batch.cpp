// mget and mput.
//
// mget asks the server for the names its pattern stands for (NLST), keeps
// them in the session's record, and fetches each under the last component
// of its name, inside the local directory: a name from the server never
// chooses a place of its own on this disk. mput takes the names the drive
// root's listing gives for the pattern (files only; links are never
// listed) and stores each under its own name. A transfer starts when the
// last one has ended and the server has answered everything it was sent;
// a file refused on either side is passed over, abort ends the batch.
#include "ftp/ftp_client_batch.h"

#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "core/shown_text.h"
#include "ftp/ftp.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_client_local.h"
#include "ftp/ftp_client_state.h"
#include "ftp/ftp_client_transfer.h"
#include "platform/droot.h"
#include "tcp/tcp.h"

namespace tessary {
namespace {

// The batch's buffer of names, had on first use; false when it cannot be.
bool have_names(ftpc_state* c) {
  if (c->names) return true;
  c->names = static_cast<char*>(malloc(ftpc_batch_max));
  c->names_len = c->names_at = 0;
  return c->names != nullptr;
}

// Appends one name (len bytes, no NUL among them) to the batch; false when
// it does not fit.
bool add_name(ftpc_state* c, const char* name, std::size_t len) {
  if (len == 0) return true;
  if (!have_names(c)) return false;
  if (len + 1 > static_cast<std::size_t>(ftpc_batch_max - c->names_len)) return false;
  std::memcpy(c->names + c->names_len, name, len);
  c->names_len = static_cast<uint16_t>(c->names_len + len);
  c->names[c->names_len++] = '\0';
  return true;
}

void end_batch(ftpc_state* c) {
  free(c->names);
  c->names = nullptr;
  c->names_len = c->names_at = 0;
  c->names_full = 0;
  c->batch = batch_none;
}

// The last component of a name as the server lists it: what follows the
// last "/" or "\".
const char* last_component(const char* name) {
  const char* base = name;
  for (const char* p = name; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

// Starts the transfer of the next usable name; true when one started.
bool start_next(ftp* f) {
  ftpc_state* c = f->client;
  while (c->names && c->names_at < c->names_len) {
    const char* name = c->names + c->names_at;
    c->names_at = static_cast<uint16_t>(c->names_at + std::strlen(name) + 1);
    if (c->batch == batch_get) {
      const char* local = last_component(name);
      if (!*local || std::strcmp(local, ".") == 0 || std::strcmp(local, "..") == 0) continue;
      std::printf("get ");
      shown_write(name, std::strlen(name));  // a name from the server's listing
      std::printf("\n");
      if (!ftpc_local_name_ok(local) || !ftpc_receive_into(f, local)) continue;
      f->client->progress.total = 0;
      if (ftpc_start_transfer(f, receiving_state, "RETR %s\r\n", name) == 0) return true;
    } else {
      std::printf("put %s\n", name);
      if (!ftpc_open_local(f, name, f->type == image_type ? "rb" : "r", "read")) continue;
      ftpc_note_local_size(f);
      if (ftpc_start_transfer(f, sending_state, "STOR %s\r\n", last_component(name)) == 0) return true;
    }
  }
  return false;
}

}  // namespace

bool ftpc_batch_running(const ftp* f) { return f && f->client && f->client->batch != batch_none; }

void ftpc_batch_cancel(ftp* f) {
  if (f && f->client) end_batch(f->client);
}

void ftpc_batch_names_arrive(ftp* f, tcb* t, uint16_t count) {
  ftpc_state* c = f->client;
  pktbuf* chain = nullptr;
  if (tcp_recv(t, &chain, count) <= 0) return;
  // Lines end in LF (CR LF on the wire); a name split between segments is
  // put together in the pending tail of the buffer.
  for (pktbuf* bp = chain; bp; bp = bp->next) {
    for (uint16_t i = 0; i < bp->cnt; ++i) {
      char ch = static_cast<char>(bp->data[i]);
      if (c->names_full) break;
      if (!have_names(c)) {
        c->names_full = 1;
        break;
      }
      // names_at marks where the name being read begins.
      if (ch == '\n' || ch == '\0') {
        std::size_t len = c->names_len - c->names_at;
        if (len) {
          c->names[c->names_len++] = '\0';
        }
        c->names_at = c->names_len;
      } else if (ch != '\r') {
        if (c->names_len + 2u > ftpc_batch_max) {
          c->names_full = 1;
          break;
        }
        c->names[c->names_len++] = ch;
      }
    }
  }
  pktbuf_free_chain(chain);
}

void ftpc_batch_next(ftp* f) {
  ftpc_state* c = f ? f->client : nullptr;
  if (!c || c->batch == batch_none) return;
  if (f->state != command_state || c->setup != setup_none || c->replies_due || c->swallow) return;
  if (c->batch == batch_names) {
    // A last name without its line end ends here.
    if (c->names && c->names_at < c->names_len) c->names[c->names_len++] = '\0';
    if (c->names_full) std::printf("Too many names; the first %u bytes of them are taken\n", ftpc_batch_max);
    c->batch = batch_get;
    c->names_at = 0;
  }
  if (!start_next(f)) end_batch(c);
  std::fflush(stdout);
}

int16_t ftpc_mget(int argc, char** argv) {
  if (!ftpc_words(argc, argv, 2)) return 1;
  ftp* f = transfer_ftp();
  if (!f || !f->client) return 1;
  ftpc_state* c = f->client;
  end_batch(c);
  ftp_close_file(f);
  c->batch = batch_names;
  return ftpc_start_transfer(f, receiving_state, "NLST %s\r\n", argv[1]);
}

int16_t ftpc_mput(int argc, char** argv) {
  if (!ftpc_words(argc, argv, 2) || !ftpc_local_name_ok(argv[1])) return 1;
  ftp* f = transfer_ftp();
  if (!f || !f->client) return 1;
  ftpc_state* c = f->client;
  end_batch(c);
  char pattern[ftpc_path_max];
  if (!ftpc_local_path(f, argv[1], pattern, sizeof pattern)) {
    std::printf("Can't read %s\n", argv[1]);
    return 1;
  }
  // The directory part of the pattern, for the names found in it.
  const char* base = last_component(pattern);
  std::size_t dir_len = static_cast<std::size_t>(base - pattern);
  dos_dirent entry{};
  dos_search* search = dos_find_first(pattern, 0, entry);
  bool found = search != nullptr;
  while (search) {
    if (!(entry.attrib & dos_attr_dir)) {
      char path[ftpc_path_max + 256];
      int n = std::snprintf(path, sizeof path, "%.*s%s", static_cast<int>(dir_len), pattern, entry.name);
      if (n > 0 && static_cast<std::size_t>(n) < sizeof path && !add_name(c, path, static_cast<std::size_t>(n)))
        c->names_full = 1;
    }
    if (!dos_find_next(search, entry)) break;
  }
  if (search) dos_find_close(search);
  if (!found || !c->names) {
    end_batch(c);
    std::printf("No local files match %s\n", argv[1]);
    return 1;
  }
  if (c->names_full) std::printf("Too many names; the first %u bytes of them are taken\n", ftpc_batch_max);
  c->batch = batch_put;
  c->names_at = 0;
  // The local path already holds the local directory: it is opened as
  // given from the root.
  ftpc_batch_next(f);
  return 0;
}

}  // namespace tessary
