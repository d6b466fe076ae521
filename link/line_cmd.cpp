// The line command: the mode in force on the attached line and its frames
// and bytes each way by type, with what was lost or dropped.
#include "link/line_cmd.h"

#include <cstdio>

#include "core/core_state.h"
#include "core/iface.h"
#include "link/slip_line.h"

namespace tessary {

namespace {

// Indexed by frame_kind's value, so the order must stay that of the enum.
constexpr const char* kind_names[frame_kinds] = {"IP", "compressed", "uncompressed"};

// The flag is tested before the mode because line_receive also sets it on an adaptive line, at the
// first compressed or uncompressed frame.
const char* sending(const slip_line& line) {
  if (line.compressing) return "sending compressed headers";
  if (line.mode == line_mode::adaptive) return "sending plain headers until the peer compresses";
  return "plain headers";
}

void show_direction(const char* way, const line_direction& d) {
  for (int k = 0; k < frame_kinds; ++k)
    std::printf("%-4s%-14s%10lu %12lu\n", way, kind_names[k], static_cast<unsigned long>(d.frames[k]),
                static_cast<unsigned long>(d.bytes[k]));
}

}  // namespace

int16_t cmd_line(int, char**) {
  // Only the head of the list is shown, the line cmd_baud also works on.
  const slip_port* iface = core_layer.iface_list;
  if (!iface) {
    std::printf("No line attached\n");
    return 0;
  }
  const slip_line& line = *iface->line;
  const line_stats& s = line.stats;
  // Ports count from 0, so port 0 prints as COM1.
  std::printf("COM%u, mode %s: %s\n", line.serial.port + 1u, line_mode_name(line.mode), sending(line));
  // The 18 columns match the 4 and 14 of show_direction's rows.
  std::printf("%-18s%10s %12s\n", "", "frames", "bytes");
  show_direction("In", s.in);
  show_direction("Out", s.out);
  // A frame that is too long raises both lost and oversize, so the second number is part of the
  // first.
  std::printf("Errors: %lu frames lost in framing (%lu too long), %lu undecodable\n",
              static_cast<unsigned long>(line.framing.lost), static_cast<unsigned long>(line.framing.oversize),
              static_cast<unsigned long>(s.undecodable));
  // These frames are in the In rows too, since line_receive counts before decoding.
  std::printf("Tossed: %lu compressed frames after a loss\n", static_cast<unsigned long>(s.tossed));
  if (s.no_memory) std::printf("Not sent: %lu datagrams for want of memory\n", static_cast<unsigned long>(s.no_memory));
  return 0;
}

}  // namespace tessary
