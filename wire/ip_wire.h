// The IPv4 header on the wire: byte offsets and sizes (all fields big-endian).
#pragma once
#include <cstdint>

namespace tessary::ip_wire {

constexpr uint16_t ver_ihl = 0;       // version (high nibble), header length in words (low)
constexpr uint16_t tos = 1;
constexpr uint16_t length = 2;
constexpr uint16_t id = 4;
constexpr uint16_t flags_offset = 6;
constexpr uint16_t ttl = 8;
constexpr uint16_t protocol = 9;
constexpr uint16_t checksum = 10;
constexpr uint16_t source = 12;
constexpr uint16_t dest = 16;
constexpr uint16_t options = 20;
constexpr uint16_t min_header = 20;
constexpr uint16_t max_options = 40;
constexpr uint16_t max_header = 60;

// Option types (type AND 0x1F) and the option layout: type, length, pointer.
constexpr uint8_t opt_end = 0;
constexpr uint8_t opt_nop = 1;
constexpr uint8_t opt_lsrr = 3;
constexpr uint8_t opt_rr = 7;
constexpr uint8_t opt_ssrr = 9;
constexpr uint8_t opt_number_mask = 0x1F;
constexpr uint16_t opt_len_octet = 1;
constexpr uint16_t opt_ptr_octet = 2;

}  // namespace tessary::ip_wire

namespace tessary::icmp_wire {

constexpr uint16_t type = 0;
constexpr uint16_t code = 1;
constexpr uint16_t checksum = 2;
constexpr uint16_t echo_id = 4;
constexpr uint16_t echo_seq = 6;
constexpr uint16_t header = 8;
constexpr uint16_t quoted_data = 8;  // data bytes of the offending datagram an error quotes

}  // namespace tessary::icmp_wire
