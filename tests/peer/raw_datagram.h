// Datagrams a test builds byte by byte and sends with a raw socket from the
// kernel's namespace: the Internet checksum, big-endian stores, and a whole
// IPv4 datagram carrying a bare TCP header to tessary.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessary::test {

inline uint16_t checksum(const uint8_t* p, std::size_t n, uint32_t sum = 0) {
  for (std::size_t i = 0; i < n; i += 2) sum += (unsigned{p[i]} << 8) | (i + 1 < n ? p[i + 1] : 0u);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
inline uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A whole datagram (TTL 64, window 4096, no data) from source:sport to
// tessary (10.0.0.2) at dport, with its TCP checksum made right; the IP
// header's checksum is left to the kernel's raw socket.
inline std::vector<uint8_t> tcp_datagram(const uint8_t (&source)[4], uint16_t sport, uint16_t dport, uint32_t seq,
                                         uint32_t ack, uint8_t flags) {
  std::vector<uint8_t> d(40, 0);
  d[0] = 0x45;
  d[3] = 40;
  d[8] = 64;
  d[9] = IPPROTO_TCP;
  std::memcpy(&d[12], source, 4);
  const uint8_t dest[] = {10, 0, 0, 2};
  std::memcpy(&d[16], dest, 4);
  uint8_t* t = &d[20];
  put16(t, sport);
  put16(t + 2, dport);
  put32(t + 4, seq);
  put32(t + 8, ack);
  t[12] = 0x50;
  t[13] = flags;
  put16(t + 14, 4096);
  uint32_t pseudo = 0;
  for (int i = 12; i < 20; i += 2) pseudo += (unsigned{d[i]} << 8) | d[i + 1];
  pseudo += IPPROTO_TCP + 20;
  put16(t + 16, checksum(t, 20, pseudo));
  return d;
}

}  // namespace tessary::test
