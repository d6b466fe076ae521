// Far pointers: how lzhmail and the multitasker name bytes to each other.
//
// A far pointer is a 32-bit value, segment x 65536 + offset: the low word is
// the offset, the high word the segment. On this machine a segment is a
// registered region of memory (a text, a message buffer); segment numbers
// start at 1000h and 0 is never a valid far pointer. A region stays named for
// the life of the program, so only memory that lives that long is named:
// string literals and static buffers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tessary::lzhmail {

constexpr std::int32_t far_pointer(std::uint16_t segment, std::uint16_t offset) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(segment) << 16 | offset);
}
constexpr std::uint16_t far_segment(std::int32_t far) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(far) >> 16);
}
constexpr std::uint16_t far_offset(std::int32_t far) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(far) & 0xFFFF);
}

// The far pointer to the first of `size` bytes at `bytes`: inside a region
// already named when one holds all of them within 64 KiB of its start, else
// at offset 0 of a newly named region. 0 when no segment is left.
std::int32_t far_address(const void* bytes, std::size_t size);

// The `size` bytes a far pointer names, or nullptr when the pointer names no
// region or the bytes do not all lie inside it.
const char* far_bytes(std::int32_t far, std::size_t size);

}  // namespace tessary::lzhmail
