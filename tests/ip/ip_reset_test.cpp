// The IP layer's reset: what IP holds is freed, its settings are back.
#include <gtest/gtest.h>

#include "core/core_state.h"
#include "core/pktbuf.h"
#include "core/timer.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ip_reset.h"
#include "ip/ip_state.h"
#include "ip/ping.h"
#include "ip/ping_wait.h"
#include "ip/reasm.h"
#include "ip/route.h"
#include "ip/udp.h"
#include "tests/ip/ip_fixture.h"

namespace tessary::test {
namespace {

class IpResetTest : public IpTest {};

TEST_F(IpResetTest, frees_what_ip_holds_and_puts_its_settings_back) {
  // A first fragment waiting for the rest, a datagram to ourselves, a host
  // route, and settings and counters away from their start.
  dgram first;
  first.flags_offset = ip_flag_mf;
  first.data = bytes(64, 0x5a);
  arrive(first);
  ASSERT_NE(ip_layer.reasm.list, nullptr);
  pktbuf_enqueue(&ip_layer.loop_queue, pktbuf_from_data("loop", 4));
  ASSERT_EQ(route_add(far_addr, 32, peer_addr, &iface), 0);
  ip_layer.default_ttl = 9;
  ip_layer.next_id = 77;
  ip_layer.reasm.max_bytes = 100;
  ip_layer.reasm.refused = 4;
  ip_layer.icmp.out_count[icmp_echo_reply] = 3;
  ASSERT_NE(ip_layer.counters.total, 0u);
  // An interval ping and a one-shot request waiting for its reply, each
  // with its timer running, and a bound UDP port.
  ping_entry* interval = ping_add(far_addr);
  ASSERT_NE(interval, nullptr);
  interval->timer.start = 18;
  interval->timer.func = ping_tick;
  interval->timer.arg = interval;
  timer_start(&interval->timer);
  ping_wait_start(far_addr, 5);
  ASSERT_NE(ip_layer.ping.waits, nullptr);
  udp_port bound{};
  bound.port = 1053;
  ASSERT_EQ(udp_bind(&bound), 0);

  ip_reset();
  EXPECT_EQ(ip_layer.reasm.list, nullptr);
  EXPECT_EQ(ip_layer.reasm.bytes, 0u);
  EXPECT_EQ(ip_layer.loop_queue, nullptr);
  EXPECT_EQ(route_find(far_addr), nullptr);
  EXPECT_EQ(route_find(peer_addr), nullptr) << "the default route is gone too";
  EXPECT_EQ(ip_layer.local_address, 0u);
  EXPECT_EQ(ip_layer.default_ttl, 255);
  EXPECT_EQ(ip_layer.next_id, 0);
  EXPECT_EQ(ip_layer.reasm.max_bytes, reasm_max_default);
  EXPECT_EQ(ip_layer.reasm.refused, 0);
  EXPECT_EQ(ip_layer.icmp.out_count[icmp_echo_reply], 0);
  EXPECT_EQ(ip_layer.counters.total, 0u);
  EXPECT_EQ(core_layer.timers.list, nullptr) << "a ping's timer still runs";
  EXPECT_EQ(ip_layer.ping.waits, nullptr);
  for (ping_entry* head : ip_layer.ping.table) EXPECT_EQ(head, nullptr);
  EXPECT_EQ(ip_layer.udp.ports, nullptr);
  EXPECT_EQ(udp_bind(&bound), 0) << "the port is free again";
  udp_unbind(&bound);
}

}  // namespace
}  // namespace tessary::test
