// Directory listings: the dir command and the listings of LIST and NLST.
//
// Formats: above 0 long (two entries to a line with size, time and date,
// closed by the summary line), 0 names only, below 0 wide (five names to a
// line). Entries are sorted by their key; when memory runs short the same
// lines come unsorted, in the order of the directory search.
//
// The sort key of a name is its base (the characters before the first '.')
// in upper case padded with blanks to at least 8 characters, a 0x01 byte,
// and the extension (the characters after that '.') padded to at least 3:
// for 8.3 names this orders exactly as the DOS key 'A       TXT' does, and a
// longer base still sorts after every shorter one it begins with (0x01 is
// below the blank). Shown names come from the key, lowered; the name and
// the listing columns grow with names longer than 8.3. Control bytes in a
// name are shown as '?'.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tessary {

// One entry of a listing with its sort key.
struct dir_entry {
  uint8_t attribute;  // 0x10: directory
  uint16_t time;      // DOS packed
  uint16_t date;      // DOS packed
  uint32_t size;      // bytes
  char* key;          // owned: the sort key, upper case
};

// Room for a shown name (long names as they are) or a long entry's text.
constexpr int dir_name_max = 600;

int16_t dir_command(int argc, char** argv);
// The main table's name for the dir command.
inline int16_t cmd_dir(int argc, char** argv) { return dir_command(argc, argv); }

int list_directory(const char* pattern, int format, FILE* stream);
int list_directory_unsorted(const char* pattern, int format, FILE* stream);
FILE* list_to_tempfile(const char* pattern, int format);

// The steps shared by the listings.
// The sort key of a name, as a new string from the allocator (none without
// memory).
char* dir_make_key(const char* name);
// Writes the key of a name into out (when not none; dir_key_room bytes
// hold any name's) and returns the bytes it takes, its NUL included.
std::size_t dir_write_key(const char* name, char* out);
// Room for the key of any name a directory search gives: the padding adds
// at most 8 + 3 bytes to the name, the separator and the NUL one each.
constexpr std::size_t dir_key_room = 256 + 16;
void format_entry_name(char* out, const char* key, uint8_t attribute);
void format_long_entry(char* out, const dir_entry& entry);
void group_thousands(char* digits);
void disk_summary(FILE* stream, int drive, int count);
// The summary line into out, with its CR LF.
void disk_summary_text(char* out, std::size_t size, int drive, int count);

}  // namespace tessary
