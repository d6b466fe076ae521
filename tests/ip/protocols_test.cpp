// The protocols above IP: a registered protocol gets its datagrams and the
// ICMP errors quoting them; one that nobody registered is unreachable.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "ip/protocols.h"
#include "ip/udp.h"
#include "tests/ip/ip_fixture.h"

namespace tessary::test {
namespace {

constexpr uint8_t proto_test = 99;  // no protocol of this host's

struct delivery {
  uint8_t protocol;
  ipaddr source;
  ipaddr dest;
  uint16_t length;
  bytes data;
};
struct error_report {
  ipaddr source;
  ipaddr dest;
  uint8_t type;
  uint8_t code;
  bytes quoted;
};
std::vector<delivery> delivered;
std::vector<error_report> errors;

void record_datagram(pktbuf* chain, uint8_t protocol, ipaddr source, ipaddr dest, uint8_t, uint16_t length,
                     int) {
  delivered.push_back({protocol, source, dest, length, bytes_of(chain)});
  pktbuf_free_chain(chain);
}

void record_error(ipaddr source, ipaddr dest, uint8_t type, uint8_t code, const pktbuf* chain) {
  errors.push_back({source, dest, type, code, bytes_of(chain)});
}

// Any other handler, to tell which of two registrations won.
void drop_datagram(pktbuf* chain, uint8_t, ipaddr, ipaddr, uint8_t, uint16_t, int) {
  pktbuf_free_chain(chain);
}

class IpProtocolsTest : public IpTest {
 protected:
  void SetUp() override {
    IpTest::SetUp();
    delivered.clear();
    errors.clear();
  }
  void TearDown() override {
    // A row cannot be given back; the next test's registration replaces it.
    ip_register_protocol(proto_test, drop_datagram, nullptr);
    IpTest::TearDown();
  }
};

TEST_F(IpProtocolsTest, tcp_is_registered_at_start_up_and_icmp_is_ip_s_own) {
  EXPECT_NE(ip_protocol_handler(ip_proto_tcp), nullptr);
  EXPECT_NE(ip_protocol_error_handler(ip_proto_tcp), nullptr);
  EXPECT_EQ(ip_protocol_handler(ip_proto_udp), udp_accept);
  EXPECT_EQ(ip_protocol_error_handler(ip_proto_udp), udp_icmp_error);
  EXPECT_EQ(ip_protocol_handler(ip_proto_icmp), nullptr);
}

TEST_F(IpProtocolsTest, a_registered_protocol_gets_its_datagrams_without_the_header) {
  ASSERT_TRUE(ip_register_protocol(proto_test, record_datagram, record_error));
  EXPECT_EQ(ip_protocol_handler(proto_test), record_datagram);
  dgram d;
  d.protocol = proto_test;
  d.data = {1, 2, 3, 4, 5};
  EXPECT_EQ(arrive(d), 0);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].protocol, proto_test);
  EXPECT_EQ(delivered[0].source, peer_addr);
  EXPECT_EQ(delivered[0].dest, local_addr);
  EXPECT_EQ(delivered[0].length, 5u);
  EXPECT_EQ(delivered[0].data, d.data);
  EXPECT_EQ(ip_layer.counters.badproto, 0);
  EXPECT_TRUE(take_sent().empty()) << "a delivered datagram is not answered";
}

TEST_F(IpProtocolsTest, registering_again_replaces_the_handlers) {
  ASSERT_TRUE(ip_register_protocol(proto_test, drop_datagram, nullptr));
  ASSERT_TRUE(ip_register_protocol(proto_test, record_datagram, record_error));
  EXPECT_EQ(ip_protocol_error_handler(proto_test), record_error);
  EXPECT_FALSE(ip_register_protocol(proto_test, nullptr, nullptr)) << "a protocol needs a handler";
  EXPECT_EQ(ip_protocol_handler(proto_test), record_datagram);
}

TEST_F(IpProtocolsTest, the_table_refuses_a_protocol_past_its_rows) {
  // TCP, UDP and the test protocol hold three rows; fill the rest.
  ASSERT_TRUE(ip_register_protocol(proto_test, drop_datagram, nullptr));
  int taken = 0;
  uint8_t p = 200;
  for (; taken < ip_max_protocols && ip_register_protocol(p, drop_datagram, nullptr); ++p) ++taken;
  EXPECT_EQ(taken, ip_max_protocols - 3);
  EXPECT_EQ(ip_protocol_handler(p), nullptr);
  // The extra rows stay (a row is never given back), but they only drop.
}

TEST_F(IpProtocolsTest, icmp_errors_reach_the_protocol_of_the_quoted_datagram) {
  ASSERT_TRUE(ip_register_protocol(proto_test, record_datagram, record_error));
  struct row {
    uint8_t type;
    uint8_t code;
  };
  for (row r : {row{icmp_dest_unreach, 3}, row{icmp_source_quench, 0}, row{icmp_time_exceed, 0}}) {
    SCOPED_TRACE(static_cast<int>(r.type));
    errors.clear();
    dgram quoted;  // a datagram this host sent to the peer
    quoted.protocol = proto_test;
    quoted.source = local_addr;
    quoted.dest = peer_addr;
    quoted.data = {9, 8, 7, 6, 5, 4, 3, 2};
    dgram d;
    d.data = icmp_message(r.type, r.code, 0, 0, quoted.wire());
    EXPECT_EQ(arrive(d), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].source, local_addr);
    EXPECT_EQ(errors[0].dest, peer_addr);
    EXPECT_EQ(errors[0].type, r.type);
    EXPECT_EQ(errors[0].code, r.code);
    EXPECT_EQ(errors[0].quoted, quoted.data);
  }
  EXPECT_TRUE(delivered.empty());
}

}  // namespace
}  // namespace tessary::test
