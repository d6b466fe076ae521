// Drive root stand-in: DOS paths inside TESSARY_ROOT through the kernel's
// confined lookup.
#include "platform/droot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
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
  // Beneath the root, with ".." already applied, and no symbolic link
  // anywhere in the path: the disk the root stands in for has none, so a
  // link is no entry at all, whether it leads out of the root or to a
  // file inside that the path as typed does not name.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
  long r;
  do {
    r = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (r < 0 && errno == EAGAIN);
  if (r < 0 && (errno == EXDEV || errno == ELOOP)) errno = ENOENT;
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

// True when the directory entry is a symbolic link.
bool is_link(int dfd, const char* name, unsigned char type) {
  if (type == DT_LNK) return true;
  if (type != DT_UNKNOWN) return false;
  struct stat st;
  return fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// visit(name, type) for each entry of the open directory dfd (its "." and
// ".." among them) until it returns false, read from the kernel a buffer at
// a time: a name lookup that scans a directory costs no stream and no heap.
// Each record's length is checked against what the read returned.
template <class Visit>
void each_entry(int dfd, Visit visit) {
  alignas(dirent64) char buf[4096];
  // The fixed part of a record, up to its name.
  constexpr std::size_t head = offsetof(dirent64, d_name);
  for (;;) {
    ssize_t n = getdents64(dfd, buf, sizeof buf);
    if (n <= 0) return;
    for (std::size_t at = 0; at + head <= static_cast<std::size_t>(n);) {
      unsigned short length;
      std::memcpy(&length, buf + at + offsetof(dirent64, d_reclen), sizeof length);
      if (length <= head || length > static_cast<std::size_t>(n) - at) return;
      const char* name = buf + at + head;
      if (!std::memchr(name, '\0', length - head)) return;
      unsigned char type;
      std::memcpy(&type, buf + at + offsetof(dirent64, d_type), sizeof type);
      if (!visit(name, type)) return;
      at += length;
    }
  }
}

// The entry of directory dir (relative to the root, "" for the root) that
// matches name: itself when it exists, else the first case-insensitive
// match in byte order. False when there is none. When the name was found
// as given, *seen (if asked for) takes the status that lookup took.
bool match_entry(const std::string& dir, const std::string& name, std::string& found, struct stat* seen = nullptr) {
  // The name as given is looked up at once (in the root through its own
  // descriptor); only a name that is not there as it stands (or is a link
  // there) costs a scan for its case. A listing that looks up each of its
  // entries so stays in time proportional to them.
  bool plain = name != "." && name != ".." && name.find('/') == std::string::npos;
  struct stat exact;
  if (plain && dir.empty() && fstatat(root_fd, name.c_str(), &exact, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISLNK(exact.st_mode)) {
    found = name;
    if (seen) *seen = exact;
    return true;
  }
  int dfd = openat2_call(root_fd, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (dfd < 0) return false;
  if (plain && !dir.empty() && fstatat(dfd, name.c_str(), &exact, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISLNK(exact.st_mode)) {
    close(dfd);
    found = name;
    if (seen) *seen = exact;
    return true;
  }
  bool have = false;
  std::string best;
  each_entry(dfd, [&](const char* entry, unsigned char type) {
    if (is_link(dfd, entry, type)) return true;  // no entry of the disk
    if (std::strcmp(entry, name.c_str()) == 0) {
      best = entry;
      have = true;
      return false;
    }
    if (ascii_iequal(entry, name.c_str()) && (!have || std::strcmp(entry, best.c_str()) < 0)) {
      best = entry;
      have = true;
    }
    return true;
  });
  close(dfd);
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
  // One read a stdio buffer's worth: an upload reads a window at a time.
  char raw[8192];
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
      if (!tc->cr_pending) {
        // A run with neither CR nor Ctrl-Z goes across in one copy.
        std::size_t left = static_cast<std::size_t>(n - i);
        const char* from = raw + i;
        const auto* cr = static_cast<const char*>(std::memchr(from, '\r', left));
        std::size_t run = cr ? static_cast<std::size_t>(cr - from) : left;
        if (const auto* z = static_cast<const char*>(std::memchr(from, 0x1a, run))) run = static_cast<std::size_t>(z - from);
        std::size_t k = std::min(run, size - out);
        std::memcpy(buf + out, from, k);
        out += k;
        i += static_cast<ssize_t>(k);
        if (k < run) {  // no room for the rest: it is read again next time
          lseek(tc->fd, i - n, SEEK_CUR);
          return static_cast<ssize_t>(out);
        }
        if (i == n) break;
      }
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
  if (root_fd < 0) {
    root_name = dir;
    return false;
  }
  // Every name inside the root goes through the confined lookup; a kernel
  // without it (before Linux 5.6) could open nothing, so the root is
  // refused at once rather than seeming empty.
  int probe = openat2_call(root_fd, ".", O_PATH | O_DIRECTORY, 0);
  if (probe < 0) {
    int e = errno;
    close(root_fd);
    root_fd = -1;
    root_name = dir;
    errno = e;
    return false;
  }
  close(probe);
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

namespace {

// dos_resolve; when the last name was found as given, *seen takes its
// status and *have_seen is set; *found_last (if asked for) tells whether
// the last name is there at all (as given or in another case).
bool resolve(const char* path, std::string& out, bool last_may_be_new, struct stat* seen, bool* have_seen,
             bool* found_last = nullptr) {
  if (have_seen) *have_seen = false;
  if (found_last) *found_last = false;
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
    struct stat st;
    if (match_entry(dir, parts[i], found, last && seen ? &st : nullptr)) {
      if (last && found_last) *found_last = true;
      if (last && seen && found == parts[i]) {
        *seen = st;
        *have_seen = true;
      }
    } else {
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

}  // namespace

bool dos_resolve(const char* path, std::string& out, bool last_may_be_new) {
  return resolve(path, out, last_may_be_new, nullptr, nullptr);
}

int dos_open(const char* path, int flags, int mode) {
  std::string rel;
  if (!dos_resolve(path, rel, (flags & O_CREAT) != 0)) return -1;
  return openat2_call(root_fd, rel.c_str(), flags, mode);
}

namespace {

FILE* fopen_inside(const char* path, const char* mode, bool regular_only, const dos_file_id* keep) {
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
  // A pipe or a device must never hold up the one thread in open(), and
  // a file is emptied only once it is known to be one that may be.
  bool truncate = regular_only && (flags & O_TRUNC);
  if (truncate) flags &= ~O_TRUNC;
  int fd = dos_open(path, flags | (regular_only ? O_NONBLOCK : 0), 0666);
  if (fd < 0) return nullptr;
  if (regular_only) {
    struct stat st{};
    int err = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (keep && keep->dev == st.st_dev && keep->ino == st.st_ino)
      err = EACCES;
    else if (truncate && ftruncate(fd, 0) != 0)
      err = errno;
    if (err) {
      close(fd);
      errno = err;
      return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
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

// Splits a root-relative path into its parent and its last component.
bool split_last(const std::string& rel, std::string& parent, std::string& last) {
  if (rel == "." || rel.empty()) return false;
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) {
    parent.assign(1, '.');
    last = rel;
  } else {
    parent = rel.substr(0, slash);
    last = rel.substr(slash + 1);
  }
  return !last.empty();
}

// The parent directory of a path, opened with the confined lookup, and the
// path's last component (case-matched when it exists). -1 when the parent
// cannot be reached or the path is the root itself.
int open_parent(const char* path, std::string& last) {
  std::string rel, parent;
  if (!dos_resolve(path, rel, true)) return -1;
  if (!split_last(rel, parent, last)) {
    errno = EBUSY;
    return -1;
  }
  return openat2_call(root_fd, parent.c_str(), O_PATH | O_DIRECTORY, 0);
}

// op(parent descriptor, last component) on the path's parent, its result
// returned with its errno kept past the close; -1 when the parent cannot be
// reached.
template <class Op>
int at_parent(const char* path, Op op) {
  std::string last;
  int dfd = path ? open_parent(path, last) : -1;
  if (dfd < 0) return -1;
  int r = op(dfd, last.c_str());
  int err = errno;
  close(dfd);
  errno = err;
  return r;
}

// Status through the confined lookup from the root (a symbolic link is
// followed only while it stays inside).
bool stat_inside(const std::string& rel, struct stat& st) {
  // The root's own status is its descriptor's.
  if (rel == ".") return fstat(root_fd, &st) == 0;
  // A name in the root itself has no directory on its way to follow: its
  // own status, a link being no entry.
  if (rel != ".." && rel.find('/') == std::string::npos)
    return fstatat(root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
  int fd = openat2_call(root_fd, rel.c_str(), O_PATH, 0);
  if (fd < 0) return false;
  bool ok = fstat(fd, &st) == 0;
  close(fd);
  return ok;
}

// A path's place and status: the status its lookup took when that found
// the last name as given (most often), else one more through the confined
// lookup.
bool resolve_stat(const char* path, std::string& rel, struct stat& st) {
  bool seen = false;
  if (!path || !resolve(path, rel, false, &st, &seen)) return false;
  return seen || stat_inside(rel, st);
}

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// '*' and '?' matching without regard to ASCII case.
bool glob_match(const char* pat, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pat == '*') {
      star = pat++;
      resume = name;
    } else if (*pat == '?' || (*pat && fold(*pat) == fold(*name))) {
      ++pat;
      ++name;
    } else if (star) {
      pat = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pat == '*') ++pat;
  return *pat == '\0';
}

bool pattern_match(const std::string& pat, const char* name) {
  if (pat == "*.*" || pat == "*") return true;
  if (glob_match(pat.c_str(), name)) return true;
  // "name.*" also matches "name", as DOS matches an empty extension.
  if (pat.size() >= 2 && pat.compare(pat.size() - 2, 2, ".*") == 0 && !std::strchr(name, '.'))
    return glob_match(pat.substr(0, pat.size() - 2).c_str(), name);
  return false;
}

}  // namespace

FILE* dos_fopen(const char* path, const char* mode) { return fopen_inside(path, mode, false, nullptr); }

FILE* dos_fopen_regular(const char* path, const char* mode, const dos_file_id* keep) {
  return fopen_inside(path, mode, true, keep);
}

bool dos_identity(const char* path, dos_file_id& id) {
  std::string rel;
  struct stat st;
  if (!resolve_stat(path, rel, st)) return false;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return true;
}

bool droot_set(const char* dir) {
  int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  if (root_fd >= 0) close(root_fd);
  root_fd = fd;
  char buf[PATH_MAX];
  root_name = realpath(dir, buf) ? buf : dir;
  return true;
}

struct dos_search {
  DIR* dir;
  std::string rel;      // the directory, relative to the root ("." for it)
  std::string pattern;  // the last component of the pattern
  uint8_t mask;
};

bool dos_find_next(dos_search* s, dos_dirent& out) {
  if (!s) return false;
  while (dirent* e = readdir(s->dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!pattern_match(s->pattern, e->d_name)) continue;
    // The entry's own status in the directory the search opened through
    // the confined lookup: a link is no entry, and nothing is followed.
    struct stat st;
    if (fstatat(dirfd(s->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    uint8_t attrib = 0;
    if (S_ISDIR(st.st_mode)) {
      if (!(s->mask & dos_attr_dir)) continue;
      attrib |= dos_attr_dir;
    } else if (!S_ISREG(st.st_mode)) {
      continue;
    }
    if (e->d_name[0] == '.') {
      if (!(s->mask & dos_attr_hidden)) continue;
      attrib |= dos_attr_hidden;
    }
    if (!(st.st_mode & S_IWUSR)) attrib |= dos_attr_readonly;
    out.attrib = attrib;
    dos_pack_time(st.st_mtime, out.date, out.time);
    out.size = S_ISDIR(st.st_mode) ? 0
               : st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu
                                          : static_cast<uint32_t>(st.st_size);
    std::snprintf(out.name, sizeof out.name, "%s", e->d_name);
    out.full_size = static_cast<uint64_t>(st.st_size);
    out.mtime = st.st_mtime;
    out.id = dos_file_id{st.st_dev, st.st_ino};
    return true;
  }
  return false;
}

dos_search* dos_find_first(const char* pattern, uint8_t mask, dos_dirent& out) {
  if (!pattern || !droot_init()) return nullptr;
  pattern = dos_drop_drive(pattern);
  const char* cut = nullptr;
  for (const char* p = pattern; *p; ++p)
    if (*p == '/' || *p == '\\') cut = p;
  std::string dir = cut ? std::string(pattern, static_cast<std::size_t>(cut - pattern) + 1) : std::string();
  std::string last = cut ? std::string(cut + 1) : std::string(pattern);
  if (last.empty()) last = "*.*";
  std::string rel;
  if (!dos_resolve(dir.empty() ? "" : dir.c_str(), rel, false)) return nullptr;
  int dfd = openat2_call(root_fd, rel.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (dfd < 0) return nullptr;
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return nullptr;
  }
  auto* s = new dos_search{d, rel, last, mask};
  if (!dos_find_next(s, out)) {
    dos_find_close(s);
    return nullptr;
  }
  return s;
}

void dos_find_close(dos_search* s) {
  if (!s) return;
  closedir(s->dir);
  delete s;
}

bool dos_stat(const char* path, bool& is_dir) {
  std::string rel;
  struct stat st;
  if (!resolve_stat(path, rel, st)) return false;
  is_dir = S_ISDIR(st.st_mode);
  return true;
}

bool dos_exists(const char* path) {
  bool is_dir;
  return dos_stat(path, is_dir);
}

bool dos_writable(const char* path) {
  std::string rel;
  struct stat st;
  if (!resolve_stat(path, rel, st) || !S_ISREG(st.st_mode)) return false;
  int fd = openat2_call(root_fd, rel.c_str(), O_WRONLY | O_NONBLOCK, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A link is no entry of the disk, and the kept file stays whatever names
// it: false, with errno set, for either; true for an entry that may be
// removed or renamed.
static bool disk_entry(int dfd, const char* last, const dos_file_id* keep) {
  struct stat st;
  if (fstatat(dfd, last, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    errno = ENOENT;
    return false;
  }
  if (keep && keep->dev == st.st_dev && keep->ino == st.st_ino) {
    errno = EACCES;
    return false;
  }
  return true;
}

int dos_remove(const char* path, const dos_file_id* keep) {
  return at_parent(path, [keep](int dfd, const char* last) {
    if (!disk_entry(dfd, last, keep)) return -1;
    return unlinkat(dfd, last, 0);
  });
}

int dos_mkdir(const char* path) {
  return at_parent(path, [](int dfd, const char* last) { return mkdirat(dfd, last, 0777); });
}

int dos_rmdir(const char* path) {
  return at_parent(path, [](int dfd, const char* last) { return unlinkat(dfd, last, AT_REMOVEDIR); });
}

namespace {

void fill_info(const struct stat& st, dos_file_info& out) {
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime = st.st_mtime;
}

}  // namespace

bool dos_info(const char* path, dos_file_info& out) {
  std::string rel;
  struct stat st;
  if (!resolve_stat(path, rel, st)) return false;
  fill_info(st, out);
  return true;
}

bool dos_resolve_info(const char* path, std::string& out, bool last_may_be_new, bool& exists, dos_file_info& info) {
  exists = false;
  bool seen = false, found = false;
  struct stat st;
  if (!path || !resolve(path, out, last_may_be_new, &st, &seen, &found)) return false;
  // The root itself, or a last name that was there: its status, taken by
  // the lookup when it found the name as given, else once more.
  if (out == "." || found) exists = seen || stat_inside(out, st);
  if (exists) fill_info(st, info);
  return true;
}

int dos_rename(const char* from, const char* to, bool replace, const dos_file_id* keep) {
  std::string to_last;
  int to_dfd = to ? open_parent(to, to_last) : -1;
  if (to_dfd < 0) return -1;
  int r = at_parent(from, [&](int dfd, const char* last) {
    if (!disk_entry(dfd, last, keep)) return -1;
    struct stat old;
    if (fstatat(to_dfd, to_last.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      // A link is no entry to replace either: the name stays taken by it.
      if (S_ISLNK(old.st_mode)) {
        errno = EEXIST;
        return -1;
      }
      if (keep && keep->dev == old.st_dev && keep->ino == old.st_ino) {
        errno = EACCES;
        return -1;
      }
      if (!replace) {
        errno = EEXIST;
        return -1;
      }
    }
    return renameat2(dfd, last, to_dfd, to_last.c_str(), replace ? 0 : RENAME_NOREPLACE);
  });
  int err = errno;
  close(to_dfd);
  errno = err;
  return r;
}

struct dos_staged {
  uint8_t how;
  int dir_fd;         // staged_new: the target's directory
  std::string temp;   // staged_new: the hidden name written
  std::string name;   // staged_new: the target's name
  bool replace;       // staged_new: the target existed when opened
  int file_fd;        // staged_append, staged_at: the target, for the undo
  off_t length;       // staged_append, staged_at: its length when opened
};

namespace {

FILE* open_staged_new(const char* path, dos_staged& s) {
  int dfd = open_parent(path, s.name);
  if (dfd < 0) return nullptr;
  s.dir_fd = dfd;
  struct stat st;
  mode_t mode = 0666;
  if (fstatat(dfd, s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ENOENT : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return nullptr;
    }
    // Written in place before, so it must be writable now.
    int probe = openat(dfd, s.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0) return nullptr;
    close(probe);
    s.replace = true;
    mode = st.st_mode & 07777;
  }
  static unsigned serial = 0;
  int fd = -1;
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    char tail[32];
    std::snprintf(tail, sizeof tail, ".%d-%u", static_cast<int>(getpid()), ++serial);
    s.temp.assign(1, '.');
    s.temp.append(s.name, 0, 200);
    s.temp.append(tail);
    fd = openat(dfd, s.temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    s.temp.clear();
    return nullptr;
  }
  if (s.replace) fchmod(fd, mode);  // the umask does not narrow a replaced file's bits
  FILE* f = fdopen(fd, "w");
  if (!f) close(fd);
  return f;
}

}  // namespace

FILE* dos_staged_open(const char* path, uint8_t how, const dos_file_id* keep, dos_staged** out) {
  *out = nullptr;
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  // Appending to nothing makes a new file: written aside like any other.
  dos_file_id there{};
  if (how == staged_append && !dos_identity(path, there)) how = staged_new;
  auto* s = new dos_staged{how, -1, {}, {}, false, -1, 0};
  FILE* f = nullptr;
  if (how == staged_new) {
    dos_file_id target{};
    if (keep && dos_identity(path, target) && target.dev == keep->dev && target.ino == keep->ino)
      errno = EACCES;
    else
      f = open_staged_new(path, *s);
  } else if ((f = fopen_inside(path, how == staged_append ? "ab" : "r+b", true, keep))) {
    struct stat st;
    s->file_fd = dup(fileno(f));
    if (s->file_fd < 0 || fstat(s->file_fd, &st) != 0) {
      std::fclose(f);
      f = nullptr;
    } else {
      s->length = st.st_size;
    }
  }
  if (!f) {
    int err = errno;
    dos_staged_undo(s);
    errno = err;
    return nullptr;
  }
  *out = s;
  return f;
}

int dos_staged_commit(dos_staged* s) {
  if (!s) return 0;
  int r = 0;
  if (s->how == staged_new) {
    struct stat st;
    // A link put in the target's place meanwhile is not replaced either.
    if (fstatat(s->dir_fd, s->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = EEXIST;
      r = -1;
    } else {
      r = renameat2(s->dir_fd, s->temp.c_str(), s->dir_fd, s->name.c_str(), s->replace ? 0 : RENAME_NOREPLACE);
    }
    if (r == 0) s->temp.clear();
  } else {
    s->length = -1;  // the bytes written stay
  }
  int err = errno;
  dos_staged_undo(s);  // what is left: the hidden file of a failed rename
  errno = err;
  return r;
}

void dos_staged_undo(dos_staged* s) {
  if (!s) return;
  if (s->dir_fd >= 0) {
    if (!s->temp.empty()) unlinkat(s->dir_fd, s->temp.c_str(), 0);
    close(s->dir_fd);
  }
  if (s->file_fd >= 0) {
    // A commit leaves the file as written; an undo takes back what was added.
    if (s->length >= 0) (void)ftruncate(s->file_fd, s->length);
    close(s->file_fd);
  }
  delete s;
}

dos_diskfree dos_disk_free(int drive) {
  dos_diskfree d{0xFFFF, 0, 0, 0};
  struct statvfs vs;
  if ((drive != 0 && drive != 3) || !droot_init() || fstatvfs(root_fd, &vs) != 0) return d;
  // One cluster is one file-system block, counted in 512-byte sectors.
  unsigned long block = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
  d.bytes_per_sector = 512;
  d.sectors_per_cluster = static_cast<uint32_t>(block >= 512 ? block / 512 : 1);
  auto clamp = [](unsigned long long v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); };
  d.free_clusters = clamp(vs.f_bavail);
  d.total_clusters = clamp(vs.f_blocks);
  return d;
}

bool dos_disk_full(FILE* f) {
  struct statvfs vs;
  return f && fstatvfs(fileno(f), &vs) == 0 && vs.f_bavail == 0;
}

FILE* dos_tmpfile() {
  if (!droot_init()) return nullptr;
  int fd = openat(root_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // No unnamed files on this file system: a fresh name, removed at once.
    static unsigned serial = 0;
    for (int tries = 0; tries < 100 && fd < 0; ++tries) {
      char name[64];
      std::snprintf(name, sizeof name, ".tessary-tmp-%d-%u", static_cast<int>(getpid()), ++serial);
      fd = openat(root_fd, name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) unlinkat(root_fd, name, 0);
      else if (errno != EEXIST) break;
    }
    if (fd < 0) return nullptr;
  }
  FILE* f = fdopen(fd, "w+");
  if (!f) close(fd);
  return f;
}

FILE* dos_text_reader(FILE* f) {
  if (!f) return nullptr;
  std::fflush(f);
  int fd = dup(fileno(f));
  std::fclose(f);
  if (fd < 0) return nullptr;
  if (lseek(fd, 0, SEEK_SET) < 0) {
    close(fd);
    return nullptr;
  }
  auto* tc = new text_cookie{fd, false, false};
  cookie_io_functions_t io{text_read, text_write, nullptr, text_close};
  FILE* r = fopencookie(tc, "r", io);
  if (!r) {
    close(fd);
    delete tc;
  }
  return r;
}

void dos_pack_time(std::time_t t, uint16_t& date, uint16_t& time) {
  std::tm tm{};
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
    date = (1 << 5) | 1;
    time = 0;
    return;
  }
  if (tm.tm_year > 207) {
    date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

}  // namespace tessary
