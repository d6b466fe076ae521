// SLIP framing for the gateway's serial side: END (C0h) closes a frame,
// ESC (DBh) followed by ESC_END (DCh) or ESC_ESC (DDh) stands for a data
// byte C0h or DBh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessary::gw {

constexpr std::uint8_t slip_end = 0xC0;
constexpr std::uint8_t slip_esc = 0xDB;
constexpr std::uint8_t slip_esc_end = 0xDC;
constexpr std::uint8_t slip_esc_esc = 0xDD;

// Receive state of one line. `frame` points at `capacity` bytes owned by the
// caller; `len` bytes of the frame under way are in it. A frame longer than
// `capacity` is marked `overflow` and thrown away whole at its END.
struct slip_decoder {
  std::uint8_t* frame = nullptr;
  std::size_t capacity = 0;
  std::size_t len = 0;
  bool escaped = false;
  bool overflow = false;
  unsigned long overruns = 0;     // frames dropped for being too long
  unsigned long bad_escapes = 0;  // ESC followed by something else
};

// Takes one byte from the line. Returns the length of the frame that this
// byte completes (its bytes are frame[0..len)), or 0 when no frame is complete;
// empty frames (END END) are not reported.
std::size_t slip_rx_byte(slip_decoder& d, std::uint8_t c);

// Appends the framed datagram (END, escaped bytes, END) to out.
void slip_encode(std::span<const std::uint8_t> datagram, std::vector<std::uint8_t>& out);

}  // namespace tessary::gw
