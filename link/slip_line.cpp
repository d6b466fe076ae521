// The line's header compression mode, the sorting of received frames by
// type, and the counters of each.
#include "link/slip_line.h"

#include <cstdio>
#include <cstring>

namespace tessary {

namespace {

constexpr const char* mode_names[] = {"slip", "cslip", "adaptive"};

frame_kind kind_of(uint8_t first) {
  if (first & cslip_wire::type_compressed) return frame_kind::compressed;
  if ((first & 0xF0) == cslip_wire::type_uncompressed) return frame_kind::uncompressed;
  return frame_kind::ip;
}

frame_kind kind_sent(cslip_sent s) {
  switch (s) {
    case cslip_sent::compressed:
      return frame_kind::compressed;
    case cslip_sent::uncompressed:
      return frame_kind::uncompressed;
    default:
      return frame_kind::ip;
  }
}

// Once per line: the peer compresses, which a line in slip mode cannot
// read.
void tell_peer_compresses(slip_port* iface) {
  slip_line& line = *iface->line;
  if (line.told || !line.notice) return;
  line.told = 1;
  char text[160];
  std::snprintf(text, sizeof text,
                "The peer on COM%u compresses TCP/IP headers, which a slip line cannot read: "
                "attach the port with cslip or adaptive (attach port %u %u cslip)",
                line.serial.port + 1u, line.serial.port + 1u, static_cast<unsigned>(iface->mtu));
  line.notice(text);
}

}  // namespace

const char* line_mode_name(line_mode mode) { return mode_names[static_cast<int>(mode)]; }

bool line_mode_parse(const char* word, line_mode* mode) {
  for (int i = 0; i < 3; ++i)
    if (std::strcmp(word, mode_names[i]) == 0) {
      *mode = static_cast<line_mode>(i);
      return true;
    }
  return false;
}

void line_set_mode(slip_port* iface, line_mode mode) {
  slip_line& line = *iface->line;
  line.mode = mode;
  line.compressing = mode == line_mode::cslip;
  line.headers = cslip{};
  iface->header_compression = mode != line_mode::slip;
}

void line_receive(slip_port* iface, pktbuf* frame) {
  slip_line& line = *iface->line;
  // A frame lost in the framing since the last one may have been one the
  // slots depend on.
  if (line.framing.lost != line.lost_seen) {
    line.lost_seen = line.framing.lost;
    cslip_toss(line.headers.rx);
  }
  const frame_kind kind = frame->cnt ? kind_of(frame->data[0]) : frame_kind::ip;
  line_count(line.stats.in, kind, pktbuf_len(frame));
  if (kind == frame_kind::ip) {
    line.deliver(iface, frame);
    return;
  }
  if (line.mode == line_mode::slip) {
    // Plain SLIP takes every frame as IP, as it always has.
    if (kind == frame_kind::uncompressed && cslip_is_uncompressed(frame)) tell_peer_compresses(iface);
    line.deliver(iface, frame);
    return;
  }
  line.compressing = 1;
  switch (cslip_decompress(line.headers.rx, &frame)) {
    case cslip_got::datagram:
      if (!cslip_segment_sound(frame)) {
        // Damaged on the line: the slot it decoded against may now be out
        // of step with the peer's, as after a lost frame.
        pktbuf_free_chain(frame);
        ++line.stats.undecodable;
        cslip_toss(line.headers.rx);
        break;
      }
      line.deliver(iface, frame);
      break;
    case cslip_got::tossed:
      ++line.stats.tossed;
      break;
    case cslip_got::bad:
      ++line.stats.undecodable;
      break;
  }
}

pktbuf* line_outgoing(slip_line& line, pktbuf* datagram) {
  frame_kind kind = frame_kind::ip;
  if (line.compressing) {
    const cslip_sent sent = cslip_compress(line.headers.tx, &datagram);
    if (sent == cslip_sent::no_memory) {
      ++line.stats.no_memory;
      return nullptr;
    }
    kind = kind_sent(sent);
  }
  line_count(line.stats.out, kind, pktbuf_len(datagram));
  return datagram;
}

}  // namespace tessary
