// The drive root of a fuzz target: a fresh temporary directory for the
// whole run (in memory, under /dev/shm, where there is one), removed when
// the program ends; and its fixtures kept from one input to the next
// (fuzz_root_keep, fuzz_root_restore), so that what one input stores,
// makes or removes never weighs on the next; inotify tells when an input
// touched nothing, so most inputs cost the restore one read. Free of
// GoogleTest.
#pragma once
#include <dirent.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/droot.h"

namespace tessary::test {

inline std::string& fuzz_root_path() {
  static std::string path;
  return path;
}

// Makes /tmp/<prefix>-XXXXXX the drive root and returns its path; aborts
// when it cannot be made or set.
inline const std::string& fuzz_root(const char* prefix) {
  bool shm = access("/dev/shm", W_OK) == 0;
  std::string tmpl = std::string(shm ? "/dev/shm/" : "/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  fuzz_root_path() = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(fuzz_root_path(), ec);
  });
  if (!droot_set(tmpl.c_str())) std::abort();
  return fuzz_root_path();
}

// One entry of the kept tree, by its path below the root.
struct fuzz_kept {
  std::string rel;
  mode_t kind;          // S_IFDIR, S_IFREG or S_IFLNK
  std::string content;  // a file's bytes, a link's target
  std::string same_as;  // a second name (hard link) of this earlier entry
  struct stat st;       // as last seen
};

inline std::vector<fuzz_kept>& fuzz_kept_tree() {
  static std::vector<fuzz_kept> tree;
  return tree;
}

// The root directory's own time when its tree was kept or put back.
inline struct timespec& fuzz_root_time() {
  static struct timespec t;
  return t;
}

inline std::string fuzz_read_all(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// Every entry below dir (relative rel), parents before their entries.
template <class Visit>
void fuzz_walk(const std::string& dir, const std::string& rel, Visit visit) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
  closedir(d);
  for (const std::string& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    if (visit(r, st) && S_ISDIR(st.st_mode)) fuzz_walk(dir + "/" + n, r, visit);
  }
}

// Notes the times of the kept directories (and the root's) as they are now.
inline void fuzz_root_note_times() {
  const std::string& root = fuzz_root_path();
  for (fuzz_kept& k : fuzz_kept_tree())
    if (k.kind == S_IFDIR) lstat((root + "/" + k.rel).c_str(), &k.st);
  struct stat top;
  if (lstat(root.c_str(), &top) == 0) fuzz_root_time() = top.st_mtim;
}

// Watches on every kept entry: an input that changed nothing costs the
// restore one read of this descriptor (-1 where inotify is not to be had).
inline int& fuzz_root_watch() {
  static int fd = -1;
  return fd;
}

// Watches what is there now (a watch an entry already has stays, one on
// an entry that went goes by itself), then forgets what was seen so far.
inline void fuzz_root_watch_tree() {
  int& fd = fuzz_root_watch();
  if (fd < 0) fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  constexpr uint32_t changes = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                               IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DONT_FOLLOW;
  bool all = inotify_add_watch(fd, fuzz_root_path().c_str(), changes) >= 0;
  for (const fuzz_kept& k : fuzz_kept_tree())
    all = all && inotify_add_watch(fd, (fuzz_root_path() + "/" + k.rel).c_str(), changes) >= 0;
  if (!all) {
    close(fd);
    fd = -1;
    return;
  }
  alignas(inotify_event) char buf[4096];
  for (int i = 0; i < 1000 && read(fd, buf, sizeof buf) > 0; ++i) {
  }
}

// True when the watches saw nothing since they were set.
inline bool fuzz_root_unchanged() {
  alignas(inotify_event) char buf[4096];
  return fuzz_root_watch() >= 0 && read(fuzz_root_watch(), buf, sizeof buf) < 0 && errno == EAGAIN;
}

// Takes the root's tree as it stands as the fixtures every input starts from.
inline void fuzz_root_keep() {
  auto& tree = fuzz_kept_tree();
  tree.clear();
  const std::string& root = fuzz_root_path();
  std::map<std::pair<dev_t, ino_t>, std::string> seen;
  fuzz_walk(root, "", [&](const std::string& rel, const struct stat& st) {
    fuzz_kept k{rel, static_cast<mode_t>(st.st_mode & S_IFMT), {}, {}, st};
    std::string path = root + "/" + rel;
    if (S_ISREG(st.st_mode)) {
      auto [at, fresh] = seen.emplace(std::make_pair(st.st_dev, st.st_ino), rel);
      if (!fresh) k.same_as = at->second;
      k.content = fuzz_read_all(path);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      if (n > 0) k.content.assign(target, static_cast<std::size_t>(n));
    }
    tree.push_back(k);
    return true;
  });
  fuzz_root_note_times();
  fuzz_root_watch_tree();
}

// Puts the kept tree back, cheaply: what an input made goes, what it
// removed or changed comes back; untouched fixtures cost a status each.
inline void fuzz_root_restore() {
  if (fuzz_root_unchanged()) return;
  auto& tree = fuzz_kept_tree();
  const std::string& root = fuzz_root_path();
  // Nothing made, removed or written leaves every directory's and file's
  // time as it was: one status an entry.
  bool same = true;
  for (const fuzz_kept& k : tree) {
    struct stat st;
    if (lstat((root + "/" + k.rel).c_str(), &st) != 0 || st.st_ino != k.st.st_ino || st.st_mode != k.st.st_mode ||
        st.st_size != k.st.st_size || st.st_mtim.tv_sec != k.st.st_mtim.tv_sec ||
        st.st_mtim.tv_nsec != k.st.st_mtim.tv_nsec) {
      same = false;
      break;
    }
  }
  struct stat top;
  if (same && lstat(root.c_str(), &top) == 0 && top.st_mtim.tv_sec == fuzz_root_time().tv_sec &&
      top.st_mtim.tv_nsec == fuzz_root_time().tv_nsec) {
    fuzz_root_watch_tree();
    return;
  }
  std::map<std::string, fuzz_kept*> by_rel;
  for (fuzz_kept& k : tree) by_rel[k.rel] = &k;
  std::vector<std::string> extra;
  fuzz_walk(root, "", [&](const std::string& rel, const struct stat& st) {
    auto it = by_rel.find(rel);
    if (it == by_rel.end() || it->second->kind != (st.st_mode & S_IFMT)) {
      extra.push_back(rel);
      return false;
    }
    return true;
  });
  std::error_code ec;
  for (const std::string& rel : extra) std::filesystem::remove_all(root + "/" + rel, ec);
  for (fuzz_kept& k : tree) {
    std::string path = root + "/" + k.rel;
    struct stat st;
    bool there = lstat(path.c_str(), &st) == 0;
    if (k.kind == S_IFDIR) {
      if (!there) mkdir(path.c_str(), 0777);
    } else if (k.kind == S_IFLNK) {
      if (!there && symlink(k.content.c_str(), path.c_str()) != 0) std::abort();
    } else if (!k.same_as.empty()) {
      if (!there && link((root + "/" + k.same_as).c_str(), path.c_str()) != 0) std::abort();
    } else if (!there || st.st_size != k.st.st_size || st.st_mtim.tv_sec != k.st.st_mtim.tv_sec ||
               st.st_mtim.tv_nsec != k.st.st_mtim.tv_nsec || st.st_ino != k.st.st_ino || st.st_mode != k.st.st_mode) {
      if (there) chmod(path.c_str(), k.st.st_mode & 07777);
      FILE* f = std::fopen(path.c_str(), "wb");
      if (!f) std::abort();
      std::fwrite(k.content.data(), 1, k.content.size(), f);
      std::fclose(f);
      if (lstat(path.c_str(), &k.st) != 0) std::abort();
    }
  }
  fuzz_root_note_times();
  fuzz_root_watch_tree();  // watches on what is there now
}

}  // namespace tessary::test
