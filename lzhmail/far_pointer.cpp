// Far pointers over a table of named regions.
#include "far_pointer.h"

#include <array>

namespace tessary::lzhmail {
namespace {

// Turns memory addresses into segment and offset pairs and back through a fixed table. far_address
// reuses a slot that already covers the bytes or fills a free one, and far_bytes finds the slot
// again from the segment and checks the bounds. Slots are not freed, so the table only fills up.
constexpr std::uint16_t first_segment = 0x1000;
constexpr std::size_t region_count = 64;

struct region {
  std::uintptr_t base = 0;
  std::size_t size = 0;
  bool used = false;
};

// Region i is segment first_segment + i.
std::array<region, region_count> regions;

}  // namespace

std::int32_t far_address(const void* bytes, std::size_t size) {
  auto p = reinterpret_cast<std::uintptr_t>(bytes);
  for (std::size_t i = 0; i < region_count; ++i) {
    const region& r = regions[i];
    if (!r.used || p < r.base) continue;
    std::uintptr_t off = p - r.base;
    // Subtracting from r.size keeps the sum from wrapping: in a 100-byte region, offset 96 takes 4
    // bytes but not 5.
    if (off <= 0xFFFF && off <= r.size && size <= r.size - off)
      return far_pointer(static_cast<std::uint16_t>(first_segment + i), static_cast<std::uint16_t>(off));
  }
  for (std::size_t i = 0; i < region_count; ++i) {
    if (regions[i].used) continue;
    regions[i] = region{p, size, true};
    return far_pointer(static_cast<std::uint16_t>(first_segment + i), 0);
  }
  return 0;
}

const char* far_bytes(std::int32_t far, std::size_t size) {
  std::uint16_t seg = far_segment(far);
  // Segments run from 1000h to 103Fh, so far_address's failure value 0 gives nullptr here.
  if (seg < first_segment || seg - first_segment >= static_cast<int>(region_count)) return nullptr;
  const region& r = regions[seg - first_segment];
  std::size_t off = far_offset(far);
  if (!r.used || off > r.size || size > r.size - off) return nullptr;
  return reinterpret_cast<const char*>(r.base + off);
}

}  // namespace tessary::lzhmail
