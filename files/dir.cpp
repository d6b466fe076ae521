// Directory listings: the dir command, the sorted listing and its unsorted
// fallback, and the listing file of the FTP server.
#include "files/dir.h"

#include <cstring>

#include "core/alloc.h"
#include "platform/droot.h"

namespace tessary {
namespace {

constexpr uint8_t search_mask = dos_attr_hidden | dos_attr_system | dos_attr_dir;
constexpr char key_separator = '\x01';

// One node of the listing's sequence.
struct dir_node {
  dir_node* prev;
  dir_node* next;
  dir_entry* entry;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Writes the sort key of a name into out, when there is one, and returns
// the bytes the key takes, its NUL included.
std::size_t write_key(const char* name, char* out) {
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

// Room for the key of any name a directory search gives: the padding adds
// at most 8 + 3 bytes to the name, the separator and the NUL one each.
constexpr std::size_t key_room = sizeof(dos_dirent::name) + 16;

// The pattern to search: the root for none, a directory widened to all of
// its entries. widened is set when a new string was made (the caller frees
// it). False when there was no memory for it.
bool choose_pattern(const char* pattern, const char*& use, char*& widened) {
  widened = nullptr;
  if (!pattern || !*pattern || std::strcmp(pattern, "\\") == 0) {
    use = "\\*.*";
    return true;
  }
  use = pattern;
  bool is_dir = false;
  if (dos_stat(pattern, is_dir) && is_dir && !std::strchr(pattern, '*')) {
    std::size_t size = std::strlen(pattern) + 10;
    widened = static_cast<char*>(malloc(size));
    if (!widened) return false;
    std::snprintf(widened, size, "%s%c%s", pattern, '\\', "*.*");
    use = widened;
  }
  return true;
}

int pattern_drive(const char* pattern) {
  char c = pattern[0];
  if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && pattern[1] == ':') return c & 0x1f;
  return 0;
}

// Writes the lines of one format as entries come; the counters carry over
// from one entry to the next.
struct line_writer {
  int format;
  FILE* stream;
  const char* prefix;
  int count = 0;
  bool toggle = false;

  void entry(const dir_entry& e) {
    ++count;
    char text[dir_name_max];
    if (format == 0) {
      format_entry_name(text, e.key, e.attribute);
      std::fprintf(stream, "%s%s\r\n", prefix ? prefix : "", text);
    } else if (format < 0) {
      format_entry_name(text, e.key, e.attribute);
      std::fprintf(stream, "%-15s%s", text, count % 5 == 0 ? "\r\n" : "");
    } else {
      toggle = !toggle;
      format_long_entry(text, e);
      std::fprintf(stream, "%s%s", text, toggle ? "   " : "\r\n");
    }
  }
  void finish(const char* pattern) {
    if (format < 0) {
      if (count % 5 != 0) std::fprintf(stream, "\r\n");
    } else if (format > 0) {
      if (toggle) std::fprintf(stream, "\r\n");
      disk_summary(stream, pattern_drive(pattern), count);
    }
  }
};

dir_entry* new_entry(const dos_dirent& d) {
  char* key = dir_make_key(d.name);
  if (!key) return nullptr;
  auto* e = static_cast<dir_entry*>(malloc(sizeof(dir_entry)));
  if (!e) {
    free(key);
    return nullptr;
  }
  e->attribute = d.attrib;
  e->time = d.time;
  e->date = d.date;
  e->size = d.size;
  e->key = key;
  return e;
}

void free_sequence(dir_node* head) {
  while (head) {
    dir_node* next = head->next;
    free(head->entry->key);
    free(head->entry);
    free(head);
    head = next;
  }
}

// Stable insertion sort by key: a node moves forward only past nodes whose
// key is strictly greater. Only the entry references move.
void sort_sequence(dir_node* head) {
  if (!head) return;
  for (dir_node* n = head->next; n; n = n->next) {
    dir_entry* e = n->entry;
    dir_node* p = n;
    while (p->prev && std::strcmp(p->prev->entry->key, e->key) > 0) {
      p->entry = p->prev->entry;
      p = p->prev;
    }
    p->entry = e;
  }
}

}  // namespace

char* dir_make_key(const char* name) {
  auto* key = static_cast<char*>(malloc(write_key(name, nullptr)));
  if (key) write_key(name, key);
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

void disk_summary(FILE* stream, int drive, int count) {
  std::fflush(stdout);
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
  std::fprintf(stream, "%s file%s. %s bytes free. Disk size %s bytes.\r\n", count_text, count == 1 ? "" : "s",
               free_text, size_text);
}

int list_directory_unsorted(const char* pattern, int format, FILE* stream, const char* name_prefix) {
  const char* use;
  char* widened;
  if (!choose_pattern(pattern, use, widened)) return -1;
  line_writer out{format, stream, name_prefix};
  dos_dirent d;
  dos_search* s = dos_find_first(use, search_mask, d);
  for (bool more = s != nullptr; more; more = dos_find_next(s, d)) {
    if (d.name[0] == '.') continue;
    // The entry is keyed in place: no memory but the stack.
    char key[key_room];
    write_key(d.name, key);
    dir_entry e{d.attrib, d.time, d.date, d.size, key};
    out.entry(e);
  }
  dos_find_close(s);
  out.finish(use);
  free(widened);
  return 0;
}

int list_directory(const char* pattern, int format, FILE* stream, const char* name_prefix) {
  const char* use;
  char* widened;
  if (!choose_pattern(pattern, use, widened)) return -1;
  dir_node* head = nullptr;
  dir_node* tail = nullptr;
  bool short_of_memory = false;
  dos_dirent d;
  dos_search* s = dos_find_first(use, search_mask, d);
  for (bool more = s != nullptr; more; more = dos_find_next(s, d)) {
    if (d.name[0] == '.') continue;
    dir_entry* e = new_entry(d);
    auto* n = e ? static_cast<dir_node*>(malloc(sizeof(dir_node))) : nullptr;
    if (!n) {
      if (e) {
        free(e->key);
        free(e);
      }
      short_of_memory = true;
      break;
    }
    n->entry = e;
    n->prev = tail;
    n->next = nullptr;
    if (tail)
      tail->next = n;
    else
      head = n;
    tail = n;
  }
  dos_find_close(s);
  if (short_of_memory) {
    free_sequence(head);
    int r = list_directory_unsorted(use, format, stream, name_prefix);
    free(widened);
    return r;
  }
  sort_sequence(head);
  line_writer out{format, stream, name_prefix};
  for (dir_node* n = head; n; n = n->next) out.entry(*n->entry);
  free_sequence(head);
  out.finish(use);
  free(widened);
  return 0;
}

FILE* list_to_tempfile(const char* pattern, int format, const char* name_prefix) {
  FILE* f = dos_tmpfile();
  if (!f) return nullptr;
  list_directory(pattern, format, f, name_prefix);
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
