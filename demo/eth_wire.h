// Byte layout of the Ethernet, ARP and IPv4 headers the gateway reads and
// writes, with big-endian accessors. No logic lives here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary::gw {

// Ethernet II header: destination, source, type.
constexpr std::size_t eth_dst = 0;
constexpr std::size_t eth_src = 6;
constexpr std::size_t eth_type = 12;
constexpr std::size_t eth_header_len = 14;
constexpr std::size_t eth_min_frame = 60;   // without the frame check sequence
constexpr std::size_t mac_len = 6;

constexpr std::uint16_t ethertype_ipv4 = 0x0800;
constexpr std::uint16_t ethertype_arp = 0x0806;

// ARP for IPv4 over Ethernet, offsets from the start of the ARP header.
constexpr std::size_t arp_htype = 0;     // 1 = Ethernet
constexpr std::size_t arp_ptype = 2;     // 0800h = IPv4
constexpr std::size_t arp_hlen = 4;      // 6
constexpr std::size_t arp_plen = 5;      // 4
constexpr std::size_t arp_op = 6;        // 1 request, 2 reply
constexpr std::size_t arp_sha = 8;
constexpr std::size_t arp_spa = 14;
constexpr std::size_t arp_tha = 18;
constexpr std::size_t arp_tpa = 24;
constexpr std::size_t arp_len = 28;

constexpr std::uint16_t arp_hw_ethernet = 1;
constexpr std::uint16_t arp_op_request = 1;
constexpr std::uint16_t arp_op_reply = 2;

// IPv4 header fields the trace and the checks look at.
constexpr std::size_t ip_vhl = 0;        // version high nibble, header words low
constexpr std::size_t ip_total_len = 2;
constexpr std::size_t ip_frag = 6;       // flags and fragment offset
constexpr std::uint16_t ip_more_frags = 0x2000;
constexpr std::uint16_t ip_offset_mask = 0x1FFF;
constexpr std::size_t ip_proto = 9;
constexpr std::size_t ip_src = 12;
constexpr std::size_t ip_dst = 16;
constexpr std::size_t ip_min_header = 20;
constexpr std::uint8_t ip_proto_tcp = 6;

// TCP header fields the FTP PORT rewrite touches.
constexpr std::size_t tcp_dst_port = 2;
constexpr std::size_t tcp_offset = 12;   // data offset in the high nibble, in words
constexpr std::size_t tcp_checksum = 16;
constexpr std::size_t tcp_min_header = 20;

inline std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace tessary::gw
