// The directory listing made in steps.
#include "files/dir_listing.h"

#include <cstring>

#include "core/alloc.h"
#include "platform/droot.h"

namespace tessary {

// One node of the gathered entries, in the order of the search until they
// are sorted; it and its key live in a chunk.
struct dir_node {
  dir_node* next;
  dir_entry entry;
};

// The gathered entries are kept in chunks of the allocator's memory, filled
// in turn: a directory of thousands of entries costs a few dozen
// allocations, and its listing's end as many frees.
struct dir_chunk {
  dir_chunk* next;
  std::size_t used;
};

namespace {

constexpr std::size_t chunk_size = 16384;
constexpr uint8_t search_mask = dos_attr_hidden | dos_attr_system | dos_attr_dir;

constexpr std::size_t node_aligned(std::size_t n) { return (n + alignof(dir_node) - 1) / alignof(dir_node) * alignof(dir_node); }

void free_chunks(dir_chunk* c) {
  while (c) {
    dir_chunk* next = c->next;
    free(c);
    c = next;
  }
}

// size bytes, aligned for a node, from the newest chunk or a new one; none
// without memory.
void* chunk_take(dir_chunk*& chunks, std::size_t size) {
  size = node_aligned(size);
  dir_chunk* c = chunks;
  if (!c || c->used + size > chunk_size) {
    c = static_cast<dir_chunk*>(malloc(chunk_size));
    if (!c) return nullptr;
    c->next = chunks;
    c->used = node_aligned(sizeof(dir_chunk));
    chunks = c;
  }
  void* at = reinterpret_cast<char*>(c) + c->used;
  c->used += size;
  return at;
}

// A stable merge sort of a singly linked list by key.
dir_node* sort_nodes(dir_node* head, std::size_t count) {
  if (count < 2) return head;
  std::size_t half = count / 2;
  dir_node* mid = head;
  for (std::size_t i = 1; i < half; ++i) mid = mid->next;
  dir_node* second = mid->next;
  mid->next = nullptr;
  dir_node* a = sort_nodes(head, half);
  dir_node* b = sort_nodes(second, count - half);
  dir_node merged{};
  dir_node* tail = &merged;
  while (a && b) {
    // Ties keep the search's order: the first half's node goes first.
    dir_node*& from = std::strcmp(b->entry.key, a->entry.key) < 0 ? b : a;
    tail->next = from;
    tail = from;
    from = from->next;
  }
  tail->next = a ? a : b;
  return merged.next;
}

int pattern_drive(const char* pattern) {
  char c = pattern[0];
  if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && pattern[1] == ':') return c & 0x1f;
  return 0;
}

// The pattern to search: the root for none, a directory widened to all of
// its entries (a new string, set in owned). False without memory.
bool search_pattern(dir_listing* l, const char* pattern) {
  l->owned = nullptr;
  if (!pattern || !*pattern || std::strcmp(pattern, "\\") == 0) {
    l->pattern = "\\*.*";
    return true;
  }
  l->pattern = pattern;
  bool is_dir = false;
  if (dos_stat(pattern, is_dir) && is_dir && !std::strchr(pattern, '*')) {
    std::size_t size = std::strlen(pattern) + 10;
    l->owned = static_cast<char*>(malloc(size));
    if (!l->owned) return false;
    std::snprintf(l->owned, size, "%s%c%s", pattern, '\\', "*.*");
    l->pattern = l->owned;
  }
  return true;
}

// A record of its own with its copy of the pattern and its entry.
struct own_listing {
  dir_listing l;
  dos_dirent next;
  char* pattern;
  char* prefix;
};

}  // namespace

namespace {

void start_search(dir_listing* l) {
  dos_find_close(l->search);
  l->search = dos_find_first(l->pattern, search_mask, *l->next);
  l->have_next = l->search != nullptr;
}

// Takes the search's current entry and moves the search on.
dos_dirent take(dir_listing* l) {
  dos_dirent d = *l->next;
  l->have_next = dos_find_next(l->search, *l->next);
  return d;
}

// Reads entries into the sequence while budget lasts; true when all are
// read. Without memory the listing goes on unsorted from the start.
bool gather(dir_listing* l, unsigned& budget) {
  while (l->have_next) {
    if (budget == 0) return false;
    --budget;
    dos_dirent d = take(l);
    if (d.name[0] == '.') continue;
    auto* n = static_cast<dir_node*>(chunk_take(l->chunks, sizeof(dir_node)));
    auto* key = n ? static_cast<char*>(chunk_take(l->chunks, dir_write_key(d.name, nullptr))) : nullptr;
    if (!key) {
      free_chunks(l->chunks);
      l->chunks = nullptr;
      l->head = l->tail = nullptr;
      l->sorted = false;
      start_search(l);
      return true;
    }
    dir_write_key(d.name, key);
    *n = dir_node{nullptr, dir_entry{d.attrib, d.time, d.date, d.size, key}};
    if (l->tail)
      l->tail->next = n;
    else
      l->head = n;
    l->tail = n;
    ++l->gathered_count;
  }
  dos_find_close(l->search);
  l->search = nullptr;
  l->head = sort_nodes(l->head, l->gathered_count);
  l->at = l->head;
  l->gathered = true;
  return true;
}

// One entry's text with what ends it in its format.
void entry_piece(dir_listing* l, const dir_entry& e, char* out) {
  ++l->count;
  char text[dir_name_max];
  if (l->format == 0) {
    format_entry_name(text, e.key, e.attribute);
    std::snprintf(out, dir_piece_max, "%s%s\r\n", l->prefix ? l->prefix : "", text);
  } else if (l->format < 0) {
    format_entry_name(text, e.key, e.attribute);
    std::snprintf(out, dir_piece_max, "%-15s%s", text, l->count % 5 == 0 ? "\r\n" : "");
  } else {
    l->toggle = !l->toggle;
    format_long_entry(text, e);
    std::snprintf(out, dir_piece_max, "%s%s", text, l->toggle ? "   " : "\r\n");
  }
}

// What closes the listing: the end of a short line, and in the long
// format the summary.
void closing_piece(dir_listing* l, char* out) {
  out[0] = '\0';
  if (l->format < 0) {
    if (l->count % 5 != 0) std::snprintf(out, dir_piece_max, "\r\n");
  } else if (l->format > 0) {
    std::size_t n = 0;
    if (l->toggle) n = static_cast<std::size_t>(std::snprintf(out, dir_piece_max, "\r\n"));
    disk_summary_text(out + n, dir_piece_max - n, pattern_drive(l->pattern), l->count);
  }
}

}  // namespace

bool dir_listing_start(dir_listing* l, const char* pattern, int format, bool sorted, dos_dirent* next) {
  *l = dir_listing{};
  l->format = format;
  l->sorted = sorted;
  l->next = next;
  if (!search_pattern(l, pattern)) return false;
  start_search(l);
  return true;
}

void dir_listing_end(dir_listing* l) {
  dos_find_close(l->search);
  l->search = nullptr;
  free_chunks(l->chunks);
  l->chunks = nullptr;
  l->head = l->tail = l->at = nullptr;
  free(l->owned);
  l->owned = nullptr;
}

dir_listing* dir_listing_open(const char* pattern, int format, bool sorted, const char* prefix) {
  auto* o = static_cast<own_listing*>(calloc(1, sizeof(own_listing)));
  if (!o) return nullptr;
  o->pattern = pattern ? str_dup(pattern) : nullptr;
  o->prefix = prefix && *prefix ? str_dup(prefix) : nullptr;
  if ((pattern && !o->pattern) || (prefix && *prefix && !o->prefix) ||
      !dir_listing_start(&o->l, o->pattern, format, sorted, &o->next)) {
    free(o->pattern);
    free(o->prefix);
    free(o);
    return nullptr;
  }
  o->l.prefix = o->prefix;
  return &o->l;
}

bool dir_listing_next(dir_listing* l, char* out, unsigned& budget) {
  while (!l->done) {
    if (l->sorted && !l->gathered) {
      if (!gather(l, budget)) return false;
      continue;
    }
    if (l->sorted) {
      if (dir_node* n = l->at) {
        l->at = n->next;
        entry_piece(l, n->entry, out);
        return true;
      }
    } else if (l->have_next) {
      if (budget == 0) return false;
      --budget;
      dos_dirent d = take(l);
      if (d.name[0] == '.') continue;
      // The entry is keyed in place: no memory but the stack.
      char key[dir_key_room];
      dir_write_key(d.name, key);
      entry_piece(l, dir_entry{d.attrib, d.time, d.date, d.size, key}, out);
      return true;
    }
    l->done = true;
    closing_piece(l, out);
    if (out[0]) return true;
  }
  return false;
}

bool dir_listing_done(const dir_listing* l) { return l->done; }

void dir_listing_close(dir_listing* l) {
  if (!l) return;
  dir_listing_end(l);
  // The record is the first member of its own_listing.
  auto* o = reinterpret_cast<own_listing*>(l);
  free(o->pattern);
  free(o->prefix);
  free(o);
}

}  // namespace tessary
