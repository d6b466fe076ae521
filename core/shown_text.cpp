// Text from the network made safe for the screen.
#include "core/shown_text.h"

#include <cstdio>
#include <cstring>

namespace tessary {

namespace {

// How many bytes of a well-formed UTF-8 sequence of U+00A0 or above begin
// at p (of left bytes); 0 when none does.
std::size_t utf8_text_length(const unsigned char* p, std::size_t left) {
  unsigned char c = p[0];
  std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || n > left) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((p[i] & 0xc0) != 0x80) return 0;
  if (c == 0xc2 && p[1] < 0xa0) return 0;             // U+0080 to U+009F: C1 controls
  if (c == 0xe0 && p[1] < 0xa0) return 0;             // overlong
  if (c == 0xed && p[1] >= 0xa0) return 0;            // surrogates
  if (c == 0xf0 && p[1] < 0x90) return 0;             // overlong
  if (c == 0xf4 && p[1] >= 0x90) return 0;            // past U+10FFFF
  return n;
}

bool is_control(unsigned char c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::size_t shown_text(char* out, std::size_t size, const char* text, std::size_t len) {
  std::size_t w = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < len;) {
    std::size_t seq = p[i] >= 0xc2 ? utf8_text_length(p + i, len - i) : 0;
    if (seq) {
      if (w + seq + 1 > size) break;
      std::memcpy(out + w, p + i, seq);
      w += seq;
      i += seq;
      continue;
    }
    // A C1 control in its UTF-8 form is shown as its two bytes.
    std::size_t escaped = p[i] == 0xc2 && i + 1 < len && p[i + 1] >= 0x80 && p[i + 1] <= 0x9f ? 2
                          : is_control(p[i])                                                 ? 1
                                                                                             : 0;
    if (escaped == 0) {
      if (w + 2 > size) break;
      out[w++] = static_cast<char>(p[i++]);
      continue;
    }
    if (w + 4 * escaped + 1 > size) break;
    for (std::size_t k = 0; k < escaped; ++k, ++i) {
      std::snprintf(out + w, 5, "\\x%02x", p[i]);
      w += 4;
    }
  }
  if (size) out[w] = '\0';
  return w;
}

std::size_t shown_text(char* out, std::size_t size, const char* text) {
  return shown_text(out, size, text ? text : "", text ? std::strlen(text) : 0);
}

void shown_write(const char* text, std::size_t len, const char* keep) {
  // In runs between the kept bytes, a piece at a time.
  char piece[shown_size(64)];
  std::size_t at = 0;
  while (at < len) {
    if (text[at] != '\0' && std::strchr(keep, text[at])) {
      std::fputc(text[at++], stdout);
      continue;
    }
    std::size_t run = 0;
    while (at + run < len && run < 64 && !(text[at + run] != '\0' && std::strchr(keep, text[at + run]))) ++run;
    // A UTF-8 sequence cut by the piece's end goes whole into the next.
    std::size_t whole = run;
    if (at + run < len && run == 64)
      for (std::size_t back = 1; back < 4 && back <= run; ++back)
        if ((static_cast<unsigned char>(text[at + run - back]) & 0xc0) == 0xc0) {
          whole = run - back;
          break;
        }
    if (whole == 0) whole = run;
    shown_text(piece, sizeof piece, text + at, whole);
    std::fputs(piece, stdout);
    at += whole;
  }
}

}  // namespace tessary
