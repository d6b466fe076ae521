// Reading the server's reply lines.
#include "ftp/ftp_client_reply.h"

#include <cstring>

namespace tessary {
namespace {

// Turns one reply line into numbers, keeping no state between calls. Each parser first has
// ftpc_reply_code confirm the one code it accepts, then reads its figures through read_number.
// Outputs are written only after the last check, so a false return leaves the caller's values
// untouched.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of at most `digits` digits and no larger than `max` at
// *p; moves p past it.
bool read_number(const char*& p, uint32_t max, int digits, uint32_t* out) {
  if (!is_digit(*p)) return false;
  uint64_t n = 0;
  int count = 0;
  while (is_digit(*p)) {
    // Leading zeros count too: with a limit of 3, "0255" is refused.
    if (++count > digits) return false;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after every digit, so the 64-bit n cannot wrap.
    if (n > max) return false;
    ++p;
  }
  *out = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

uint16_t ftpc_reply_code(const char* line) {
  // Stops at the first non-digit, so a short line is not read past its NUL.
  if (!line || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return 0;
  if (line[0] < '1' || line[0] > '5') return 0;
  return static_cast<uint16_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
}

bool ftpc_parse_pasv(const char* line, ipaddr* address, uint16_t* port) {
  if (ftpc_reply_code(line) != 227) return false;
  const char* p = line + 3;
  while (*p && !is_digit(*p)) ++p;
  uint32_t n[6];
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (*p != ',') return false;
      ++p;
    }
    if (!read_number(p, 255, 3, &n[i])) return false;
  }
  // High byte first: "4,1" gives 4 * 256 + 1 = 1025.
  uint32_t p16 = n[4] << 8 | n[5];
  if (p16 == 0) return false;
  *address = n[0] << 24 | n[1] << 16 | n[2] << 8 | n[3];
  *port = static_cast<uint16_t>(p16);
  return true;
}

bool ftpc_parse_epsv(const char* line, uint16_t* port) {
  if (ftpc_reply_code(line) != 229) return false;
  const char* p = std::strchr(line + 3, '(');
  if (!p) return false;
  char d = p[1];
  if (d < 33 || d > 126 || is_digit(d)) return false;
  // d is not NUL here, so a line ending at p[2] fails before p[3] is read.
  if (p[2] != d || p[3] != d) return false;
  p += 4;
  uint32_t n = 0;
  if (!read_number(p, 65535, 5, &n) || n == 0) return false;
  if (p[0] != d || p[1] != ')') return false;
  *port = static_cast<uint16_t>(n);
  return true;
}

bool ftpc_parse_size(const char* line, uint32_t* size) {
  if (ftpc_reply_code(line) != 213 || line[3] != ' ') return false;
  const char* p = line + 4;
  uint32_t n = 0;
  if (!read_number(p, 0xffffffffu, 10, &n)) return false;
  if (*p != '\0' && *p != ' ') return false;
  *size = n;
  return true;
}

bool ftpc_parse_bytes_note(const char* line, uint32_t* size) {
  if (ftpc_reply_code(line) != 150) return false;
  // A file name may hold parentheses: in "150 a(1).txt (2048 bytes)" the "(1)" fails the suffix
  // test and the search goes on to 2048.
  for (const char* p = std::strchr(line, '('); p; p = std::strchr(p + 1, '(')) {
    const char* q = p + 1;
    uint32_t n = 0;
    if (!read_number(q, 0xffffffffu, 10, &n)) continue;
    if (std::strncmp(q, " bytes)", 7) != 0) continue;
    *size = n;
    return true;
  }
  return false;
}

}  // namespace tessary
