// The line's own counters: frames and bytes each way by frame type, and
// the frames lost or dropped on the way in. Bytes are those of the frames
// before SLIP's escapes and ENDs, so a compressed header counts as what it
// is and not as the datagram it stands for.
#pragma once
#include <array>
#include <cstdint>

namespace tessary {

// The three kinds of frame a line carries.
enum class frame_kind : uint8_t { ip, compressed, uncompressed };
constexpr int frame_kinds = 3;

struct line_direction {
  std::array<uint32_t, frame_kinds> frames;
  std::array<uint32_t, frame_kinds> bytes;
};

struct line_stats {
  line_direction in;
  line_direction out;
  uint32_t undecodable;  // compressed or uncompressed frames that could not be decoded
  uint32_t tossed;       // compressed frames dropped after a lost frame until a slot was named again
  uint32_t no_memory;    // datagrams not sent for want of memory to compress them
};

// Counts one frame of n bytes.
inline void line_count(line_direction& d, frame_kind k, uint32_t n) {
  ++d.frames[static_cast<int>(k)];
  d.bytes[static_cast<int>(k)] += n;
}

}  // namespace tessary
