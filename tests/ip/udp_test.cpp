// UDP: the checksum checked (0: none) and made, lengths checked, datagrams
// to a bound port handed over, port unreachable for any other, and ICMP
// errors passed to the port that sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "ip/udp.h"
#include "platform/clock.h"
#include "tests/ip/ip_fixture.h"

namespace tessary::test {
namespace {

struct got_datagram {
  socket from;
  ipaddr dest;
  uint16_t length;
  bytes data;
};
struct got_error {
  socket remote;
  uint8_t type;
  uint8_t code;
};
std::vector<got_datagram> got;
std::vector<got_error> errors;

void record(void*, const socket& from, ipaddr dest, pktbuf* data, uint16_t length) {
  got.push_back({from, dest, length, bytes_of(data)});
  pktbuf_free_chain(data);
}
void record_error(void*, const socket& remote, uint8_t type, uint8_t code) { errors.push_back({remote, type, code}); }

// The UDP checksum of a datagram between the two addresses (the field 0).
uint16_t udp_sum(ipaddr src, ipaddr dst, const bytes& udp) {
  pseudo_header ph{src, dst, ip_proto_udp, static_cast<uint16_t>(udp.size())};
  pktbuf* c = chain_of(udp);
  uint16_t s = ip_checksum(&ph, c, static_cast<uint16_t>(udp.size()));
  pktbuf_free_chain(c);
  return s;
}

// A UDP datagram from the peer: ports, payload, the length field (-1: the
// real one) and the checksum (-1: correct, else as given).
bytes udp_datagram(uint16_t sport, uint16_t dport, const bytes& payload, int length = -1, int checksum = -1) {
  bytes u;
  auto put16 = [&u](uint16_t v) {
    u.push_back(static_cast<uint8_t>(v >> 8));
    u.push_back(static_cast<uint8_t>(v));
  };
  put16(sport);
  put16(dport);
  put16(static_cast<uint16_t>(length < 0 ? payload.size() + 8 : static_cast<std::size_t>(length)));
  put16(0);
  u.insert(u.end(), payload.begin(), payload.end());
  uint16_t sum = checksum >= 0 ? static_cast<uint16_t>(checksum) : udp_sum(peer_addr, local_addr, u);
  if (checksum < 0 && sum == 0) sum = 0xFFFF;
  u[6] = static_cast<uint8_t>(sum >> 8);
  u[7] = static_cast<uint8_t>(sum);
  return u;
}

class UdpTest : public IpTest {
 protected:
  void SetUp() override {
    IpTest::SetUp();
    got.clear();
    errors.clear();
    port = udp_port{nullptr, 5300, record, record_error, nullptr};
    ASSERT_EQ(udp_bind(&port), 0);
  }
  void TearDown() override {
    udp_unbind(&port);
    IpTest::TearDown();
  }
  int arrive_udp(const bytes& u, int broadcast = 0) {
    dgram d;
    d.protocol = ip_proto_udp;
    d.data = u;
    return arrive(d, broadcast);
  }
  udp_port port{};
};

TEST_F(UdpTest, checksum_good_bad_and_none) {
  const bytes payload = {'h', 'e', 'l', 'l', 'o', '!', 7};  // odd length: the last byte is padded
  bytes bad = udp_datagram(4000, 5300, payload);
  bad[8] ^= 0x01;  // a payload bit flipped after the sum was made
  struct sum_case {
    const char* what;
    bytes datagram;
    bool taken;
  } cases[] = {
      {"correct checksum", udp_datagram(4000, 5300, payload), true},
      {"a wrong checksum", bad, false},
      {"checksum 0: none was computed", udp_datagram(4000, 5300, payload, -1, 0), true},
      {"a damaged datagram without a checksum is taken as it is", [&] {
         bytes b = udp_datagram(4000, 5300, payload, -1, 0);
         b[8] ^= 0x01;
         return b;
       }(), true},
  };
  uint16_t chksum_err = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    got.clear();
    EXPECT_EQ(arrive_udp(c.datagram), 0);
    if (!c.taken) ++chksum_err;
    EXPECT_EQ(ip_layer.udp.counters.chksum_err, chksum_err);
    ASSERT_EQ(got.size(), c.taken ? 1u : 0u);
    if (c.taken) {
      EXPECT_EQ(got[0].from, (socket{peer_addr, 4000}));
      EXPECT_EQ(got[0].dest, local_addr);
      EXPECT_EQ(got[0].length, payload.size());
      EXPECT_EQ(got[0].data, bytes(c.datagram.begin() + 8, c.datagram.end()));
    }
    EXPECT_TRUE(take_sent().empty()) << "nothing is answered";
  }
  EXPECT_EQ(ip_layer.udp.counters.rcvd, 3u);
}

TEST_F(UdpTest, lengths_that_do_not_fit_are_dropped_and_a_shorter_length_cuts_the_data) {
  struct len_case {
    const char* what;
    bytes datagram;
    bool taken;
    std::size_t data_bytes;
  } cases[] = {
      {"shorter than a header", bytes{0x0f, 0xa0, 0x14, 0xb4, 0, 7, 0}, false, 0},
      {"length field below 8", udp_datagram(4000, 5300, {1, 2, 3}, 7, 0), false, 0},
      {"length field past the datagram", udp_datagram(4000, 5300, {1, 2, 3}, 12, 0), false, 0},
      {"length field 8: no data", udp_datagram(4000, 5300, {}), true, 0},
      {"length field shorter than the datagram", udp_datagram(4000, 5300, {1, 2, 3, 4, 5}, 10, 0), true, 2},
  };
  uint16_t len_err = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    got.clear();
    arrive_udp(c.datagram);
    if (!c.taken) ++len_err;
    EXPECT_EQ(ip_layer.udp.counters.len_err, len_err);
    ASSERT_EQ(got.size(), c.taken ? 1u : 0u);
    if (c.taken) {
      EXPECT_EQ(got[0].data.size(), c.data_bytes);
    }
    EXPECT_TRUE(take_sent().empty());
  }
}

TEST_F(UdpTest, a_closed_port_gets_port_unreachable_quoting_the_datagram) {
  dgram d;
  d.protocol = ip_proto_udp;
  d.tos = 0x10;
  d.ttl = 33;
  d.data = udp_datagram(4000, 5301, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(arrive(d), 0);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(ip_layer.udp.counters.no_port, 1);
  EXPECT_EQ(ip_layer.counters.badproto, 0) << "UDP is a protocol of this host's";
  auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dest(), peer_addr);
  EXPECT_EQ(out[0].icmp_type(), icmp_dest_unreach);
  EXPECT_EQ(out[0].icmp_code(), unreach_port);
  bytes quoted = d.wire();
  quoted.resize(20 + 8);  // the header as it came, and the UDP header
  EXPECT_EQ(out[0].icmp_body(), quoted);
  // Arrived as a broadcast: counted, not answered.
  arrive(d, 1);
  EXPECT_EQ(ip_layer.udp.counters.no_port, 2);
  EXPECT_TRUE(take_sent().empty());
}

uint32_t fake_ms = 0;
uint32_t read_fake_ms() { return fake_ms; }

// A flood of datagrams to closed ports: a burst of unreachables, then a few
// as the bucket fills again, each datagram counted; echo requests are
// answered throughout; the counters pass 65535.
TEST_F(UdpTest, closed_ports_flooded_get_rate_limited_unreachables_and_ping_still_answers) {
  clock_set_ms_source(read_fake_ms);
  fake_ms = 5000;
  struct step {
    uint32_t advance_ms;  // before this round
    int datagrams;
    std::size_t unreachables;  // sent in the round
  } steps[] = {
      {0, 1000, icmp_error_burst},                     // the burst, then nothing
      {10, 50, 0},                                     // less than one interval
      {90, 50, 100 / icmp_error_interval_ms},          // the few grown back in 100 ms
      {icmp_error_interval_ms - 1, 50, 0},
      {1000, 50, icmp_error_burst},                    // a quiet second fills it
      {icmp_error_interval_ms, 5, 1},
  };
  const dgram flood = [] {
    dgram d;
    d.protocol = ip_proto_udp;
    d.data = udp_datagram(4000, 5301, {1, 2, 3});
    return d;
  }();
  dgram echo;
  echo.data = icmp_message(icmp_echo, 0, 7, 1, {9, 9});
  uint32_t datagrams = 0, unreachables = 0;
  for (const step& s : steps) {
    fake_ms += s.advance_ms;
    std::size_t sent = 0, replies = 0;
    for (int i = 0; i < s.datagrams; i++) {
      arrive(flood);
      if (i % 10 == 0) arrive(echo);
      for (const seen& o : take_sent()) {
        if (o.icmp_type() == icmp_dest_unreach) sent++;
        if (o.icmp_type() == icmp_echo_reply) replies++;
      }
    }
    datagrams += static_cast<uint32_t>(s.datagrams);
    unreachables += static_cast<uint32_t>(sent);
    EXPECT_EQ(sent, s.unreachables) << "after " << datagrams;
    EXPECT_EQ(replies, static_cast<std::size_t>((s.datagrams + 9) / 10)) << "every echo request answered";
  }
  EXPECT_EQ(ip_layer.udp.counters.no_port, datagrams);
  EXPECT_EQ(ip_layer.icmp.counters.limited, datagrams - unreachables);
  EXPECT_EQ(ip_layer.icmp.out_count[icmp_dest_unreach], unreachables);
  ip_layer.udp.counters.no_port = 65535;
  ip_layer.icmp.counters.limited = 65535;
  arrive(flood);
  take_sent();
  EXPECT_EQ(ip_layer.udp.counters.no_port, 65536u);
  EXPECT_EQ(ip_layer.icmp.counters.limited, 65536u);
  clock_set_ms_source(nullptr);
}

TEST_F(UdpTest, sent_datagrams_carry_a_checksum_that_the_peer_accepts) {
  struct send_case {
    const char* what;
    bytes payload;
  } cases[] = {
      {"some data", {'q', 'u', 'e', 'r', 'y'}},
      {"no data", {}},
      // The sum of this datagram comes out as 0, which goes as all ones.
      {"a sum of zero", {}},
  };
  // Find a two-byte payload whose checksum is 0 before it is folded to
  // all ones: the value that makes the one's complement sum 0xFFFF.
  {
    bytes probe = {0, 0};
    bytes u = udp_datagram(5300, 53, probe, -1, 0);
    u[6] = u[7] = 0;
    pseudo_header ph{local_addr, peer_addr, ip_proto_udp, static_cast<uint16_t>(u.size())};
    pktbuf* c = chain_of(u);
    uint16_t s = ip_checksum(&ph, c, static_cast<uint16_t>(u.size()));
    pktbuf_free_chain(c);
    // Putting the sum itself into the data makes the new sum 0.
    cases[2].payload = {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
  }
  uint32_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(udp_send(socket{local_addr, 5300}, socket{peer_addr, 53}, chain_of(c.payload)), 0);
    EXPECT_EQ(ip_layer.udp.counters.sent, ++sent);
    auto out = take_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].protocol(), ip_proto_udp);
    bytes u = out[0].data();
    ASSERT_EQ(u.size(), 8 + c.payload.size());
    EXPECT_EQ(get_be16(&u[0]), 5300);
    EXPECT_EQ(get_be16(&u[2]), 53);
    EXPECT_EQ(get_be16(&u[4]), u.size());
    EXPECT_NE(get_be16(&u[6]), 0) << "a checksum is always sent";
    EXPECT_EQ(bytes(u.begin() + 8, u.end()), c.payload);
    pseudo_header ph{local_addr, peer_addr, ip_proto_udp, static_cast<uint16_t>(u.size())};
    pktbuf* chain = chain_of(u);
    EXPECT_EQ(ip_checksum(&ph, chain, static_cast<uint16_t>(u.size())), 0);
    pktbuf_free_chain(chain);
    if (&c == &cases[2]) {
      EXPECT_EQ(get_be16(&u[6]), 0xFFFF);
    }
  }
}

TEST_F(UdpTest, ports_bind_once_and_icmp_errors_reach_the_port_that_sent) {
  udp_port twin{nullptr, 5300, record, nullptr, nullptr};
  EXPECT_EQ(udp_bind(&twin), -1) << "the port is taken";
  udp_port zero{nullptr, 0, record, nullptr, nullptr};
  EXPECT_EQ(udp_bind(&zero), -1);
  // The peer says its port 53 is unreachable, quoting what this port sent.
  dgram quoted;
  quoted.protocol = ip_proto_udp;
  quoted.source = local_addr;
  quoted.dest = peer_addr;
  quoted.data = udp_datagram(5300, 53, {1, 2, 3});
  bytes icmp_data = quoted.wire();
  icmp_data.resize(28);
  dgram d;
  d.data = icmp_message(icmp_dest_unreach, unreach_port, 0, 0, icmp_data);
  arrive(d);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].remote, (socket{peer_addr, 53}));
  EXPECT_EQ(errors[0].type, icmp_dest_unreach);
  EXPECT_EQ(errors[0].code, unreach_port);
  // Once the port is gone, the same error reaches nobody, and a datagram
  // to it is unreachable.
  udp_unbind(&port);
  arrive(d);
  EXPECT_EQ(errors.size(), 1u);
  take_sent();
  arrive_udp(udp_datagram(4000, 5300, {1}));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(take_sent().size(), 1u);
  ASSERT_EQ(udp_bind(&port), 0) << "a port given back can be bound again";
}

}  // namespace
}  // namespace tessary::test
