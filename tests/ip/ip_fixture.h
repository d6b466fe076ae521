// IP layer tests: a fresh layer on a recording interface that keeps every
// datagram handed to it, and a builder for datagrams on the wire.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/pktbuf.h"
#include "ip/ip.h"
#include "link/slip.h"
#include "tests/harness/arena_check.h"
#include "tests/harness/stdout_capture.h"

namespace tessary::test {

using bytes = std::vector<uint8_t>;

constexpr ipaddr local_addr = 0x0A000002;  // 10.0.0.2, this host
constexpr ipaddr peer_addr = 0x0A000001;   // 10.0.0.1, across the line
constexpr ipaddr far_addr = 0xC0A80509;    // 192.168.5.9, beyond the peer

// A datagram as it travels: the header fields, options and data. The total
// length and the header checksum are worked out unless given.
struct dgram {
  uint8_t version = 4;
  uint8_t tos = 0;
  uint16_t id = 0x1234;
  uint16_t flags_offset = 0;
  uint8_t ttl = 64;
  uint8_t protocol = 1;
  ipaddr source = peer_addr;
  ipaddr dest = local_addr;
  bytes options;
  bytes data;
  int total_length = -1;  // -1: header + options + data
  int ihl = -1;           // header length in words; -1: from the options
  bool bad_checksum = false;

  bytes wire() const;
};

// An ICMP message (checksum worked out) to carry as a datagram's data.
bytes icmp_message(uint8_t type, uint8_t code, uint16_t id, uint16_t seq, const bytes& data = {});

// A datagram seen on the wire, taken apart.
struct seen {
  bytes raw;
  ipaddr hop = 0;

  unsigned hlen() const { return 4u * (raw.at(0) & 0x0F); }
  uint8_t tos() const { return raw.at(1); }
  uint16_t length() const { return get_be16(&raw.at(2)); }
  uint16_t id() const { return get_be16(&raw.at(4)); }
  uint16_t flags_offset() const { return get_be16(&raw.at(6)); }
  uint8_t ttl() const { return raw.at(8); }
  uint8_t protocol() const { return raw.at(9); }
  ipaddr source() const { return get_be32(&raw.at(12)); }
  ipaddr dest() const { return get_be32(&raw.at(16)); }
  bytes options() const { return bytes(raw.begin() + 20, raw.begin() + hlen()); }
  bytes data() const { return bytes(raw.begin() + hlen(), raw.end()); }
  // The data taken as an ICMP message.
  uint8_t icmp_type() const { return data().at(0); }
  uint8_t icmp_code() const { return data().at(1); }
  bytes icmp_body() const {
    bytes d = data();
    return bytes(d.begin() + 8, d.end());
  }
};

// A chain holding the bytes, cut into segments of the given sizes (the
// last size repeats); each segment's data starts at an odd address when
// odd_start is set.
pktbuf* chain_of(const bytes& b, std::initializer_list<uint16_t> sizes = {}, bool odd_start = false);
bytes bytes_of(const pktbuf* chain);

// The layer as at start-up, with this host at 10.0.0.2 and an interface
// of the given MTU as its default route; everything the interface was
// handed is in sent.
class IpTest : public ArenaTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Hands the datagram to ip_accept as if it had arrived on the line.
  int arrive(const dgram& d, int broadcast = 0) { return ip_accept(chain_of(d.wire()), broadcast); }
  // Delivers everything waiting on the loopback queue.
  void run_loopback();
  // What the interface was handed since the last call.
  std::vector<seen> take_sent();
  // Runs a command handler and returns what it printed.
  std::string output_of(int16_t (*handler)(int, char**), std::vector<std::string> words,
                        int16_t* result = nullptr);

  slip_port iface{};
  int send_result = 0;  // what the interface's send returns
};

}  // namespace tessary::test
