// The FTP server's commands: one row each, carrying its handler. The
// interpreter (ftpd_command) runs a line through the rows, HELP names
// every row's word, and FEAT lists the features the rows give. A new
// command is one row in ftp/ftpd.cpp and its handler.
#pragma once
#include <cstdint>
#include <span>

namespace tessary {

struct ftp;

// Runs one command: arg is the rest of the line (lower case, leading
// blanks passed over), never null.
using ftpd_handler = void (*)(ftp* f, const char* arg);

// What a command leaves standing of the one before it; every other
// command forgets both.
enum : uint8_t {
  keeps_nothing = 0,
  keeps_rest = 1,    // an accepted REST, for the RETR or STOR that follows
  keeps_rename = 2,  // an accepted RNFR, for the RNTO that follows
};

struct ftpd_command_row {
  const char* name;  // lower case; "mkd " with its space counts only with an argument
  bool needs_login;
  bool whole_word;   // the line must hold the name alone or followed by a space
  uint8_t keeps;     // keeps_rest, keeps_rename
  ftpd_handler handler;
  const char* feature;  // the line this command adds to FEAT, or none
};

// The rows, in the order a line is tried against them.
std::span<const ftpd_command_row> ftpd_command_rows();

}  // namespace tessary
