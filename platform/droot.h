// Drive root stand-in: DOS paths resolved inside TESSARY_ROOT.
//
// "/" and "\" both separate components; a path that begins with one starts
// at the root, any other at the current directory, which is the root. Each
// component matches an existing entry exactly, or else the first entry in
// byte order that matches it case-insensitively; new names are created as
// given. ".." at the root stays at the root, and nothing resolves outside
// it. The disk the root stands in for has no links: the kernel's confined
// lookup refuses every symbolic link in a path as if the file did not
// exist, wherever it points, and searches do not report links.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace tessary {

// Opens the root once (TESSARY_ROOT, or the working directory); returns
// false with errno set when it cannot be opened.
bool droot_init();
// The root's descriptor, and its directory name for messages.
int droot_fd();
const char* droot_name();

// Drops a drive prefix "A:" to "Z:" (there is one drive).
const char* dos_drop_drive(const char* path);

// The path relative to the root after case matching, or false when a
// component (other than the last, when it may be created) does not exist.
// Dot-dot components are applied before the lookup.
bool dos_resolve(const char* path, std::string& out, bool last_may_be_new);

// fopen inside the root. Modes as the C library's ("r", "w", "a", "r+",
// with or without "b"). Text-mode reads turn CR LF into LF and end at a
// Ctrl-Z byte; writes are unchanged either way.
FILE* dos_fopen(const char* path, const char* mode);
// Opens a descriptor inside the root with the kernel's confined lookup.
int dos_open(const char* path, int flags, int mode);

// Points the drive root at another directory (tests); false when it cannot
// be opened, and the old root stays.
bool droot_set(const char* dir);

// A file's identity on the disk beneath the root, the same for every name
// (hard link) it has.
struct dos_file_id {
  uint64_t dev;
  uint64_t ino;
};
// The identity of what the path names; false when it names nothing.
bool dos_identity(const char* path, dos_file_id& id);

// fopen for a transfer: like dos_fopen, but only a regular file is opened
// (a directory, device or pipe fails with errno EISDIR or EINVAL and is
// never waited on), and never the file keep names, by whatever name it is
// reached (errno EACCES). A file opened for writing is emptied only after
// these checks.
FILE* dos_fopen_regular(const char* path, const char* mode, const dos_file_id* keep = nullptr);

// A file written for a transfer, kept undoable until it is complete, so
// that a transfer that fails (a full disk, a reset) leaves what was on the
// disk as it was. A new file (staged_new) is written under a hidden name
// beside the target ('.' then the target's name and a number) and renamed
// over the target at the end, with the target's permission bits (so is
// a file appended to that did not exist); an
// existing target must be a regular file that may be written, a link
// counts as none. Appending (staged_append) and writing from an offset
// (staged_at) go into the target itself, which an undo cuts back to the
// length it had (bytes a restart wrote over inside that length stay as
// written). dos_staged_open returns the stream (binary, or text
// writes, which are the same) and the record in *out; none with errno set,
// as dos_fopen_regular. Commit (after the stream is closed) and undo each
// release the record; commit gives 0 or -1 with errno (the target taken
// meanwhile by a file it may not replace, EEXIST; a link, EEXIST).
struct dos_staged;
enum : uint8_t { staged_new = 0, staged_append = 1, staged_at = 2 };
FILE* dos_staged_open(const char* path, uint8_t how, const dos_file_id* keep, dos_staged** out);
int dos_staged_commit(dos_staged* s);
void dos_staged_undo(dos_staged* s);

// Attribute bits of a directory entry, as DOS reports them.
enum : uint8_t {
  dos_attr_readonly = 0x01,
  dos_attr_hidden = 0x02,
  dos_attr_system = 0x04,
  dos_attr_volume = 0x08,
  dos_attr_dir = 0x10,
};

// One entry reported by the directory search. The name is the file
// system's own (long names as they are), at most 255 bytes.
struct dos_dirent {
  uint8_t attrib;
  uint16_t time;  // DOS packed: hour << 11 | minute << 5 | second / 2
  uint16_t date;  // DOS packed: (year - 1980) << 9 | month << 5 | day
  uint32_t size;  // bytes; larger files show as 0xFFFFFFFF
  char name[256];
  // The same entry as dos_info and dos_identity tell of it, from the one
  // status the search took: a listing needs no second lookup per entry.
  uint64_t full_size;
  std::time_t mtime;
  dos_file_id id;
};

// Directory search. The pattern's last component may hold '*' (any run of
// characters) and '?' (one character), matched without regard to case;
// "*.*" matches every name, and a pattern ending in ".*" also matches the
// names without a dot. Entries are given in the directory's own order.
// Directories are reported only when the mask has dos_attr_dir; entries
// that are neither files nor directories, and symbolic links that lead
// outside the root or nowhere, are not reported. dos_find_first returns
// the search state (close it with dos_find_close) and the first entry, or
// none when nothing matches.
struct dos_search;
dos_search* dos_find_first(const char* pattern, uint8_t mask, dos_dirent& out);
bool dos_find_next(dos_search* s, dos_dirent& out);
void dos_find_close(dos_search* s);

// Status of a path: false when it does not exist; is_dir tells whether it
// is a directory.
bool dos_stat(const char* path, bool& is_dir);
bool dos_exists(const char* path);
// The write-access test: true when the path names an existing regular
// file that may be written.
bool dos_writable(const char* path);
// File removal, directory creation and removal; 0 or -1 with errno.
// Only the last component is acted on, inside a parent directory that was
// reached with the confined lookup.
// dos_remove never removes the file keep names (errno EACCES), and a
// symbolic link is no entry to remove (ENOENT).
int dos_remove(const char* path, const dos_file_id* keep = nullptr);
int dos_mkdir(const char* path);
int dos_rmdir(const char* path);

// What a path names, through the confined lookup: the kind, the size in
// bytes and the time of the last change (seconds since the epoch, UTC).
struct dos_file_info {
  bool is_dir;
  bool is_regular;
  uint64_t size;
  std::time_t mtime;
};
// False when the path names nothing (a symbolic link names nothing).
bool dos_info(const char* path, dos_file_info& out);
// dos_resolve and dos_info in one lookup: false when the path cannot be
// resolved; else out holds it, and exists tells whether it names something
// (then info tells what).
bool dos_resolve_info(const char* path, std::string& out, bool last_may_be_new, bool& exists, dos_file_info& info);

// Renames from to to, each acted on as its last component inside a parent
// reached with the confined lookup; 0 or -1 with errno. A symbolic link is
// no entry to rename (ENOENT) nor one to replace (EEXIST, whether or not
// replace is given); the file keep names is neither renamed nor
// replaced (EACCES); an existing to is replaced only when replace is true
// (else EEXIST).
int dos_rename(const char* from, const char* to, bool replace, const dos_file_id* keep = nullptr);

// Disk free space of a drive (0 = current, 1 = A, 3 = C). Drives 0 and 3
// name the root; any other is invalid (sectors_per_cluster 0xFFFF and the
// other fields 0). The fields are wide enough for any disk.
struct dos_diskfree {
  uint32_t sectors_per_cluster;
  uint32_t free_clusters;
  uint32_t bytes_per_sector;
  uint32_t total_clusters;
};
dos_diskfree dos_disk_free(int drive);
// True when the disk that holds the open file has no room left.
bool dos_disk_full(FILE* f);

// A new temporary file inside the root, opened for reading and writing in
// binary, removed when it is closed (it has no name); none on failure.
FILE* dos_tmpfile();
// Switches a file to text reading from its start: flushes it, and returns
// a stream over the same file whose reads turn CR LF into LF and stop at a
// Ctrl-Z byte. The given stream is closed in every case; none on failure.
FILE* dos_text_reader(FILE* f);

// A time as DOS packs it, in local time; years before 1980 show as
// 1980-01-01 00:00, years after 2107 as 2107-12-31 23:59:58.
void dos_pack_time(std::time_t t, uint16_t& date, uint16_t& time);

}  // namespace tessary
