// Drive root stand-in: confined, case-insensitive lookups in LZHMAIL_ROOT.
#include "root_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "unique_fd.h"

namespace tessary::lzhmail {
namespace {

// Opens DOS-style paths beneath one directory, kept open as a descriptor that the functions here
// share. root_open has to succeed first; root_open_path then lets root_resolve split the path and
// match each component on disk, and opens the result. The directory scans and the final open both
// pass through openat2_in_root, so the kernel confines each of them.
unique_fd root;
std::string root_dir_name;

int openat2_in_root(const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  long r;
  // The kernel answers EAGAIN when a rename or mount elsewhere races with its walk over "..", so
  // the lookup is simply tried again.
  do {
    r = syscall(SYS_openat2, root.get(), path, &how, sizeof how);
  } while (r < 0 && errno == EAGAIN);
  return static_cast<int>(r);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The entry of `dir` (relative to the root) that `name` means: itself when
// it exists, else the first case-insensitive match in byte order; the name
// as given when there is none.
std::string match_entry(const std::string& dir, const std::string& name) {
  int dfd = openat2_in_root(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return name;
  DIR* d = fdopendir(dfd);
  if (!d) {
    // fdopendir takes over dfd only when it succeeds; after that closedir closes it.
    close(dfd);
    return name;
  }
  std::string best;
  bool have = false;
  while (dirent* e = readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry == name) {
      best = name;
      have = true;
      break;
    }
    // readdir gives no fixed order, so the smallest match is kept to make the choice repeatable:
    // for "readme", "README" wins over "Readme".
    if (ascii_iequal(entry, name) && (!have || entry < best)) {
      best = entry;
      have = true;
    }
  }
  closedir(d);
  return have ? best : name;
}

}  // namespace

bool root_open(const char* dir) {
  int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  root_dir_name = dir;
  if (fd < 0) {
    // Closing the old root may change errno, which the caller reads. A failed open leaves no root,
    // so later opens give EBADF.
    int err = errno;
    root.reset();
    errno = err;
    return false;
  }
  root.reset(fd);
  char buf[PATH_MAX];
  root_dir_name = realpath(dir, buf) ? buf : dir;
  return true;
}

int root_fd() { return root.get(); }

const std::string& root_name() { return root_dir_name; }

std::string root_resolve(std::string_view dos_path) {
  if (dos_path.size() >= 2 && dos_path[1] == ':' &&
      ((dos_path[0] >= 'A' && dos_path[0] <= 'Z') || (dos_path[0] >= 'a' && dos_path[0] <= 'z')))
    dos_path.remove_prefix(2);
  std::vector<std::string> parts;
  std::string piece;
  for (std::size_t i = 0; i <= dos_path.size(); ++i) {
    // One extra round past the end acts as a separator and flushes the last component.
    char c = i < dos_path.size() ? dos_path[i] : '/';
    if (c != '/' && c != '\\') {
      piece += c;
      continue;
    }
    // ".." is applied to the text before any lookup: "C:\A\..\b.txt" becomes just "b.txt", whether
    // or not A exists.
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    piece.clear();
  }
  std::string rel;
  for (const std::string& part : parts) {
    std::string found = match_entry(rel.empty() ? "." : rel, part);
    if (!rel.empty()) rel += '/';
    rel += found;
  }
  return rel.empty() ? "." : rel;
}

int root_open_path(std::string_view dos_path, int flags) {
  if (!root) {
    errno = EBADF;
    return -1;
  }
  if (dos_path.find('\0') != std::string_view::npos) {
    errno = ENOENT;
    return -1;
  }
  std::string rel = root_resolve(dos_path);
  return openat2_in_root(rel.c_str(), flags);
}

}  // namespace tessary::lzhmail
