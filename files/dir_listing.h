// A directory listing made in steps: the cursor of LIST, NLST and the dir
// command. It reads the directory a bounded number of entries at a time
// and gives its text one piece at a time (an entry's text with its line
// end, then the closing lines), so that a caller that sends as room opens
// never holds the whole listing nor reads the whole directory at once.
//
// Sorted, the entries are all read first (in steps) and sorted by their key
// in O(n log n); when memory runs short the listing starts again unsorted,
// giving the entries as the directory search finds them. Formats as in
// files/dir.h; every line ends in CR LF.
#pragma once
#include <cstddef>

#include "files/dir.h"
#include "platform/droot.h"

namespace tessary {

struct dir_node;
struct dir_chunk;
struct dos_search;

// The longest piece dir_listing_next gives, its NUL included.
constexpr std::size_t dir_piece_max = dir_name_max + 200;

struct dir_listing {
  int format;
  const char* pattern;  // what is searched
  char* owned;          // the pattern when the listing made it (freed with it)
  dos_search* search;   // open while entries are still to be read
  dos_dirent* next;     // the search's entry not yet taken (in storage)
  bool have_next;
  bool sorted;          // entries are gathered and sorted before any is listed
  bool gathered;        // sorted: every entry has been read and sorted
  dir_node* head;       // sorted: the gathered entries
  dir_node* tail;
  dir_node* at;         // sorted: the next entry to list
  dir_chunk* chunks;    // sorted: the memory of the gathered entries
  std::size_t gathered_count;
  const char* prefix;   // names-only format: put before each name (or none)
  int count;            // entries listed
  bool toggle;          // long format: the line holds its first entry
  bool done;
};

// Starts a listing of the pattern in the caller's record (the pattern and
// next stay the caller's while it runs): a directory stands for all its
// entries, none for the root. False only without memory. A pattern that
// matches nothing or cannot be read lists as empty. End it with
// dir_listing_end.
bool dir_listing_start(dir_listing* l, const char* pattern, int format, bool sorted, dos_dirent* next);
void dir_listing_end(dir_listing* l);

// The same in a record of its own that keeps its own copy of the pattern
// and of the prefix, which the names-only format puts before each name
// (the FTP server's NLST of a path names each entry with that path); none
// without memory. Close it with dir_listing_close.
dir_listing* dir_listing_open(const char* pattern, int format, bool sorted, const char* prefix = nullptr);

// The next piece of text into out (at least dir_piece_max bytes): true
// with a piece; false when there is none now, because the listing is over
// (dir_listing_done) or because budget, the directory entries this call
// may still read, ran out. Each entry read takes one from budget.
bool dir_listing_next(dir_listing* l, char* out, unsigned& budget);

bool dir_listing_done(const dir_listing* l);
void dir_listing_close(dir_listing* l);

}  // namespace tessary
