// Datagram input: the checks and their counters, the data cut to the total
// length, protocol dispatch, the loopback queue.
#include <gtest/gtest.h>

#include <cstring>

#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "ip/ping.h"
#include "tests/ip/ip_fixture.h"

namespace tessary::test {
namespace {

// Drives IP input and output through the recording interface and checks the counters, the return
// value and the exact bytes that leave. Most tests build a datagram, change one property, hand it
// to ip_accept and then read the outcome from ip_layer and take_sent. Datagrams to this host's own
// address take a detour through the loopback queue, which moves only when ip_loop_poll is called.
// The last tests go the other way, through ip_transmit and the header encoder and decoder.
class IpInputTest : public IpTest {};

struct bad_case {
  const char* what;
  dgram d;
  std::size_t cut_to;  // 0: as built
  // Names the one error counter the case should raise, so a single loop can check every case.
  uint32_t ip_counters_t::*counter;
};

TEST_F(IpInputTest, bad_datagrams_count_once_and_are_dropped) {
  dgram ok;
  ok.data = icmp_message(icmp_echo, 0, 1, 1, bytes(8, 0x55));
  // Copies the good datagram before changing it, so no case inherits another's damage.
  auto with = [&](auto change) {
    dgram d = ok;
    change(d);
    return d;
  };
  // The unchanged datagram is 36 bytes: a 20-byte header, 8 bytes of ICMP header and 8 of data. A
  // total length of 37 is therefore one too many, and a header length of 15 words claims 60 bytes
  // where 30 arrive. The case with both a bad checksum and version 6 expects only chksum_err,
  // which pins the checksum test ahead of the version test.
  const bad_case cases[] = {
      {"19 bytes", ok, 19, &ip_counters_t::runt},
      {"header length 16", with([](dgram& d) { d.ihl = 4; }), 0, &ip_counters_t::len_err},
      {"header longer than what arrived", with([](dgram& d) { d.ihl = 15; d.data.resize(10); }), 0,
       &ip_counters_t::len_err},
      {"version 6", with([](dgram& d) { d.version = 6; }), 0, &ip_counters_t::vers_err},
      {"damaged header, version 6", with([](dgram& d) { d.version = 6; d.bad_checksum = true; }), 0,
       &ip_counters_t::chksum_err},
      {"damaged header", with([](dgram& d) { d.bad_checksum = true; }), 0, &ip_counters_t::chksum_err},
      {"total length below the header", with([](dgram& d) { d.total_length = 12; }), 0,
       &ip_counters_t::len_err},
      {"total length beyond what arrived", with([](dgram& d) { d.total_length = 20 + 16 + 1; }), 0,
       &ip_counters_t::len_err},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ip_layer.counters = {};
    bytes w = k.d.wire();
    if (k.cut_to) w.resize(k.cut_to);
    // Segments of 7 bytes spread the 20-byte header over three buffers, so the checks must cope
    // with a header that is not contiguous.
    EXPECT_EQ(ip_accept(chain_of(w, {7}), 0), -1);
    ip_counters_t expect{};
    expect.total = 1;
    expect.*k.counter = 1;
    const ip_counters_t& got = ip_layer.counters;
    // Comparing the whole struct also catches a second counter moving, not just the expected one
    // staying still.
    EXPECT_EQ(std::memcmp(&got, &expect, sizeof expect), 0)
        << "runt " << got.runt << " len " << got.len_err << " vers " << got.vers_err << " chksum " << got.chksum_err;
    EXPECT_EQ(ip_layer.icmp.in_count[icmp_echo], 0);
    EXPECT_TRUE(take_sent().empty());
  }
}

TEST_F(IpInputTest, data_is_cut_to_the_total_length) {
  dgram d;
  d.data = icmp_message(icmp_echo, 0, 7, 9, bytes(16, 0xA5));
  bytes w = d.wire();
  // The header still says 44 bytes while 54 arrive. If the extra bytes reached ICMP, they would be
  // covered by its checksum or echoed back in the reply.
  w.insert(w.end(), 10, 0xEE);  // 10 bytes of line noise after the datagram
  EXPECT_EQ(ip_accept(chain_of(w), 0), 0);
  auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].length(), 20 + 8 + 16);
  EXPECT_EQ(out[0].icmp_body(), bytes(16, 0xA5));
}

TEST_F(IpInputTest, datagram_without_data_reaches_no_protocol) {
  dgram d;  // ICMP, total length 20
  EXPECT_EQ(arrive(d), 0);
  EXPECT_EQ(ip_layer.counters.total, 1u);
  for (uint32_t n : ip_layer.icmp.in_count) EXPECT_EQ(n, 0);
  // An empty message passed on to ICMP could show up here as a checksum error, so zero confirms
  // that it was never handed over.
  EXPECT_EQ(ip_layer.icmp.counters.chksum_err, 0);
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(IpInputTest, unknown_protocol_gets_protocol_unreachable_quoting_8_data_bytes) {
  for (std::size_t n : {3u, 8u, 30u}) {
    SCOPED_TRACE(n);
    ip_layer.counters = {};
    dgram d;
    d.protocol = 99;  // no protocol of this host's
    for (std::size_t i = 0; i < n; ++i) d.data.push_back(static_cast<uint8_t>(i + 1));
    EXPECT_EQ(arrive(d), 0);
    EXPECT_EQ(ip_layer.counters.badproto, 1);
    auto out = take_sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].source(), local_addr);
    EXPECT_EQ(out[0].dest(), peer_addr);
    EXPECT_EQ(out[0].icmp_type(), icmp_dest_unreach);
    EXPECT_EQ(out[0].icmp_code(), unreach_protocol);
    bytes quoted = d.wire();
    // The quote is the 20-byte header plus at most 8 data bytes: 23 bytes for n = 3, and 28 for
    // both 8 and 30.
    quoted.resize(20 + std::min<std::size_t>(n, 8));
    EXPECT_EQ(out[0].icmp_body(), quoted);
  }
  // Arrived as a broadcast: counted, not answered.
  dgram d;
  d.protocol = 99;
  d.data = {1, 2, 3};
  arrive(d, 1);
  // The counters were last cleared in the loop's final round, which left badproto at 1, so the
  // broadcast brings it to 2.
  EXPECT_EQ(ip_layer.counters.badproto, 2);
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(IpInputTest, datagram_from_this_host_to_itself_waits_on_the_loopback_queue) {
  ip_layer.ping.clock = 5;
  dgram d;
  d.source = d.dest = local_addr;  // arrived on the line with this host's own address
  d.data = icmp_message(icmp_echo, 0, 0, 5, bytes(45, 0x42));
  // The 73 bytes go in as seven segments, so the checks below show that the queue holds them
  // joined into one.
  EXPECT_EQ(ip_accept(chain_of(d.wire(), {11}), 0), 0);
  EXPECT_EQ(ip_layer.icmp.in_count[icmp_echo], 0) << "delivered at once";
  ASSERT_NE(ip_layer.loop_queue, nullptr);
  EXPECT_EQ(ip_layer.loop_queue->next, nullptr) << "not one contiguous segment";
  EXPECT_EQ(ip_layer.loop_queue->anext, nullptr);
  EXPECT_EQ(bytes_of(ip_layer.loop_queue), d.wire());

  // The next pass delivers the request; its reply, also to this host,
  // waits for the pass after.
  ip_loop_poll();
  EXPECT_EQ(ip_layer.icmp.in_count[icmp_echo], 1);
  EXPECT_EQ(ip_layer.icmp.out_count[icmp_echo_reply], 1);
  ASSERT_NE(ip_layer.loop_queue, nullptr);
  // Delivering the echo reply prints a line, so capture has to start before this second poll.
  testing::internal::CaptureStdout();
  ip_loop_poll();
  std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ip_layer.icmp.in_count[icmp_echo_reply], 1);
  EXPECT_EQ(shown, "10.0.0.2: echo reply id 0 seq 5, 0 ms\n");
  EXPECT_EQ(ip_layer.loop_queue, nullptr);
  EXPECT_TRUE(take_sent().empty());
  // Each datagram is counted once, although each also passes through the loopback queue.
  EXPECT_EQ(ip_layer.counters.total, 2u) << "the request and this host's reply";
}

// This host's own datagrams leave with the time to live they were given
// (the default that ip ttl shows, or the caller's), none used up here; a
// time to live of 1 still leaves.
TEST_F(IpInputTest, own_datagrams_leave_with_the_ttl_they_were_given) {
  const uint8_t saved = ip_layer.default_ttl;
  // A given value of 0 selects the default: default 64 with 0 given leaves as 64, while default
  // 255 with 30 given leaves as 30.
  struct { uint8_t default_ttl, given, leaves; } cases[] = {
      {255, 0, 255}, {64, 0, 64}, {1, 0, 1}, {255, 1, 1}, {255, 30, 30},
  };
  for (const auto& c : cases) {
    ip_layer.default_ttl = c.default_ttl;
    EXPECT_EQ(ip_transmit(local_addr, far_addr, 17, 0, c.given, chain_of(bytes(4, 1)), 0, 0, 0), 0);
    auto out = take_sent();
    ASSERT_EQ(out.size(), 1u) << int{c.given};
    EXPECT_EQ(out[0].ttl(), c.leaves) << "default " << int{c.default_ttl} << " given " << int{c.given};
  }
  ip_layer.default_ttl = saved;
}

TEST_F(IpInputTest, sending_counts_in_total_and_leaves_with_the_default_ttl) {
  pktbuf* data = chain_of(bytes(12, 0x33));
  EXPECT_EQ(ip_transmit(local_addr, far_addr, 17, 0x10, 0, data, 0, 0, 0), 0);
  // No data at all is allowed and sends a bare header. The final argument of 1 sets the
  // don't-fragment flag checked below.
  EXPECT_EQ(ip_transmit(local_addr, far_addr, 17, 0, 0, nullptr, 0, 0, 1), 0);
  auto out = take_sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(ip_layer.counters.total, 2u);
  EXPECT_EQ(out[0].ttl(), 255);
  // The reset in SetUp puts next_id back to 0, so the two datagrams get ids 0 and 1.
  EXPECT_EQ(out[0].id(), 0);
  EXPECT_EQ(out[1].id(), 1);
  EXPECT_EQ(out[0].tos(), 0x10);
  EXPECT_EQ(out[0].length(), 32);
  EXPECT_EQ(out[0].flags_offset(), 0);
  EXPECT_EQ(out[1].flags_offset(), ip_flag_df);
  EXPECT_EQ(out[0].data(), bytes(12, 0x33));
  // The default route was added with gateway 0, so the next hop is the destination itself.
  EXPECT_EQ(out[0].hop, far_addr);
  pktbuf* c = chain_of(out[0].raw);
  // Summing a header together with its own stored checksum gives 0 when the checksum is right.
  EXPECT_EQ(ip_checksum(nullptr, c, 20), 0);
  pktbuf_free_chain(c);
}

TEST_F(IpInputTest, header_round_trips_with_options) {
  ip_header h{};
  h.tos = 0xB8;
  h.length = 28 + 3;
  h.id = 0xBEEF;
  h.flags_offset = ip_flag_mf | 3;
  h.ttl = 9;
  h.protocol = 6;
  h.source = peer_addr;
  h.dest = far_addr;
  h.optlen = 8;
  const uint8_t opts[8] = {0x44, 8, 5, 0, 1, 2, 3, 4};
  std::memcpy(h.options, opts, 8);
  pktbuf* c = ip_header_put(h, chain_of({7, 8, 9}));
  ASSERT_NE(c, nullptr);
  // Version 4 in the high half and 7 words in the low half: 20 fixed bytes plus 8 of options make
  // 28.
  EXPECT_EQ(bytes_of(c).at(0), 0x47);
  EXPECT_EQ(ip_checksum(nullptr, c, 28), 0);
  ip_header back{};
  // Returns the header length and also takes the header off the chain, which is why only 7, 8, 9
  // remain further down.
  EXPECT_EQ(ip_header_get(back, &c), 28);
  EXPECT_EQ(back.version, 4);
  EXPECT_EQ(back.tos, h.tos);
  EXPECT_EQ(back.length, h.length);
  EXPECT_EQ(back.id, h.id);
  EXPECT_EQ(back.flags_offset, h.flags_offset);
  EXPECT_EQ(back.ttl, h.ttl);
  EXPECT_EQ(back.protocol, h.protocol);
  EXPECT_EQ(back.source, h.source);
  EXPECT_EQ(back.dest, h.dest);
  EXPECT_EQ(back.optlen, 8);
  EXPECT_EQ(std::memcmp(back.options, opts, 8), 0);
  EXPECT_EQ(bytes_of(c), (bytes{7, 8, 9}));
  pktbuf_free_chain(c);

  // A header that announces more than the chain holds is no header.
  dgram d;
  d.options = bytes(12, 1);
  bytes w = d.wire();
  // The 12 option bytes make the header 32 bytes long. Cutting at 26 keeps the fixed part whole
  // but ends inside the options.
  w.resize(26);
  pktbuf* cut = chain_of(w);
  EXPECT_EQ(ip_header_get(back, &cut), -1);
  // The chain still belongs to the caller after a failed parse, so the test frees it.
  pktbuf_free_chain(cut);
}

}  // namespace
}  // namespace tessary::test
