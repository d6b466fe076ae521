// Addresses, sockets, the host table with its one-name cache, and the small
// text helpers.
#include "core/addr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/core_state.h"
#include "platform/droot.h"

namespace tessary {
namespace {

host_cache& cache = core_layer.hosts;

constexpr int host_line_size = 256;  // at most 255 characters of a line at once

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool addr_quad(const char* text, ipaddr* address, const char** end) {
  ipaddr result = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return false;
    unsigned value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 3) return false;
      value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (digits == 0 || value > 255) return false;
    result = result << 8 | value;
  }
  *address = result;
  *end = p;
  return true;
}

ipaddr addr_parse(const char* text) {
  ipaddr a = 0;
  const char* end = nullptr;
  if (!addr_quad(text, &a, &end)) return 0;
  return *end == '\0' || *end == ']' || is_blank(*end) ? a : 0;
}

bool addr_bracketed(const char* text, ipaddr* address) {
  const char* end = nullptr;
  if (text[0] != '[' || !addr_quad(text + 1, address, &end)) return false;
  return end[0] == '\0' || (end[0] == ']' && end[1] == '\0');
}

const char* addr_format(ipaddr a) {
  static char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (a >> 24) & 0xffu, (a >> 16) & 0xffu, (a >> 8) & 0xffu,
                a & 0xffu);
  return buf;
}

const char* socket_format(const socket& s) {
  static char buf[24];
  std::snprintf(buf, sizeof buf, "%s:%u", addr_format(s.address), unsigned{s.port});
  return buf;
}

ipaddr host_lookup(const char* name) {
  if (!name) return 0;
  if (name[0] == '[') {
    ipaddr a = 0;
    return addr_bracketed(name, &a) ? a : 0;
  }
  if (cache.name && std::strcmp(name, cache.name) == 0) return cache.addr;
  FILE* f = dos_fopen(hosts_file, "r");
  if (!f) return 0;
  std::size_t len = std::strlen(name);
  char line[host_line_size];
  while (std::fgets(line, sizeof line, f)) {
    strip_eol(line);
    if (line[0] == '#' || line[0] < '0' || line[0] > '9') continue;
    char* p = line;
    for (;;) {
      while (is_blank(*p)) ++p;
      if (!*p) break;
      char* field = p;
      while (*p && !is_blank(*p)) ++p;
      auto flen = static_cast<std::size_t>(p - field);
      if (flen == len && strncase_cmp(field, name, static_cast<unsigned>(len)) == 0) {
        std::fclose(f);
        free(cache.name);
        cache.name = str_dup(name);
        cache.addr = addr_parse(line);
        return cache.addr;
      }
    }
  }
  std::fclose(f);
  return 0;
}

void host_cache_clear() {
  free(cache.name);
  cache.name = nullptr;
  cache.addr = 0;
}

uint16_t hex_parse16(const char* text) {
  uint16_t v = 0;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    int d;
    // Skipping x admits a 0x prefix, whose 0 adds nothing.
    if (c == 'x') continue;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    // Longer input keeps its low 16 bits: "12345" gives 0x2345.
    v = static_cast<uint16_t>(v * 16 + d);
  }
  return v;
}

uint32_t hex_parse32(const char* text) {
  uint32_t v = 0;
  for (const char* p = text; *p; ++p) {
    char c = static_cast<char>(*p & 0x7f);
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

void strip_eol(char* text) {
  if (!text) return;
  if (char* cr = std::strchr(text, '\r')) *cr = '\0';
  if (char* lf = std::strchr(text, '\n')) *lf = '\0';
}

// Returns 1, -1 or 0 by the first difference within n characters, letters folded to lower case.
int strncase_cmp(const char* a, const char* b, unsigned n) {
  for (; n > 0 && *a && *b; --n, ++a, ++b) {
    auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x == y) continue;
    unsigned char lx = (x >= 'A' && x <= 'Z') ? static_cast<unsigned char>(x + 32) : x;
    unsigned char ly = (y >= 'A' && y <= 'Z') ? static_cast<unsigned char>(y + 32) : y;
    if (lx == ly) continue;
    return lx > ly ? 1 : -1;
  }
  return 0;
}

}  // namespace tessary
