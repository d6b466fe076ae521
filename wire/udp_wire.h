// The UDP header on the wire: byte offsets and sizes (all fields big-endian).
#pragma once
#include <cstdint>

namespace tessary::udp_wire {

constexpr uint16_t source_port = 0;
constexpr uint16_t dest_port = 2;
constexpr uint16_t length = 4;    // header and data
constexpr uint16_t checksum = 6;  // 0: the sender computed none
constexpr uint16_t header = 8;

}  // namespace tessary::udp_wire
