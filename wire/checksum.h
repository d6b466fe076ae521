// The Internet checksum shared by IP, ICMP, UDP and TCP, and the pseudo
// header TCP and UDP add into it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"

namespace tessary {

// What TCP hands to the checksum for its pseudo header.
struct pseudo_header {
  ipaddr source;
  ipaddr dest;
  uint8_t protocol;
  uint16_t length;  // TCP header plus data
};

// Internet checksum over the first count bytes of the chain (fewer if the
// chain is shorter), the pseudo header added in when not null. 0 over a
// message holding a correct checksum; over a message whose checksum field is
// 0, the value to store there. Independent of segment boundaries and of the
// alignment of each segment's data.
uint16_t ip_checksum(const pseudo_header* pseudo, const pktbuf* chain, uint16_t count);
// Ones-complement sum of nwords big-endian 16-bit words at data.
uint16_t ip_word_sum(const uint8_t* data, std::size_t nwords);
// Folds a 32-bit sum to 16 bits by end-around carry.
uint16_t ip_fold(uint32_t sum);

}  // namespace tessary
