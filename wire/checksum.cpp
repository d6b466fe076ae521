// The Internet checksum shared by IP, ICMP, UDP and TCP.
#include "wire/checksum.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tessary {

uint16_t ip_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Sums the words in machine order 16 at a time, the remainder first, then
// swaps the result so that the words count as big-endian (the ones-
// complement sum is independent of byte order up to that swap).
uint16_t ip_word_sum(const uint8_t* data, std::size_t nwords) {
  uint32_t sum = 0;
  auto word = [&data]() {
    uint16_t w;
    std::memcpy(&w, data, 2);
    data += 2;
    return uint32_t{w};
  };
  std::size_t rem = nwords % 16;
  while (rem--) sum += word();
  for (std::size_t blocks = nwords / 16; blocks; --blocks) {
    uint32_t s = 0;
    for (int i = 0; i < 16; ++i) s += word();
    sum += s;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  uint16_t r = ip_fold(sum);
  if constexpr (std::endian::native == std::endian::little)
    r = static_cast<uint16_t>((r << 8) | (r >> 8));
  return r;
}

uint16_t ip_checksum(const pseudo_header* pseudo, const pktbuf* chain, uint16_t count) {
  uint32_t sum = 0;
  if (pseudo) {
    sum += pseudo->source >> 16;
    sum += pseudo->source & 0xFFFF;
    sum += pseudo->dest >> 16;
    sum += pseudo->dest & 0xFFFF;
    sum += pseudo->protocol;
    sum += pseudo->length;
  }
  bool odd = false;
  uint32_t covered = 0;
  for (const pktbuf* bp = chain; bp && covered < count; bp = bp->next) {
    uint32_t n = bp->cnt;
    if (n > count - covered) n = count - covered;
    const uint8_t* p = bp->data;
    if (n && (reinterpret_cast<std::uintptr_t>(p) & 1)) {
      sum += odd ? uint32_t{*p} : uint32_t{*p} << 8;
      ++p;
      --n;
      odd = !odd;
    }
    if (n >= 2) {
      uint16_t w = ip_word_sum(p, n / 2);
      if (odd) w = static_cast<uint16_t>((w << 8) | (w >> 8));
      sum += w;
      p += n & ~uint32_t{1};
    }
    if (n & 1) {
      sum += odd ? uint32_t{*p} : uint32_t{*p} << 8;
      odd = !odd;
    }
    covered += bp->cnt;
  }
  return static_cast<uint16_t>(~ip_fold(sum));
}

}  // namespace tessary
