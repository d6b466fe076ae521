// Drive root stand-in: DOS paths inside TESSARY_ROOT through the kernel's
// confined lookup.
#include "platform/droot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tessary {
namespace {

int root_fd = -1;
std::string root_name;

int openat2_call(int dirfd, const char* path, int flags, int mode) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<unsigned long long>(mode) : 0;
  // Beneath the root, with ".." already applied: a symbolic link that
  // leaves the root fails instead of being followed.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long r;
  do {
    r = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (r < 0 && errno == EAGAIN);
  if (r < 0 && errno == EXDEV) errno = ENOENT;
  return static_cast<int>(r);
}

bool ascii_iequal(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return *a == *b;
}

// The entry of directory dir (relative to the root, "" for the root) that
// matches name: itself when it exists, else the first case-insensitive
// match in byte order. False when there is none.
bool match_entry(const std::string& dir, const std::string& name, std::string& found) {
  int dfd = openat2_call(root_fd, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (dfd < 0) return false;
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return false;
  }
  bool have = false;
  std::string best;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, name.c_str()) == 0) {
      best = e->d_name;
      have = true;
      break;
    }
    if (ascii_iequal(e->d_name, name.c_str()) && (!have || std::strcmp(e->d_name, best.c_str()) < 0)) {
      best = e->d_name;
      have = true;
    }
  }
  closedir(d);
  if (have) found = best;
  return have;
}

// Text-mode reading: CR LF comes back as LF and a Ctrl-Z byte ends the text.
struct text_cookie {
  int fd;
  bool ended;
  bool cr_pending;
};

ssize_t text_read(void* c, char* buf, size_t size) {
  auto* tc = static_cast<text_cookie*>(c);
  size_t out = 0;
  char raw[512];
  while (out < size && !tc->ended) {
    size_t want = std::min(sizeof raw, size - out);
    ssize_t n = read(tc->fd, raw, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return out ? static_cast<ssize_t>(out) : -1;
    }
    if (n == 0) {
      if (tc->cr_pending) {
        buf[out++] = '\r';
        tc->cr_pending = false;
      }
      tc->ended = true;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      char ch = raw[i];
      if (tc->cr_pending) {
        tc->cr_pending = false;
        if (ch != '\n') {
          if (out == size) {  // no room: keep the CR for the next read
            lseek(tc->fd, i - n, SEEK_CUR);
            tc->cr_pending = true;
            return static_cast<ssize_t>(out);
          }
          buf[out++] = '\r';
        }
      }
      if (ch == 0x1a) {
        tc->ended = true;
        break;
      }
      if (ch == '\r') {
        tc->cr_pending = true;
        continue;
      }
      if (out == size) {
        lseek(tc->fd, i - n, SEEK_CUR);
        return static_cast<ssize_t>(out);
      }
      buf[out++] = ch;
    }
    if (out > 0) break;
  }
  return static_cast<ssize_t>(out);
}

ssize_t text_write(void* c, const char* buf, size_t size) {
  auto* tc = static_cast<text_cookie*>(c);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(tc->fd, buf + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int text_close(void* c) {
  auto* tc = static_cast<text_cookie*>(c);
  int r = close(tc->fd);
  delete tc;
  return r;
}

}  // namespace

bool droot_init() {
  if (root_fd >= 0) return true;
  const char* dir = std::getenv("TESSARY_ROOT");
  if (!dir || !*dir) dir = ".";
  root_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return false;
  char buf[PATH_MAX];
  root_name = realpath(dir, buf) ? buf : dir;
  return true;
}

int droot_fd() {
  droot_init();
  return root_fd;
}

const char* droot_name() {
  droot_init();
  return root_name.c_str();
}

const char* dos_drop_drive(const char* path) {
  if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':')
    return path + 2;
  return path;
}

bool dos_resolve(const char* path, std::string& out, bool last_may_be_new) {
  if (!droot_init()) return false;
  path = dos_drop_drive(path);
  std::vector<std::string> parts;
  std::string piece;
  for (const char* p = path;; ++p) {
    if (*p == '/' || *p == '\\' || *p == '\0') {
      if (piece == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!piece.empty() && piece != ".") {
        parts.push_back(piece);
      }
      piece.clear();
      if (*p == '\0') break;
    } else {
      piece += *p;
    }
  }
  std::string dir;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string found;
    bool last = i + 1 == parts.size();
    if (!match_entry(dir, parts[i], found)) {
      if (!(last && last_may_be_new)) {
        errno = ENOENT;
        return false;
      }
      found = parts[i];
    }
    if (!dir.empty()) dir += '/';
    dir += found;
  }
  out = dir.empty() ? "." : dir;
  return true;
}

int dos_open(const char* path, int flags, int mode) {
  std::string rel;
  if (!dos_resolve(path, rel, (flags & O_CREAT) != 0)) return -1;
  return openat2_call(root_fd, rel.c_str(), flags, mode);
}

FILE* dos_fopen(const char* path, const char* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  bool plus = std::strchr(mode, '+') != nullptr;
  bool binary = std::strchr(mode, 'b') != nullptr;
  int flags;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  int fd = dos_open(path, flags, 0666);
  if (fd < 0) return nullptr;
  FILE* f;
  std::string cmode = std::string(mode[0] == 'r' ? "r" : mode[0] == 'w' ? "w" : "a") + (plus ? "+" : "");
  if (binary || mode[0] != 'r' || plus) {
    f = fdopen(fd, cmode.c_str());
  } else {
    auto* tc = new text_cookie{fd, false, false};
    cookie_io_functions_t io{text_read, text_write, nullptr, text_close};
    f = fopencookie(tc, cmode.c_str(), io);
    if (!f) delete tc;
  }
  if (!f) close(fd);
  return f;
}

}  // namespace tessary
