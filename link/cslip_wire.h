// Compressed TCP/IP headers on a SLIP line: the frame types, the change
// mask of a compressed header and the sizes of its parts.
//
// A frame's first byte tells its type: with the top bit set it is a
// compressed header (the byte is the change mask), with the top nibble 7
// an uncompressed TCP/IP datagram whose protocol field carries the slot
// number, and anything else a plain IP datagram.
//
// A compressed header is, in this order: the change mask; the slot number
// when conn is set; the TCP checksum (two bytes, high first); then, each
// when its bit is set, the urgent pointer (the value itself), the window,
// acknowledgment and sequence deltas and the IP identification delta.
// Each number is one byte when it is 1 to 255, otherwise a zero byte and
// two bytes high first. The TCP data follows.
#pragma once
#include <cstdint>

namespace tessary::cslip_wire {

constexpr uint8_t type_ip = 0x40;
constexpr uint8_t type_uncompressed = 0x70;
constexpr uint8_t type_compressed = 0x80;

// Bits of the change mask.
constexpr uint8_t conn = 0x40;    // the slot number follows
constexpr uint8_t new_id = 0x20;  // IP identification moved by other than 1
constexpr uint8_t push = 0x10;    // the segment has PSH
constexpr uint8_t new_seq = 0x08;
constexpr uint8_t new_ack = 0x04;
constexpr uint8_t new_wnd = 0x02;
constexpr uint8_t new_urg = 0x01;
// The changes that the two special cases stand in for: sequence and
// acknowledgment both moved by the last segment's data (echoed
// interactive traffic), or the sequence number alone (data one way). No
// real set of changes is ever sent as either pattern.
constexpr uint8_t specials = new_seq | new_ack | new_wnd | new_urg;
constexpr uint8_t special_echo = new_seq | new_wnd | new_urg;
constexpr uint8_t special_data = new_seq | new_ack | new_wnd | new_urg;

// Slots each way, and the most header bytes (IP and TCP, options with
// them) a slot keeps; a datagram with longer headers goes uncompressed.
constexpr int slots = 16;
constexpr uint16_t max_header = 128;
// Mask, slot, checksum and five numbers of three bytes.
constexpr uint16_t max_compressed = 1 + 1 + 2 + 5 * 3;

}  // namespace tessary::cslip_wire
