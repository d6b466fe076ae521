// Forwarding: time to live, routes, fragmentation to the MTU, and the
// record-route and source-route options.
#include <gtest/gtest.h>

#include "ip/icmp.h"
#include "ip/ip_state.h"
#include "ip/route.h"
#include "tests/ip/ip_fixture.h"

namespace tessary::test {
namespace {

// Drives datagrams through IP and checks what this host passes on or answers with an ICMP error.
// Each test fills in a dgram, hands it to arrive and reads back with take_sent what would have
// left. take_sent also empties that record, so arrivals checked apart need a call between them.
// The tests share the fixture's iface, whose mtu several of them lower, the route table and the
// ICMP counters. numbered supplies data in which a misplaced fragment shows, and header_ok checks
// the header of each fragment.
class ForwardTest : public IpTest {
 protected:
  // The Internet checksum over a header, its own checksum field included, comes to 0 when that
  // field is right. hlen takes in the options and leaves out the data. The chain is made for this
  // check alone, so it is freed here.
  static bool header_ok(const seen& s) {
    pktbuf* c = chain_of(s.raw);
    bool ok = ip_checksum(nullptr, c, static_cast<uint16_t>(s.hlen())) == 0;
    pktbuf_free_chain(c);
    return ok;
  }
  // Mixing in the high part of the index keeps the pattern from repeating every 256 bytes: byte 0
  // is 0, byte 256 is 0 ^ 1 = 1.
  static bytes numbered(std::size_t n) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i ^ (i >> 8));
    return b;
  }
};

// A datagram of 1006 bytes and the data sizes its fragments must have. A full fragment holds the
// MTU less the header, rounded down to a multiple of 8 because offsets count in eights: 296 - 20 =
// 276 gives 272, and 986 = 3 * 272 + 170. Eight bytes of options make it 268, so 264, and 978 = 3
// * 264 + 186.
struct frag_case {
  uint16_t flags_offset;  // what the datagram itself carries
  bytes options;
  uint16_t mtu;
  std::vector<std::size_t> sizes;
};

TEST_F(ForwardTest, big_datagram_leaves_in_fragments_of_the_mtu) {
  const bytes timestamp = {0x44, 8, 5, 0, 0, 0, 0, 0};
  const frag_case cases[] = {
      {0, {}, 296, {272, 272, 272, 170}},
      {ip_flag_mf, {}, 296, {272, 272, 272, 170}},  // itself a fragment, not the last
      {ip_flag_mf | 10, {}, 296, {272, 272, 272, 170}},
      {0, timestamp, 296, {264, 264, 264, 186}},
      {0, {}, 68, std::vector<std::size_t>(20, 48)},  // 20 of 48 and one of 26
  };
  for (const auto& k : cases) {
    dgram d;
    d.dest = far_addr;
    d.protocol = 17;
    d.flags_offset = k.flags_offset;
    d.options = k.options;
    d.data = numbered(1006 - 20 - k.options.size());
    iface.mtu = k.mtu;
    std::vector<std::size_t> sizes = k.sizes;
    if (k.mtu == 68) sizes.push_back(26);
    SCOPED_TRACE(testing::Message() << "mtu " << k.mtu << " flags " << std::hex << k.flags_offset);
    EXPECT_EQ(arrive(d), 0);
    auto out = take_sent();
    ASSERT_EQ(out.size(), sizes.size());
    bytes joined;
    // A datagram that is itself a fragment keeps its place: field 10 is byte 80, so its second
    // piece starts at 80 + 272 = 352 and carries 44.
    unsigned offset = (k.flags_offset & ip_offset_mask) * 8u;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const seen& f = out[i];
      bool last = i + 1 == out.size();
      EXPECT_EQ(f.data().size(), sizes[i]) << "fragment " << i;
      EXPECT_EQ(f.length(), f.hlen() + sizes[i]);
      EXPECT_LE(f.length(), k.mtu);
      EXPECT_EQ(f.flags_offset() & ip_offset_mask, offset / 8) << "fragment " << i;
      // The last piece takes the flag of the datagram that was cut. Clearing it on a middle
      // fragment would make the receiver take its end for the end of the whole.
      EXPECT_EQ(f.flags_offset() & ip_flag_mf, last ? (k.flags_offset & ip_flag_mf) : ip_flag_mf);
      EXPECT_EQ(f.options(), k.options);
      EXPECT_EQ(f.id(), d.id);
      EXPECT_EQ(f.ttl(), d.ttl - 1);
      EXPECT_EQ(f.source(), d.source);
      EXPECT_EQ(f.dest(), d.dest);
      EXPECT_TRUE(header_ok(f));
      bytes part = f.data();
      joined.insert(joined.end(), part.begin(), part.end());
      offset += static_cast<unsigned>(sizes[i]);
    }
    EXPECT_EQ(joined, d.data);
  }
}

TEST_F(ForwardTest, fragment_field_values_for_1006_bytes_through_296) {
  dgram d;
  d.dest = far_addr;
  d.protocol = 17;
  d.data = numbered(986);
  iface.mtu = 296;
  arrive(d);
  auto out = take_sent();
  ASSERT_EQ(out.size(), 4u);
  // 272 / 8 = 34, so the offsets go up by 34. The fourth ends the datagram, 102 * 8 + 170 = 986,
  // and has no more-fragments flag.
  const uint16_t fields[] = {ip_flag_mf | 0, ip_flag_mf | 34, ip_flag_mf | 68, 102};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i].flags_offset(), fields[i]) << i;
}

TEST_F(ForwardTest, dont_fragment_too_big_gets_fragmentation_needed) {
  dgram d;
  d.dest = far_addr;
  d.protocol = 17;
  d.flags_offset = ip_flag_df;
  d.data = numbered(300);
  iface.mtu = 296;
  EXPECT_EQ(arrive(d), -1);
  auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dest(), peer_addr);
  EXPECT_EQ(out[0].icmp_type(), icmp_dest_unreach);
  EXPECT_EQ(out[0].icmp_code(), unreach_fragment);
  // Exactly the MTU goes whole.
  d.data.resize(276);
  EXPECT_EQ(arrive(d), 0);
  out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].length(), 296);
}

TEST_F(ForwardTest, time_to_live_runs_out) {
  // A ttl of 2 leaves as 1, and 1 is used up here. An arriving 0 must be refused too, not wrap
  // round to 255; the quoted header shows 0 in both refused cases.
  const std::pair<uint8_t, bool> cases[] = {{2, true}, {1, false}, {0, false}};
  for (auto [ttl, forwarded] : cases) {
    SCOPED_TRACE(int{ttl});
    dgram d;
    d.dest = far_addr;
    d.protocol = 17;
    d.ttl = ttl;
    d.data = numbered(10);
    EXPECT_EQ(arrive(d), forwarded ? 0 : -1);
    auto out = take_sent();
    ASSERT_EQ(out.size(), 1u);
    if (forwarded) {
      EXPECT_EQ(out[0].ttl(), 1);
      EXPECT_EQ(out[0].dest(), far_addr);
    } else {
      EXPECT_EQ(out[0].dest(), peer_addr);
      EXPECT_EQ(out[0].icmp_type(), icmp_time_exceed);
      EXPECT_EQ(out[0].icmp_code(), 0);
      EXPECT_EQ(out[0].icmp_body().at(8), 0) << "quoted ttl";
    }
  }
}

TEST_F(ForwardTest, no_route_gets_host_unreachable) {
  route_reset();
  dgram d;
  d.dest = far_addr;
  d.protocol = 17;
  d.data = numbered(10);
  EXPECT_EQ(arrive(d), -1);
  // The message to the peer has no route either, and it is ICMP: nothing
  // leaves and nothing loops.
  EXPECT_TRUE(take_sent().empty());
  // out_count rises even for an error that is then withheld: one about the datagram, one about
  // that error finding no route. counters.icmp counts the one withheld, which ends the chain.
  EXPECT_EQ(ip_layer.icmp.out_count[icmp_dest_unreach], 2) << "the error, and the one not sent about it";
  EXPECT_EQ(ip_layer.icmp.counters.icmp, 1);

  // When this host was the source, the message comes back over the
  // loopback queue.
  EXPECT_EQ(ip_transmit(local_addr, far_addr, 17, 0, 0, chain_of(numbered(10)), 0, 0, 0), -1);
  // The routes are still gone, but an error addressed to local_addr needs none. It waits on the
  // queue, so in_count rises only once run_loopback has run.
  ASSERT_NE(ip_layer.loop_queue, nullptr);
  run_loopback();
  EXPECT_EQ(ip_layer.icmp.in_count[icmp_dest_unreach], 1);
}

TEST_F(ForwardTest, longest_prefix_wins_and_the_default_catches_the_rest) {
  slip_port narrow{}, wide{};
  narrow.mtu = 500;
  narrow.send = iface.send;
  wide.mtu = 700;
  wide.send = iface.send;
  EXPECT_EQ(route_mtu(far_addr), 1006) << "the default route";
  // The lookup above is what puts the default route for far_addr in the cache; without it the next
  // check could not catch a stale entry.
  EXPECT_EQ(route_add(0xC0A80000, 16, 0x0A000001, &wide), 0);
  EXPECT_EQ(route_mtu(far_addr), 700) << "a cached lookup must not outlive a new route";
  EXPECT_EQ(route_add(0xC0A80500, 24, 0, &narrow), 0);
  EXPECT_EQ(route_mtu(far_addr), 500);
  EXPECT_EQ(route_mtu(0xC0A80601), 700);
  EXPECT_EQ(route_mtu(0x08080808), 1006);
  EXPECT_EQ(route_add(0x01020304, 8, 0, nullptr), -1);
  // A host route: the target is masked to 32 bits, longer prefixes capped.
  EXPECT_EQ(route_add(far_addr, 40, 0, &iface), 0);
  EXPECT_EQ(route_mtu(far_addr), 1006);
  // The route's gateway is the next hop; no gateway means the destination.
  dgram d;
  d.dest = 0xC0A80601;
  d.protocol = 17;
  d.data = numbered(4);
  arrive(d);
  d.dest = far_addr;
  arrive(d);
  auto out = take_sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].hop, 0x0A000001u);
  EXPECT_EQ(out[1].hop, far_addr);

  // narrow and wide are locals that routes point at, so the table is emptied while they still
  // exist.
  route_reset();
  EXPECT_EQ(route_find(far_addr), nullptr);
  EXPECT_EQ(route_mtu(far_addr), 0);
}

TEST_F(ForwardTest, failed_send_drops_the_rest_of_the_fragments) {
  // The failing send still records what it was given, so take_sent counts attempts: of four
  // fragments one is recorded and three were not tried.
  send_result = -1;
  dgram d;
  d.dest = far_addr;
  d.protocol = 17;
  d.data = numbered(986);
  iface.mtu = 296;
  EXPECT_EQ(arrive(d), -1);
  EXPECT_EQ(take_sent().size(), 1u);
}

// Options are laid out from option offset 0 in these cases.
struct option_case {
  const char* what;
  bytes options;
  ipaddr dest;
  bool forwarded;
  ipaddr new_dest;
  bytes options_after;
  // Counted from the start of the IP header: an option at option offset 0 is at 20, one behind a
  // single padding octet at 21. With forwarded false, -1 means the datagram is delivered here.
  int param_problem_pointer;  // -1: none
};

TEST_F(ForwardTest, options_are_run_on_every_datagram) {
  const bytes a = {192, 168, 5, 9};  // far_addr
  const bytes me = {10, 0, 0, 2};
  auto cat = [](std::initializer_list<bytes> parts) {
    bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  // These options are type, length, pointer, then address slots. The pointer counts from 1 at the
  // type octet, so 4 is the first slot, and 8 with length 7 means none is left. Forwarding writes
  // this host's address into the slot and moves the pointer on by 4. A source route first takes
  // the slot's address as the new destination, and does so only when the datagram is addressed to
  // this host.
  const option_case cases[] = {
      {"record route with room", cat({{7, 11, 4}, bytes(8, 0), {0}}), far_addr, true, far_addr,
       cat({{7, 11, 8}, me, bytes(4, 0), {0}}), -1},
      {"record route full", cat({{7, 7, 8}, a, {0}}), far_addr, false, 0, {}, 20},
      {"record route full, for this host", cat({{1, 7, 7, 8}, a}), local_addr, false, 0, {}, 21},
      {"record route without room for an address", cat({{7, 6, 4}, {0, 0, 0}, {0, 0}}), far_addr, false, 0,
       {}, 20},
      {"loose source route through this host", cat({{0x83, 7, 4}, a, {0}}), local_addr, true, far_addr,
       cat({{0x83, 7, 8}, me, {0}}), -1},
      {"loose source route not yet at this host", cat({{0x83, 7, 4}, a, {0}}), far_addr, true, far_addr,
       cat({{0x83, 7, 4}, a, {0}}), -1},
      {"strict source route, next hop is the destination", cat({{0x89, 7, 4}, a, {0}}), local_addr, true,
       far_addr, cat({{0x89, 7, 8}, me, {0}}), -1},
      {"timestamp passes unchanged", cat({{0x44, 8, 5, 0}, bytes(4, 0)}), far_addr, true, far_addr,
       cat({{0x44, 8, 5, 0}, bytes(4, 0)}), -1},
      {"length octet 0 ends the walk", cat({{0x44, 0, 5, 0}, {7, 7, 8, 0}}), far_addr, true, far_addr,
       cat({{0x44, 0, 5, 0}, {7, 7, 8, 0}}), -1},
      {"length octet 1 ends the walk", cat({{0x44, 1}, {7, 7, 8, 0, 0, 0}}), far_addr, true, far_addr,
       cat({{0x44, 1}, {7, 7, 8, 0, 0, 0}}), -1},
      {"length past the options ends the walk", cat({{0x83, 40, 4}, a, {0}}), local_addr, false, 0, {}, -1},
      {"length octet missing", cat({{1, 1, 1, 0x83}}), far_addr, true, far_addr, cat({{1, 1, 1, 0x83}}), -1},
      {"source route pointer without room for an address", cat({{0x83, 7, 5}, a, {0}}), local_addr, false,
       0, {}, -1},
      {"end of options stops the walk", cat({{0}, {7, 7, 8}, a}), far_addr, true, far_addr,
       cat({{0}, {7, 7, 8}, a}), -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    dgram d;
    d.dest = k.dest;
    d.protocol = 99;  // no protocol of this host's
    d.options = k.options;
    d.data = numbered(12);
    int r = arrive(d);
    auto out = take_sent();
    if (k.forwarded) {
      EXPECT_EQ(r, 0);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].dest(), k.new_dest);
      EXPECT_EQ(out[0].options(), k.options_after);
      EXPECT_EQ(out[0].data(), d.data);
    } else if (k.param_problem_pointer >= 0) {
      EXPECT_EQ(r, -1);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].dest(), peer_addr);
      EXPECT_EQ(out[0].icmp_type(), icmp_param_prob);
      EXPECT_EQ(out[0].icmp_code(), 0);
      bytes m = out[0].data();
      EXPECT_EQ(bytes(m.begin() + 4, m.begin() + 8), (bytes{static_cast<uint8_t>(k.param_problem_pointer), 0, 0, 0}));
    } else {
      // Addressed to this host and left alone: delivered (an unknown
      // protocol here, so answered with protocol unreachable).
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].icmp_type(), icmp_dest_unreach);
      EXPECT_EQ(out[0].icmp_code(), unreach_protocol);
    }
  }
}

TEST_F(ForwardTest, strict_source_route_through_a_gateway_fails) {
  ASSERT_EQ(route_add(0, 0, peer_addr, &iface), 0);  // default route now through a gateway
  dgram d;
  d.dest = local_addr;
  d.protocol = 17;
  d.options = {0x89, 7, 4, 192, 168, 5, 9, 0};
  d.data = numbered(12);
  // A strict route needs the next address to be a direct neighbour. The route to far_addr now has
  // a gateway, so one hop cannot reach it.
  EXPECT_EQ(arrive(d), -1);
  auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].icmp_type(), icmp_dest_unreach);
  EXPECT_EQ(out[0].icmp_code(), unreach_source_route);
  // The loose form goes through the gateway.
  d.options[0] = 0x83;
  EXPECT_EQ(arrive(d), 0);
  out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].hop, peer_addr);
  EXPECT_EQ(out[0].dest(), far_addr);
}

}  // namespace
}  // namespace tessary::test
