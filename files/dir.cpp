// Directory listings: the dir command, the keys and texts of entries, and
// the listing file of the FTP client's tests.
#include "files/dir.h"

#include <climits>
#include <cstring>

#include "core/alloc.h"
#include "files/dir_listing.h"
#include "platform/droot.h"

namespace tessary {
namespace {

constexpr char key_separator = '\x01';

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

// Writes the sort key of a name into out, when there is one, and returns
// the bytes the key takes, its NUL included.
std::size_t dir_write_key(const char* name, char* out) {
  const char* dot = std::strchr(name, '.');
  std::size_t base = dot ? static_cast<std::size_t>(dot - name) : std::strlen(name);
  const char* ext = dot ? dot + 1 : "";
  std::size_t ext_len = std::strlen(ext);
  std::size_t base_w = base < 8 ? 8 : base;
  std::size_t ext_w = ext_len < 3 ? 3 : ext_len;
  if (out) {
    char* w = out;
    for (std::size_t i = 0; i < base_w; ++i) *w++ = i < base ? upper(name[i]) : ' ';
    *w++ = key_separator;
    for (std::size_t i = 0; i < ext_w; ++i) *w++ = i < ext_len ? upper(ext[i]) : ' ';
    *w = '\0';
  }
  return base_w + 1 + ext_w + 1;
}

char* dir_make_key(const char* name) {
  auto* key = static_cast<char*>(malloc(dir_write_key(name, nullptr)));
  if (key) dir_write_key(name, key);
  return key;
}

void format_entry_name(char* out, const char* key, uint8_t attribute) {
  // Base and extension without their padding blanks, lowered.
  const char* sep = std::strchr(key, key_separator);
  const char* base_end = sep ? sep : key + std::strlen(key);
  while (base_end > key && base_end[-1] == ' ') --base_end;
  const char* ext = sep ? sep + 1 : base_end;
  const char* ext_end = ext + std::strlen(ext);
  while (ext_end > ext && ext_end[-1] == ' ') --ext_end;
  char* w = out;
  char* limit = out + dir_name_max - 3;
  auto put = [&](char c) {
    if (w < limit) *w++ = (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : lower(c);
  };
  for (const char* p = key; p < base_end; ++p) put(*p);
  if (ext_end > ext) {
    put('.');
    for (const char* p = ext; p < ext_end; ++p) put(*p);
  }
  if (attribute & dos_attr_dir) *w++ = '\\';
  *w = '\0';
}

void format_long_entry(char* out, const dir_entry& e) {
  char name[dir_name_max];
  format_entry_name(name, e.key, e.attribute);
  char size[32];
  if (e.attribute & dos_attr_dir) {
    std::snprintf(size, sizeof size, "%11s", "");
  } else {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(e.size));
    group_thousands(digits);
    std::snprintf(size, sizeof size, "%10s ", digits);
  }
  int n = std::snprintf(out, dir_name_max, "%-13s%s%2d:%02d %2d/%02d/%02d", name, size, e.time >> 11,
                        (e.time >> 5) & 0x3f, (e.date >> 5) & 0x0f, e.date & 0x1f, ((e.date >> 9) + 80) % 100);
  if (n < 0) out[0] = '\0';  // a name that does not fit is cut at the buffer's end
}

void group_thousands(char* digits) {
  std::size_t len = std::strlen(digits);
  if (len <= 3) return;
  char* copy = str_dup(digits);
  if (!copy) return;
  std::size_t first = (len - 1) % 3 + 1;
  char* w = digits;
  for (std::size_t i = 0; i < len; ++i) {
    if (i >= first && (i - first) % 3 == 0) *w++ = ',';
    *w++ = copy[i];
  }
  *w = '\0';
  free(copy);
}

void disk_summary_text(char* out, std::size_t size, int drive, int count) {
  dos_diskfree d = dos_disk_free(drive);
  unsigned long long free_bytes = 0, disk_size = 0;
  if (d.sectors_per_cluster != 0xFFFF) {
    unsigned long long cluster = static_cast<unsigned long long>(d.sectors_per_cluster) * d.bytes_per_sector;
    free_bytes = cluster * d.free_clusters;
    disk_size = cluster * d.total_clusters;
  }
  char free_text[32], size_text[32], count_text[16];
  std::snprintf(free_text, sizeof free_text, "%llu", free_bytes);
  std::snprintf(size_text, sizeof size_text, "%llu", disk_size);
  group_thousands(free_text);
  group_thousands(size_text);
  if (count == 0)
    std::snprintf(count_text, sizeof count_text, "No");
  else
    std::snprintf(count_text, sizeof count_text, "%d", count);
  std::snprintf(out, size, "%s file%s. %s bytes free. Disk size %s bytes.\r\n", count_text, count == 1 ? "" : "s",
                free_text, size_text);
}

void disk_summary(FILE* stream, int drive, int count) {
  std::fflush(stdout);
  char text[200];
  disk_summary_text(text, sizeof text, drive, count);
  std::fputs(text, stream);
}

namespace {

int write_listing(const char* pattern, int format, FILE* stream, bool sorted) {
  // The record and its entry on the stack: a listing short of memory
  // still comes, unsorted.
  dir_listing l;
  dos_dirent next;
  if (!dir_listing_start(&l, pattern, format, sorted, &next)) return -1;
  char piece[dir_piece_max];
  for (unsigned budget = UINT_MAX; dir_listing_next(&l, piece, budget);) std::fputs(piece, stream);
  dir_listing_end(&l);
  return 0;
}

}  // namespace

int list_directory_unsorted(const char* pattern, int format, FILE* stream) {
  return write_listing(pattern, format, stream, false);
}

int list_directory(const char* pattern, int format, FILE* stream) { return write_listing(pattern, format, stream, true); }

FILE* list_to_tempfile(const char* pattern, int format) {
  FILE* f = dos_tmpfile();
  if (!f) return nullptr;
  list_directory(pattern, format, f);
  return dos_text_reader(f);
}

int16_t dir_command(int argc, char** argv) {
  int format = 1;
  int next = 1;
  if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/') && argv[1][1] == 'w') {
    format = -1;
    next = 2;
  }
  const char* pattern = next < argc ? argv[next] : "*.*";
  list_directory(pattern, format, stdout);
  return 0;
}

}  // namespace tessary
