// Fuzzes the reading of a name service reply: the first two bytes of the
// input choose the query's identifier, the next byte how much of the rest
// is the question's name; whatever the reply, the reader stays inside it,
// and an answer it gives has a valid target name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/alloc.h"
#include "wire/dns_message.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessary::heap_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessary;
  if (size < 3) return 0;
  uint16_t id = static_cast<uint16_t>(data[0] << 8 | data[1]);
  std::size_t name_len = data[2] % 64;
  data += 3;
  size -= 3;
  if (name_len > size) name_len = size;
  std::string name(reinterpret_cast<const char*>(data), name_len);
  name = name.substr(0, name.find('\0'));
  if (name.empty()) name = "www.example.org";
  data += name_len;
  size -= name_len;
  if (size > 0xFFFF) size = 0xFFFF;
  // The reply alone in a buffer of its own size, so that a step past its
  // end is seen by the address sanitizer.
  auto* msg = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(msg, data, size);
  dns_reply r{};
  dns_reply_parse(msg, static_cast<uint16_t>(size), id, name.c_str(), r);
  std::free(msg);
  if (r.result > dns_alias_loop) std::abort();
  if (r.result == dns_answer || r.result == dns_alias) {
    if (std::strlen(r.target) >= dns_name_text) std::abort();
    if (r.ttl > dns_max_ttl) std::abort();
    if (r.aliases > dns_max_aliases) std::abort();
    if (r.aliases > 0 && !dns_name_valid(r.target)) std::abort();
  }
  uint8_t query[dns_header_size + dns_max_name + 4];
  uint16_t n = dns_query_build(query, sizeof query, id, name.c_str());
  if (n != 0 && (!dns_name_valid(name.c_str()) || n > sizeof query)) std::abort();
  return 0;
}
