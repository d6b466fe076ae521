#include "demo/slip_codec.h"

namespace tessary::gw {

std::size_t slip_rx_byte(slip_decoder& d, std::uint8_t c) {
  if (c == slip_end) {
    std::size_t n = d.len;
    bool dropped = d.overflow;
    d.len = 0;
    d.escaped = false;
    d.overflow = false;
    if (dropped) {
      ++d.overruns;
      return 0;
    }
    return n;
  }
  if (d.escaped) {
    d.escaped = false;
    if (c == slip_esc_end) {
      c = slip_end;
    } else if (c == slip_esc_esc) {
      c = slip_esc;
    } else {
      // A protocol violation: keep the byte as it came, as receivers
      // traditionally do, and count it.
      ++d.bad_escapes;
    }
  } else if (c == slip_esc) {
    d.escaped = true;
    return 0;
  }
  if (d.len < d.capacity) {
    d.frame[d.len++] = c;
  } else {
    d.overflow = true;
  }
  return 0;
}

void slip_encode(std::span<const std::uint8_t> datagram, std::vector<std::uint8_t>& out) {
  out.push_back(slip_end);  // flushes any line noise the peer has collected
  for (std::uint8_t c : datagram) {
    if (c == slip_end) {
      out.push_back(slip_esc);
      out.push_back(slip_esc_end);
    } else if (c == slip_esc) {
      out.push_back(slip_esc);
      out.push_back(slip_esc_esc);
    } else {
      out.push_back(c);
    }
  }
  out.push_back(slip_end);
}

}  // namespace tessary::gw
