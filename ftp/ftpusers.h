// The FTP users file "/ftpusers": one user to a line,
//   name password path1 perm1 path2 perm2 ...
// fields separated by single spaces, "#" beginning a comment line, the
// password "*" accepting any password, at most 8 path and permission pairs.
// A line is read as at most 79 characters, its line end included; what a
// longer line holds beyond that is skipped, never taken as a line of its
// own. The last line counts only when it ends with a line end.
#pragma once
#include <cstdint>
#include <cstdio>

namespace tessary {

constexpr const char* ftpusers_file = "/ftpusers";
constexpr int ftpusers_line_max = 79;
constexpr int ftpusers_pairs = 8;

// Permission bits.
enum : uint8_t { perm_read = 1, perm_create = 2, perm_write = 4 };

// What the user's line grants.
struct ftpusers_grant {
  bool anonymous;  // the line's password is "*"
  int pairs;       // pairs taken, 0 to 8
  char path[ftpusers_pairs][ftpusers_line_max + 1];
  uint8_t perms[ftpusers_pairs];
};

// Finds the first line for the user and checks the password against it.
// True when the log-in is accepted; grant then holds the line's pairs.
// Lines after the user's line are not looked at.
bool ftpusers_check(FILE* file, const char* user, const char* password, ftpusers_grant& grant);

}  // namespace tessary
