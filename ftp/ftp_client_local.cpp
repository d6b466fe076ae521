// The local file of a receiving transfer: named first, made as a
// temporary file once the transfer starts, renamed over the target when it
// ended well, removed otherwise.
#include "ftp/ftp_client_local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ftp/ftp.h"
#include "ftp/ftp_client_state.h"
#include "ftp/ftp_client_transfer.h"
#include "ftp/ftp_state.h"
#include "platform/droot.h"

namespace tessary {
namespace {

// Temporary names are tried a few at a time.
constexpr int temp_tries = 16;

// The part of a root path up to its last "/" (none for a file in the root).
std::size_t dir_length(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? static_cast<std::size_t>(slash - path) : 0;
}

// A file that replaces another keeps the permissions the old one had.
void keep_mode(const char* target, int fd) {
  int old = dos_open(target, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (old < 0) return;
  struct stat st{};
  if (fstat(old, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, st.st_mode & 07777);
  close(old);
}

void forget(ftpc_state* c) {
  c->target[0] = '\0';
  c->temp[0] = '\0';
}

}  // namespace

bool ftpc_local_name_ok(const char* name) {
  if (std::strpbrk(name, "\r\n")) {
    std::printf("Name refused: it holds a CR or LF\n");
    return false;
  }
  if (std::strlen(name) >= ftpc_local_name_max) {
    std::printf("Name too long (at most %u bytes)\n", ftpc_local_name_max - 1u);
    return false;
  }
  return true;
}

bool ftpc_receive_into(ftp* f, const char* name) {
  ftpc_state* c = f->client;
  ftpc_receive_discard(f);
  ftp_close_file(f);
  char path[ftpc_path_max];
  std::string rel;
  dos_file_info info{};
  bool exists = false;
  bool ok = ftpc_local_path(f, name, path, sizeof path) && dos_resolve_info(path, rel, true, exists, info) &&
            rel != "." && rel.size() + 1 < sizeof c->target;
  if (ok) {
    // The name as the disk has it (case matched), from the root.
    std::snprintf(c->target, sizeof c->target, "/%s", rel.c_str());
    // An existing target must be a regular file that may be written; a new
    // one needs its directory, which the lookup found.
    if (exists && (!info.is_regular || !dos_writable(c->target))) ok = false;
  }
  if (!ok) {
    forget(c);
    std::printf("Can't write %s\n", name);
  }
  return ok;
}

bool ftpc_receiving_file(const ftp* f) { return f->client && f->client->target[0]; }

bool ftpc_receive_begin(ftp* f) {
  ftpc_state* c = f->client;
  if (!c || !c->target[0] || c->temp[0]) return true;
  const std::size_t dir = dir_length(c->target);
  int fd = -1;
  for (int i = 0; i < temp_tries && fd < 0; ++i) {
    std::snprintf(c->temp, sizeof c->temp, "%.*s/~tsy%04x.tmp", static_cast<int>(dir), c->target,
                  unsigned{ftp_layer.temp_count++});
    fd = dos_open(c->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd >= 0) keep_mode(c->target, fd);
  FILE* fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!fp) {
    if (fd >= 0) {
      close(fd);
      dos_remove(c->temp);
    }
    std::printf("Can't write %s\n", c->target);
    forget(c);
    return false;
  }
  f->fp = fp;
  ftp_buffer_writes(f);
  return true;
}

bool ftpc_receive_commit(ftp* f) {
  ftpc_state* c = f->client;
  if (!c || !c->target[0]) return ftp_close_file(f) && !f->write_error;
  // A transfer that brought nothing (an empty file) may end before its
  // file was made.
  if (!ftpc_receive_begin(f)) return false;
  bool ok = ftp_close_file(f) && !f->write_error && dos_rename(c->temp, c->target, true) == 0;
  if (!ok) dos_remove(c->temp);
  forget(c);
  return ok;
}

void ftpc_receive_discard(ftp* f) {
  ftpc_state* c = f->client;
  if (!c || !c->target[0]) return;
  if (c->temp[0]) {
    ftp_close_file(f);
    dos_remove(c->temp);
  }
  forget(c);
}

}  // namespace tessary
