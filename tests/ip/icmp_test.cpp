// ICMP: echo replies, what is refused, and the error messages with the
// rule that no error is sent about an ICMP message.
#include <gtest/gtest.h>

#include "ip/icmp.h"
#include "ip/ip_state.h"
#include "ip/route.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"
#include "tests/ip/ip_fixture.h"

namespace tessary::test {
namespace {

class IcmpTest : public IpTest {};

TEST_F(IcmpTest, echo_request_gets_the_same_data_back) {
  bytes payload;
  for (int i = 0; i < 64; ++i) payload.push_back(static_cast<uint8_t>(i * 7));
  dgram d;
  d.tos = 0x08;
  d.data = icmp_message(icmp_echo, 0, 0x4242, 0x0102, payload);
  EXPECT_EQ(arrive(d), 0);
  auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  const seen& r = out[0];
  EXPECT_EQ(r.source(), local_addr);
  EXPECT_EQ(r.dest(), peer_addr);
  EXPECT_EQ(r.tos(), 0x08);
  EXPECT_EQ(r.length(), 20 + 8 + 64);
  EXPECT_EQ(r.data(), icmp_message(icmp_echo_reply, 0, 0x4242, 0x0102, payload));
  EXPECT_EQ(ip_layer.icmp.in_count[icmp_echo], 1);
  EXPECT_EQ(ip_layer.icmp.out_count[icmp_echo_reply], 1);
}

TEST_F(IcmpTest, refused_messages_change_only_their_counter) {
  // A bad checksum: its type is not counted.
  dgram bad;
  bad.data = icmp_message(icmp_echo, 0, 1, 2, bytes(4, 9));
  bad.data[7] ^= 0x40;
  arrive(bad);
  EXPECT_EQ(ip_layer.icmp.counters.chksum_err, 1);
  EXPECT_EQ(ip_layer.icmp.in_count[icmp_echo], 0);

  // Arrived as a link broadcast.
  dgram bc;
  bc.data = icmp_message(icmp_echo, 0, 1, 2);
  arrive(bc, 1);
  EXPECT_EQ(ip_layer.icmp.counters.bdcsts, 1);
  EXPECT_EQ(ip_layer.icmp.in_count[icmp_echo], 0);

  // Shorter than an ICMP header, though its checksum adds up.
  dgram runt;
  runt.data = {0x08, 0x00, 0xF7, 0xFF};  // type 8, code 0: sums to 0xFFFF
  arrive(runt);
  EXPECT_EQ(ip_layer.icmp.counters.chksum_err, 1);
  EXPECT_EQ(ip_layer.icmp.in_count[icmp_echo], 0);

  // Types that need no answer are counted and dropped.
  for (uint8_t type : {icmp_redirect, icmp_param_prob, uint8_t{13}, uint8_t{16}, uint8_t{40}}) {
    dgram d;
    d.data = icmp_message(type, 0, 0, 0, bytes(28, 0));
    arrive(d);
  }
  EXPECT_EQ(ip_layer.icmp.in_count[icmp_redirect], 1);
  EXPECT_EQ(ip_layer.icmp.in_count[icmp_param_prob], 1);
  EXPECT_EQ(ip_layer.icmp.in_count[13], 1);
  EXPECT_EQ(ip_layer.icmp.in_count[16], 1);
  EXPECT_TRUE(take_sent().empty());
  for (uint32_t n : ip_layer.icmp.out_count) EXPECT_EQ(n, 0);
}

TEST_F(IcmpTest, all_zero_echo_reply_with_the_other_zero_checksum_is_taken) {
  // An echo request that is all zeros is answered by peers with a reply that
  // is all zeros too, its checksum written as 0000h rather than FFFFh.
  dgram d;
  d.data = bytes(8, 0);
  arrive(d);
  EXPECT_EQ(ip_layer.icmp.counters.chksum_err, 0);
  EXPECT_EQ(ip_layer.icmp.in_count[icmp_echo_reply], 1);
}

TEST_F(IcmpTest, no_error_is_sent_about_an_icmp_message) {
  for (uint8_t type : {icmp_echo, icmp_echo_reply, icmp_dest_unreach}) {
    dgram d;
    d.dest = far_addr;
    d.ttl = 1;
    d.data = icmp_message(type, 0, 1, 1, bytes(8, 0));
    EXPECT_EQ(arrive(d), -1);
  }
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(ip_layer.icmp.counters.icmp, 3);
  EXPECT_EQ(ip_layer.icmp.out_count[icmp_time_exceed], 3);

  // A ping to a host there is no route to ends silently.
  route_reset();
  dgram p;
  p.source = local_addr;
  p.dest = far_addr;
  p.data = icmp_message(icmp_echo, 0, 0, 0);
  EXPECT_EQ(arrive(p), -1);
  EXPECT_EQ(ip_layer.icmp.counters.icmp, 4);
  EXPECT_EQ(ip_layer.loop_queue, nullptr);
}

TEST_F(IcmpTest, error_quotes_the_header_as_it_stands) {
  dgram d;
  d.dest = far_addr;
  d.ttl = 1;
  d.protocol = 17;
  d.tos = 0x10;
  d.options = {0x01, 0x01, 0x01, 0x00};  // padding options are quoted too
  d.data = bytes(20, 0x77);
  EXPECT_EQ(arrive(d), -1);
  auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dest(), peer_addr);
  EXPECT_EQ(out[0].tos(), 0x10);
  EXPECT_EQ(out[0].icmp_type(), icmp_time_exceed);
  EXPECT_EQ(out[0].icmp_code(), 0);
  EXPECT_EQ(out[0].length(), 20 + 8 + 24 + 8);
  bytes quoted = out[0].icmp_body();
  ASSERT_EQ(quoted.size(), 24u + 8u);
  EXPECT_EQ(quoted[8], 0) << "the quoted ttl is the one already used up";
  dgram spent = d;
  spent.ttl = 0;
  bytes expect = spent.wire();
  expect.resize(32);
  EXPECT_EQ(quoted, expect);
  bytes head = out[0].data();
  EXPECT_EQ(bytes(head.begin() + 4, head.begin() + 8), bytes(4, 0));
}

TEST_F(IcmpTest, unreachable_about_a_tcp_segment_reaches_its_connection) {
  socket local{local_addr, 1025}, remote{far_addr, 23};
  tcb* t = tcp_open(&local, &remote, tcp_active, 0, nullptr, nullptr, nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  auto out = take_sent();
  ASSERT_EQ(out.size(), 1u) << "the SYN";
  ASSERT_EQ(out[0].protocol(), 6);
  // The router beyond the peer cannot reach the host: it quotes the SYN's
  // header and its first 8 bytes, which name this host first.
  bytes quoted(out[0].raw.begin(), out[0].raw.begin() + 28);
  quoted[8] = 1;  // the ttl the router saw
  dgram d;
  d.data = icmp_message(icmp_dest_unreach, unreach_host, 0, 0, quoted);
  EXPECT_EQ(arrive(d), 0);
  EXPECT_EQ(ip_layer.icmp.in_count[icmp_dest_unreach], 1);
  EXPECT_EQ(t->icmp_type, icmp_dest_unreach);
  EXPECT_EQ(t->icmp_code, unreach_host);
  EXPECT_EQ(t->state, tcps_closed) << "a connection still opening gives up";
  tcp_delete(t);
  take_sent();
}

TEST_F(IcmpTest, name_lookups_stop_at_the_ends_of_their_tables) {
  EXPECT_STREQ(icmp_type_name(0), "Echo Reply");
  EXPECT_STREQ(icmp_type_name(16), "Information Reply");
  EXPECT_EQ(icmp_type_name(1), nullptr);
  EXPECT_EQ(icmp_type_name(17), nullptr);
  EXPECT_STREQ(icmp_unreach_name(5), "Source route");
  EXPECT_EQ(icmp_unreach_name(6), nullptr);
  EXPECT_STREQ(icmp_exceed_name(1), "Fragment reassembly");
  EXPECT_EQ(icmp_exceed_name(2), nullptr);
}

}  // namespace
}  // namespace tessary::test
