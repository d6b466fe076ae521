// The users-file reader.
#include "ftp/ftpusers.h"

#include <cstring>

#include "core/wipe.h"

namespace tessary {
namespace {

// Reads one line of at most ftpusers_line_max characters, its line end
// included. False at the end of the file, and for a last line without a
// line end. The rest of a longer line is read and dropped, and so is the
// field that the cut went through: a permission number cut short must not
// read as another number, nor a path cut short as a shorter path.
bool read_line(FILE* file, char* buf) {
  std::size_t len = 0;
  int c = EOF;
  while (len < ftpusers_line_max && (c = std::getc(file)) != EOF) {
    buf[len++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[len] = '\0';  // a NUL byte inside ends the line's text early
  if (len > 0 && buf[len - 1] == '\n') return true;
  if (c == EOF) return false;
  c = std::getc(file);
  bool cut_between_fields = c == '\n' || c == ' ' || buf[len - 1] == ' ';
  while (c != EOF && c != '\n') c = std::getc(file);
  if (!cut_between_fields) {
    char* last_space = std::strrchr(buf, ' ');
    if (last_space)
      last_space[0] = '\0';
    else
      buf[0] = '\0';
  }
  return c == '\n';
}

// Takes the pairs that follow the password.
void take_pairs(const char* p, ftpusers_grant& grant) {
  while (grant.pairs < ftpusers_pairs) {
    const char* space = std::strchr(p, ' ');
    if (!space) return;  // a pair counts only when a space follows its path
    std::size_t len = static_cast<std::size_t>(space - p);
    char* dest = grant.path[grant.pairs];
    std::memcpy(dest, p, len);
    dest[len] = '\0';
    p = space + 1;
    unsigned value = 0;
    while (*p >= '0' && *p <= '9') value = (value * 10 + static_cast<unsigned>(*p++ - '0')) & 0xffff;
    grant.perms[grant.pairs] = static_cast<uint8_t>(value & 0xff);
    ++grant.pairs;
    if (*p != ' ') return;  // the next pair comes only after a space
    ++p;
  }
}

}  // namespace

bool ftpusers_check(FILE* file, const char* user, const char* password, ftpusers_grant& grant) {
  grant.anonymous = false;
  grant.pairs = 0;
  if (!file || !user || !password) return false;
  char line[ftpusers_line_max + 1];
  bool accepted = false;
  while (read_line(file, line)) {
    if (line[0] == '#') continue;
    char* space = std::strchr(line, ' ');
    if (!space) continue;
    *space = '\0';
    if (std::strcmp(line, user) != 0) continue;
    // The user's line: later lines are not looked at.
    char* pass = space + 1;
    char* pass_end = std::strchr(pass, ' ');
    if (!pass_end) break;
    *pass_end = '\0';
    if (std::strcmp(pass, "*") == 0) {
      grant.anonymous = true;
    } else if (std::strcmp(pass, password) != 0) {
      break;
    }
    take_pairs(pass_end + 1, grant);
    accepted = true;
    break;
  }
  secure_wipe(line, sizeof line);  // it held a password
  return accepted;
}

}  // namespace tessary
