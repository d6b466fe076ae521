// TCP options beyond the fixed header: reading them from an arriving
// segment with every length checked, and laying out the ones this host
// sends.
//
// Sent layouts, each a multiple of four bytes:
//   MSS                      2 4 value(2)
//   SACK permitted + stamps  4 2 8 10 val(4) ecr(4)
//   stamps alone             1 1 8 10 val(4) ecr(4)
//   SACK permitted alone     1 1 4 2
//   SACK blocks              1 1 5 2+8n (left(4) right(4)) x n
#pragma once
#include <cstdint>

#include "wire/tcp_header.h"

namespace tessary {

namespace tcp_wire {
constexpr uint8_t opt_sack_permitted = 4;
constexpr uint8_t opt_sack_permitted_length = 2;
constexpr uint8_t opt_sack = 5;
constexpr uint8_t opt_timestamp = 8;
constexpr uint8_t opt_timestamp_length = 10;
constexpr uint16_t max_length = 60;  // header length nibble 15
}  // namespace tcp_wire

// Reads one option (kind, its length octet and body of body_len bytes at
// body) into the header. An option whose length does not fit its kind (a
// timestamp not 10 bytes, a SACK list not 8 bytes a block or more than four
// blocks) is ignored.
void tcp_option_take(tcp_header& header, uint8_t kind, const uint8_t* body, uint8_t body_len);

// The SACK blocks that fit beside the other options of the header.
int tcp_sack_room(const tcp_header& header);

// Bytes of options the header's fields ask for (a multiple of four).
uint16_t tcp_options_length(const tcp_header& header);
// The whole header length: 20 plus the options.
inline uint16_t tcp_header_length(const tcp_header& header) {
  return static_cast<uint16_t>(tcp_wire::min_length + tcp_options_length(header));
}

// Writes the options at p (tcp_options_length bytes).
void tcp_options_put(const tcp_header& header, uint8_t* p);

}  // namespace tessary
