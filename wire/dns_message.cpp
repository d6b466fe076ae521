// Name service messages: building a query, checking and reading a reply.
#include "wire/dns_message.h"

#include <cstring>

#include "core/pktbuf.h"

namespace tessary {

namespace {

constexpr uint16_t flag_qr = 0x8000;
constexpr uint16_t opcode_mask = 0x7800;
constexpr uint16_t flag_tc = 0x0200;
constexpr uint16_t flag_rd = 0x0100;
constexpr uint16_t rcode_mask = 0x000F;
constexpr uint8_t rcode_nxdomain = 3;

constexpr uint16_t rr_fixed = 10;  // type, class, ttl, rdlength

bool printable_label_byte(uint8_t c) { return c > 0x20 && c < 0x7F && c != '.'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Text length of the name without a trailing dot.
std::size_t text_length(const char* s) {
  std::size_t n = std::strlen(s);
  if (n > 0 && s[n - 1] == '.') --n;
  return n;
}

// Reads the name at *at into text (dns_name_text bytes) and moves *at past
// it (past its first pointer when it is compressed). False when a label
// runs past the message, a label is longer than 63 or has a byte not
// printable, the name grows past 255, or the pointers go on too long.
bool read_name(const uint8_t* msg, uint16_t len, uint16_t* at, char* text) {
  uint32_t pos = *at;
  uint32_t after = 0;  // where the caller goes on: set at the first pointer
  unsigned jumps = 0, wire = 0, out = 0;
  for (;;) {
    if (pos >= len) return false;
    uint8_t b = msg[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= len || ++jumps > dns_max_jumps) return false;
      if (after == 0) after = pos + 2;
      pos = (uint32_t{b & 0x3Fu} << 8) | msg[pos + 1];
      continue;
    }
    if ((b & 0xC0) != 0) return false;  // the reserved label kinds
    wire += 1u + b;
    // A label leaves room for the root byte: the name's 255 include it.
    if (wire > (b == 0 ? dns_max_name : dns_max_name - 1)) return false;
    if (b == 0) {
      text[out] = '\0';
      *at = static_cast<uint16_t>(after ? after : pos + 1);
      return true;
    }
    if (pos + 1 + b > len) return false;
    if (out != 0) text[out++] = '.';
    for (unsigned i = 0; i < b; ++i) {
      uint8_t c = msg[pos + 1 + i];
      if (!printable_label_byte(c)) return false;
      text[out++] = static_cast<char>(c);
    }
    pos += 1u + b;
  }
}

// Skips the name at *at; false as read_name.
bool skip_name(const uint8_t* msg, uint16_t len, uint16_t* at) {
  char scratch[dns_name_text];
  return read_name(msg, len, at, scratch);
}

struct rr_view {
  uint16_t type;
  uint16_t rclass;
  uint32_t ttl;
  uint16_t rdlength;
  uint16_t rdata;  // offset of the data
};

// Reads one resource record's owner and fixed part at *at; false when it
// runs past the message.
bool read_rr(const uint8_t* msg, uint16_t len, uint16_t* at, char* owner, rr_view& rr) {
  if (!read_name(msg, len, at, owner)) return false;
  if (uint32_t{*at} + rr_fixed > len) return false;
  const uint8_t* p = msg + *at;
  rr.type = get_be16(p);
  rr.rclass = get_be16(p + 2);
  rr.ttl = get_be32(p + 4);
  rr.rdlength = get_be16(p + 8);
  rr.rdata = static_cast<uint16_t>(*at + rr_fixed);
  if (uint32_t{rr.rdata} + rr.rdlength > len) return false;
  *at = static_cast<uint16_t>(rr.rdata + rr.rdlength);
  return true;
}

uint32_t clamp_ttl(uint32_t ttl) {
  // A TTL with its top bit set counts as 0.
  if (ttl & 0x80000000u) return 0;
  return ttl > dns_max_ttl ? dns_max_ttl : ttl;
}

}  // namespace

bool dns_name_equal(const char* a, const char* b) {
  std::size_t na = text_length(a), nb = text_length(b);
  if (na != nb) return false;
  for (std::size_t i = 0; i < na; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool dns_name_valid(const char* name) {
  if (!name) return false;
  std::size_t n = text_length(name);
  if (n == 0 || n > dns_name_text - 1) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<uint8_t>(name[i]);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!printable_label_byte(c) || ++label > dns_max_label) return false;
  }
  return label != 0;
}

uint16_t dns_query_build(uint8_t* out, uint16_t room, uint16_t id, const char* name) {
  if (!dns_name_valid(name)) return 0;
  std::size_t n = text_length(name);
  // Header, the name's labels (one length byte per label, counted by the
  // dots plus one), its root byte, type and class.
  std::size_t need = dns_header_size + n + 2 + 4;
  if (need > room) return 0;
  std::memset(out, 0, dns_header_size);
  store_be16(out, id);
  store_be16(out + 2, flag_rd);
  store_be16(out + 4, 1);  // one question
  uint8_t* p = out + dns_header_size;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == n || name[i] == '.') {
      *p++ = static_cast<uint8_t>(i - start);
      std::memcpy(p, name + start, i - start);
      p += i - start;
      start = i + 1;
    }
  }
  *p++ = 0;
  p = store_be16(p, dns_type_a);
  p = store_be16(p, dns_class_in);
  return static_cast<uint16_t>(p - out);
}

void dns_reply_parse(const uint8_t* msg, uint16_t len, uint16_t id, const char* name, dns_reply& out) {
  out = dns_reply{};
  out.result = dns_malformed;
  if (!msg || len < dns_header_size) return;
  uint16_t flags = get_be16(msg + 2);
  out.rcode = static_cast<uint8_t>(flags & rcode_mask);
  if (get_be16(msg) != id || !(flags & flag_qr) || (flags & opcode_mask) != 0 || get_be16(msg + 4) != 1) {
    out.result = dns_mismatch;
    return;
  }
  uint16_t ancount = get_be16(msg + 6);
  uint16_t at = dns_header_size;
  char text[dns_name_text];
  if (!read_name(msg, len, &at, text) || uint32_t{at} + 4 > len) {
    // A cut reply may lose its question; without it nothing ties the reply
    // to the query.
    out.result = dns_mismatch;
    return;
  }
  if (!dns_name_equal(text, name) || get_be16(msg + at) != dns_type_a || get_be16(msg + at + 2) != dns_class_in) {
    out.result = dns_mismatch;
    return;
  }
  at = static_cast<uint16_t>(at + 4);
  if (flags & flag_tc) {
    out.result = dns_truncated;
    return;
  }
  if (out.rcode == rcode_nxdomain) {
    out.result = dns_no_name;
    return;
  }
  if (out.rcode != 0) {
    out.result = dns_server_fail;
    return;
  }
  // Every answer record must lie inside the message before any is used.
  const uint16_t answers = at;
  for (uint16_t i = 0; i < ancount; ++i) {
    rr_view rr{};
    if (!read_rr(msg, len, &at, text, rr)) return;  // malformed
    if (rr.rclass == dns_class_in && rr.type == dns_type_a && rr.rdlength != 4) return;
    if (rr.rclass == dns_class_in && rr.type == dns_type_cname) {
      uint16_t t = rr.rdata;
      if (!skip_name(msg, len, &t) || t != rr.rdata + rr.rdlength) return;
    }
  }
  // Follow the chain from the name asked: its A record, or its CNAME's
  // target's, at most dns_max_aliases steps.
  std::strncpy(out.target, name, sizeof out.target - 1);
  out.target[sizeof out.target - 1] = '\0';
  if (std::size_t n = std::strlen(out.target); n > 0 && out.target[n - 1] == '.') out.target[n - 1] = '\0';
  uint32_t ttl = dns_max_ttl;
  for (;;) {
    bool moved = false;
    at = answers;
    for (uint16_t i = 0; i < ancount; ++i) {
      rr_view rr{};
      read_rr(msg, len, &at, text, rr);
      if (rr.rclass != dns_class_in || !dns_name_equal(text, out.target)) continue;
      if (rr.type == dns_type_a) {
        out.result = dns_answer;
        out.address = get_be32(msg + rr.rdata);
        uint32_t t = clamp_ttl(rr.ttl);
        out.ttl = t < ttl ? t : ttl;
        return;
      }
      if (rr.type == dns_type_cname) {
        if (++out.aliases > dns_max_aliases) {
          out.result = dns_alias_loop;
          return;
        }
        uint16_t t = rr.rdata;
        read_name(msg, len, &t, out.target);
        uint32_t c = clamp_ttl(rr.ttl);
        if (c < ttl) ttl = c;
        moved = true;
        break;
      }
    }
    if (!moved) break;
  }
  out.ttl = ttl;
  out.result = out.aliases ? dns_alias : dns_no_data;
}

}  // namespace tessary
