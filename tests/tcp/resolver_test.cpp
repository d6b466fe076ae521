// The resolver's lookups without a network: queries caught at the
// interface, replies handed to UDP as if from the line. Retries and the
// round that ends in no answer, the names a search domain makes, an alias
// whose target is asked again, the cache's TTL and its bound, and F10's
// give-up, each with the arena back where it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/core_reset.h"
#include "core/name_lookup.h"
#include "core/pktbuf.h"
#include "core/timer.h"
#include "ip/ip.h"
#include "ip/ip_reset.h"
#include "ip/ip_state.h"
#include "ip/route.h"
#include "ip/udp.h"
#include "link/slip.h"
#include "platform/clock.h"
#include "tcp/resolver.h"
#include "tcp/resolver_cache.h"
#include "tcp/tcb.h"
#include "tcp/tcp_layer_state.h"
#include "tcp/tcp_reset_layer.h"
#include "tests/harness/arena_check.h"
#include "wire/dns_message.h"
#include "wire/tcp_header.h"
#include "wire/tcp_options.h"

namespace tessary::test {
namespace {

using bytes = std::vector<uint8_t>;

constexpr ipaddr here = 0x0A000002;
constexpr ipaddr server_a = 0x0A000001;
constexpr ipaddr server_b = 0x0A000003;

// Shared by the whole file. take_queries empties it, take_segments leaves it as it is, and SetUp
// clears what an earlier test left.
std::vector<bytes> line;  // datagrams handed to the interface
// Takes over the datagram: the chain's buffers are joined into one flat byte vector and then
// freed, since a chain kept here would still be held when the arena is compared.
int record(pktbuf* d, slip_port*, ipaddr, uint8_t, uint8_t, uint8_t, uint8_t) {
  bytes b;
  for (const pktbuf* p = d; p; p = p->next) b.insert(b.end(), p->data, p->data + p->cnt);
  line.push_back(b);
  pktbuf_free_chain(d);
  return 0;
}

// Moves only when a test changes it. timer_tick does not advance it, so retries, which run on
// ticks, and cache expiry, which runs on milliseconds, can be tested apart.
uint32_t fake_ms = 0;
uint32_t read_fake_ms() { return fake_ms; }

// Must outlive the lookup it is passed to, because remember writes through the pointer. Tests
// compare the two strings, which are copies made during the callback, rather than the pointers
// inside r.
struct outcome {
  int calls = 0;
  name_result r{};
  std::string name, canonical;
};
void remember(void* arg, const name_result& r) {
  auto* o = static_cast<outcome*>(arg);
  ++o->calls;
  o->r = r;
  o->name = r.name ? r.name : "";
  o->canonical = r.canonical ? r.canonical : "";
}

// One query seen on the line.
struct query {
  ipaddr dest;
  uint16_t sport;
  uint16_t id;
  std::string name;
};
// Expects an IP header without options: destination at 16, UDP at 20, DNS message at 28. The name
// starts after the 12-byte DNS header as length-prefixed labels ended by a zero byte, so 5 "quiet"
// 7 "example" 0 moves at through 12, 18 and 26 and gives "quiet.example".
query read_query(const bytes& d) {
  query q{};
  q.dest = get_be32(&d[16]);
  const uint8_t* u = &d[20];
  q.sport = get_be16(u);
  const uint8_t* m = u + 8;
  q.id = get_be16(m);
  for (std::size_t at = 12; m[at];) {
    if (!q.name.empty()) q.name += '.';
    q.name.append(reinterpret_cast<const char*>(m + at + 1), m[at]);
    at += 1u + m[at];
  }
  return q;
}

class ResolverTest : public ArenaTest {
 protected:
  // The resets come first so that the address, route and resolver settings made below are not
  // undone by them. The route with zero address and zero bits matches any destination, so queries
  // to either server end up in record.
  void SetUp() override {
    ArenaTest::SetUp();
    ip_reset();
    tcp_reset_layer();
    ip_layer.local_address = here;
    iface = slip_port{};
    iface.mtu = 1006;
    iface.send = record;
    ASSERT_EQ(route_add(0, 0, 0, &iface), 0);
    line.clear();
    clock_set_ms_source(read_fake_ms);
    // Set for each test, as the variable is static and the cache test moves it on by two minutes.
    fake_ms = 1000;
    resolver_install();
    tcp_layer.resolver.settings.servers[0] = server_a;
    tcp_layer.resolver.settings.server_count = 1;
  }
  // The base class's TearDown runs last, after the name service is removed and the layers are
  // reset, so that what they hold is released before the arena is looked at.
  void TearDown() override {
    name_service_install(nullptr);
    tcp_reset_layer();
    ip_reset();
    core_reset();
    clock_set_ms_source(nullptr);
    ArenaTest::TearDown();
  }
  // Timer callbacks run inside this loop, so retries and timeouts have already happened when it
  // returns.
  static void ticks(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) timer_tick();
  }
  // Keeps UDP datagrams longer than 28 bytes, the IP and UDP headers together, and then drops
  // everything on the line. A test that also wants the TCP segments must call take_segments first.
  std::vector<query> take_queries() {
    std::vector<query> qs;
    for (const bytes& d : line)
      if (d.size() > 28 && d[9] == ip_proto_udp) qs.push_back(read_query(d));
    line.clear();
    return qs;
  }
  // A reply from server:53 to the query, of A (or CNAME when alias is set)
  // records with this TTL, or an rcode alone.
  void answer(const query& q, uint32_t address, uint32_t ttl = 300, uint8_t rcode = 0, const std::string& alias = "",
              ipaddr from = 0, uint16_t more_flags = 0) {
    bytes m;
    auto p16 = [&m](uint16_t v) {
      m.push_back(static_cast<uint8_t>(v >> 8));
      m.push_back(static_cast<uint8_t>(v));
    };
    p16(q.id);
    // 0x8180 marks a response with recursion desired and available; the rcode fills the low four
    // bits. NXDOMAIN (3) gives 0x8183, and more_flags of 0x0200, the truncation bit, gives 0x8380.
    p16(static_cast<uint16_t>(0x8180 | more_flags | rcode));
    p16(1);
    p16(rcode ? 0 : 1);
    p16(0);
    p16(0);
    std::size_t start = 0;
    std::string n = q.name;
    // Writes the name as labels, each behind its length: "printer.corp.example" becomes 7
    // "printer" 4 "corp" 7 "example". With no further dot the label runs to the end, and start
    // then passes the size and ends the loop.
    while (start < n.size()) {
      std::size_t dot = n.find('.', start);
      if (dot == std::string::npos) dot = n.size();
      m.push_back(static_cast<uint8_t>(dot - start));
      m.insert(m.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    m.push_back(0);
    p16(dns_type_a);
    p16(dns_class_in);
    if (!rcode) {
      // A compression pointer: the top two bits mark it and the rest is offset 12, where the
      // question's name begins right after the DNS header.
      p16(0xC00C);
      p16(alias.empty() ? dns_type_a : dns_type_cname);
      p16(dns_class_in);
      p16(static_cast<uint16_t>(ttl >> 16));
      p16(static_cast<uint16_t>(ttl));
      if (alias.empty()) {
        p16(4);
        p16(static_cast<uint16_t>(address >> 16));
        p16(static_cast<uint16_t>(address));
      } else {
        // Built apart from the message because the record's length goes before its data.
        // "edge.cdn.example" takes 18 bytes: three length bytes, 14 letters and the closing zero.
        bytes t;
        std::size_t s = 0;
        while (s < alias.size()) {
          std::size_t dot = alias.find('.', s);
          if (dot == std::string::npos) dot = alias.size();
          t.push_back(static_cast<uint8_t>(dot - s));
          t.insert(t.end(), alias.begin() + static_cast<long>(s), alias.begin() + static_cast<long>(dot));
          s = dot + 1;
        }
        t.push_back(0);
        p16(static_cast<uint16_t>(t.size()));
        m.insert(m.end(), t.begin(), t.end());
      }
    }
    // The UDP header with its checksum, then the whole datagram through IP.
    bytes u(8);
    store_be16(&u[0], dns_port);
    store_be16(&u[2], q.sport);
    store_be16(&u[4], static_cast<uint16_t>(8 + m.size()));
    u.insert(u.end(), m.begin(), m.end());
    ipaddr source = from ? from : q.dest;
    // The UDP checksum also covers the addresses, so a reply sent with another from address still
    // has a valid sum and is judged by its source alone.
    pseudo_header ph{source, here, ip_proto_udp, static_cast<uint16_t>(u.size())};
    // A temporary copy for the sum, taken while the checksum field is still zero. The datagram
    // sent below is made from u again, once the sum has been stored.
    pktbuf* c = pktbuf_from_data(u.data(), static_cast<uint16_t>(u.size()));
    uint16_t sum = ip_checksum(&ph, c, static_cast<uint16_t>(u.size()));
    pktbuf_free_chain(c);
    // In UDP over IPv4 a checksum field of zero means that none was computed, so a sum of zero is
    // sent as 0xFFFF.
    store_be16(&u[6], sum ? sum : 0xFFFF);
    ip_header h{};
    h.tos = 0;
    h.length = static_cast<uint16_t>(20 + u.size());
    h.ttl = 64;
    h.protocol = ip_proto_udp;
    h.source = source;
    h.dest = here;
    pktbuf* dg = ip_header_put(h, pktbuf_from_data(u.data(), static_cast<uint16_t>(u.size())));
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_NE(dg, nullptr);
    ip_accept(dg, 0);
  }

  slip_port iface{};
};

TEST_F(ResolverTest, each_server_is_tried_in_turn_for_two_rounds_then_no_answer) {
  tcp_layer.resolver.settings.servers[1] = server_b;
  tcp_layer.resolver.settings.server_count = 2;
  outcome o;
  ASSERT_TRUE(name_lookup("quiet.example", remember, &o));
  EXPECT_EQ(name_lookups_waiting(), 1u);
  // The first query goes out inside name_lookup, before any tick; the three waits below bring the
  // other three.
  std::vector<query> seen = take_queries();
  for (int i = 0; i < 3; ++i) {
    ticks(resolver_try_ticks);
    auto more = take_queries();
    seen.insert(seen.end(), more.begin(), more.end());
  }
  ASSERT_EQ(seen.size(), 4u);
  const ipaddr order[] = {server_a, server_b, server_a, server_b};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].dest, order[i]) << i;
    EXPECT_EQ(seen[i].name, "quiet.example");
  }
  EXPECT_EQ(o.calls, 0);
  // The fourth try gets its full wait as well: one tick short of it nothing is reported, and the
  // next tick ends the lookup.
  ticks(resolver_try_ticks - 1);
  EXPECT_EQ(o.calls, 0) << "the last try ended early";
  ticks(1);
  ASSERT_EQ(o.calls, 1);
  EXPECT_EQ(o.r.status, name_no_answer);
  EXPECT_EQ(o.name, "quiet.example");
  EXPECT_EQ(name_lookups_waiting(), 0u);
  EXPECT_EQ(ip_layer.udp.ports, nullptr) << "every try's port is given back";
  EXPECT_EQ(tcp_layer.resolver.counters.timeouts, 4u);
}

// The TCP segments on the line, as (flags, source port, dest port, seq).
struct line_segment {
  uint8_t flags;
  uint16_t sport, dport;
  uint32_t seq, ack;
};
// Reads the line without clearing it, so take_queries can still look at the same datagrams
// afterwards.
std::vector<line_segment> take_segments() {
  std::vector<line_segment> v;
  for (const bytes& d : line) {
    if (d.size() < 40 || d[9] != ip_proto_tcp) continue;
    // The low four bits of the first byte give the IP header length in 32-bit words: 0x45 means 5
    // words, or 20 bytes.
    const uint8_t* t = d.data() + 4 * (d[0] & 0x0f);
    auto be32 = [](const uint8_t* p) {
      return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    };
    v.push_back({t[13], static_cast<uint16_t>(t[0] << 8 | t[1]), static_cast<uint16_t>(t[2] << 8 | t[3]),
                 be32(t + 4), be32(t + 8)});
  }
  return v;
}

// A truncated reply sends the query again over TCP; the server takes the
// call (or never answers the SYN) and then says nothing. At the stream's
// timeout the resolver ends the connection: a server that took the call
// gets a reset, so that its end does not stay open; one that never
// answered gets nothing more; the lookup goes on over UDP either way.
TEST_F(ResolverTest, a_silent_server_over_tcp_gets_a_reset_at_the_timeout) {
  // Both passes share one fixture, so counters carry over; that is why the timeouts expected below
  // are 1 and then 2.
  for (bool takes_the_call : {true, false}) {
    SCOPED_TRACE(takes_the_call ? "server takes the call" : "SYN unanswered");
    outcome o;
    ASSERT_TRUE(name_lookup("big.example", remember, &o));
    std::vector<query> qs = take_queries();
    ASSERT_EQ(qs.size(), 1u);
    // 0x0200 sets the truncation bit, which makes the resolver turn to TCP. The zero address in
    // the reply is never reported.
    answer(qs[0], 0, 300, 0, "", 0, 0x0200);
    std::vector<line_segment> out = take_segments();
    line.clear();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].flags, tcp_syn);
    ASSERT_EQ(out[0].dport, dns_port);
    const line_segment syn = out[0];
    if (takes_the_call) {
      tcp_header h{};
      h.source_port = dns_port;
      h.dest_port = syn.sport;
      h.seq = tcp_seq{7000};
      // The SYN takes up one sequence number, so the server acknowledges syn.seq + 1.
      h.ack = tcp_seq{syn.seq + 1};
      h.flags = tcp_syn | tcp_ack;
      h.wnd = 4096;
      h.mss = 512;
      const uint16_t length = static_cast<uint16_t>(tcp_header_length(h));
      pseudo_header ph{server_a, here, ip_proto_tcp, length};
      pktbuf* seg = tcp_header_put(h, nullptr, ph);
      ASSERT_NE(seg, nullptr);
      ip_header ih{};
      ih.length = static_cast<uint16_t>(20 + length);
      ih.ttl = 64;
      ih.protocol = ip_proto_tcp;
      ih.source = server_a;
      ih.dest = here;
      pktbuf* dg = ip_header_put(ih, seg);
      ASSERT_NE(dg, nullptr);
      ip_accept(dg, 0);
      out = take_segments();
      ASSERT_FALSE(out.empty());
      EXPECT_TRUE(out.back().flags & tcp_ack) << "the query goes after the handshake";
    }
    // Drops the handshake's traffic, so that what is examined next was sent during the stream's
    // timeout.
    line.clear();
    ticks(resolver_stream_ticks);
    out = take_segments();
    int resets = 0;
    for (const line_segment& s : out)
      if (s.flags & tcp_rst) {
        resets++;
        EXPECT_EQ(s.sport, syn.sport);
        EXPECT_EQ(s.dport, dns_port);
      }
    EXPECT_EQ(resets, takes_the_call ? 1 : 0);
    // Works because take_segments left the line alone; this call reads the new UDP query and then
    // empties it.
    EXPECT_EQ(take_queries().size(), 1u) << "the lookup goes on over UDP";
    EXPECT_EQ(tcp_layer.resolver.counters.timeouts, takes_the_call ? 1u : 2u);
    for (tcb* head : tcp_layer.tcb_table)
      for (tcb* t = head; t; t = t->next) ADD_FAILURE() << "a TCB is left in state " << int{tcp_state_index(t->state)};
    // The lookup is still waiting over UDP and holds a pointer to o, which goes out of scope at
    // the end of this pass, so it has to be ended here.
    name_lookups_give_up();
    line.clear();
  }
}

TEST_F(ResolverTest, a_late_reply_to_an_earlier_try_is_not_taken) {
  outcome o;
  ASSERT_TRUE(name_lookup("late.example", remember, &o));
  query first = take_queries().at(0);
  ticks(resolver_try_ticks);
  query second = take_queries().at(0);
  // Each try has its own source port. The late reply therefore finds no open port and never
  // reaches the resolver, which is why ignored is 1 at the end: it counts just the reply from the
  // wrong server.
  EXPECT_NE(first.sport, second.sport);
  answer(first, 0x01010101);  // to a port given back: unreachable, not taken
  EXPECT_EQ(o.calls, 0);
  answer(second, 0x0A000009, 300, 0, "", server_b);  // the wrong server
  EXPECT_EQ(o.calls, 0);
  // The reply from the wrong server did not end the try, so the right one is still accepted on the
  // same port.
  answer(second, 0x0A000009);
  ASSERT_EQ(o.calls, 1);
  EXPECT_EQ(o.r.status, name_found);
  EXPECT_EQ(o.r.address, 0x0A000009u);
  EXPECT_EQ(o.r.source, name_from_server);
  EXPECT_EQ(o.r.server, server_a);
  EXPECT_EQ(tcp_layer.resolver.counters.ignored, 1u);
}

TEST_F(ResolverTest, a_search_domain_makes_the_names_tried) {
  // A name without a dot is tried with the domain first, a name with a dot is tried as it stands
  // first, and a trailing dot rules the domain out.
  std::strcpy(tcp_layer.resolver.settings.domain, "corp.example");
  struct search_case {
    const char* asked;
    std::vector<std::string> tried;  // each answered NXDOMAIN
  } cases[] = {
      {"printer", {"printer.corp.example", "printer"}},
      {"www.other.org", {"www.other.org", "www.other.org.corp.example"}},
      {"absolute.org.", {"absolute.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    outcome o;
    ASSERT_TRUE(name_lookup(c.asked, remember, &o));
    for (const std::string& want : c.tried) {
      std::vector<query> qs = take_queries();
      ASSERT_EQ(qs.size(), 1u);
      EXPECT_EQ(qs[0].name, want);
      // The query for the next name is sent while this reply is being handled, so the next pass
      // finds it without a tick.
      answer(qs[0], 0, 0, 3);
    }
    EXPECT_TRUE(take_queries().empty());
    ASSERT_EQ(o.calls, 1);
    EXPECT_EQ(o.r.status, name_unknown);
    // The caller gets back the name it asked for, trailing dot included, not the last form tried.
    EXPECT_EQ(o.name, c.asked);
  }
}

TEST_F(ResolverTest, an_alias_without_its_address_is_asked_again_and_the_answer_cached) {
  outcome o;
  ASSERT_TRUE(name_lookup("www.example", remember, &o));
  query q = take_queries().at(0);
  // The reply holds a CNAME record and no address, so the resolver has to ask for the target
  // itself.
  answer(q, 0, 600, 0, "edge.cdn.example");
  query q2 = take_queries().at(0);
  EXPECT_EQ(q2.name, "edge.cdn.example");
  answer(q2, 0x0A000042, 120);
  ASSERT_EQ(o.calls, 1);
  EXPECT_EQ(o.r.address, 0x0A000042u);
  EXPECT_EQ(o.canonical, "edge.cdn.example");
  // The alias came with 600 seconds and the address with 120; the smaller one holds for the whole
  // answer.
  EXPECT_EQ(o.r.ttl, 120u) << "the smallest TTL of the chain";
  // From the cache now, at once, until its TTL runs out.
  outcome again;
  // False means the callback has already run inside the call. The different case shows that cached
  // names are matched without regard to it.
  EXPECT_FALSE(name_lookup("WWW.example", remember, &again));
  ASSERT_EQ(again.calls, 1);
  EXPECT_EQ(again.r.source, name_from_cache);
  EXPECT_EQ(again.r.address, 0x0A000042u);
  EXPECT_EQ(again.canonical, "edge.cdn.example");
  // Moves the clock exactly as far as the TTL, so an entry whose age equals its TTL already counts
  // as expired.
  fake_ms += 120 * 1000;
  outcome expired;
  EXPECT_TRUE(name_lookup("www.example", remember, &expired)) << "an expired answer is asked again";
  EXPECT_EQ(take_queries().size(), 1u);
  name_lookups_give_up();
  EXPECT_EQ(expired.r.status, name_given_up);
}

TEST_F(ResolverTest, the_cache_holds_sixteen_names_and_a_ttl_of_zero_is_not_kept) {
  // Four names more than the cache holds, with TTLs from 100 to 119 seconds. Storing h16 to h19
  // pushes out h0 to h3, the entries nearest to expiry, so h4 is the earliest left.
  for (int i = 0; i < resolver_cache_size + 4; ++i) {
    outcome o;
    // Appended piece by piece, as g++ 12 at -O3 warns wrongly otherwise.
    std::string name = "h";
    name += std::to_string(i);
    name += ".example";
    ASSERT_TRUE(name_lookup(name.c_str(), remember, &o));
    // Later names live longer, so the earliest are the ones that go.
    answer(take_queries().at(0), 0x0A000100u + static_cast<uint32_t>(i), 100 + static_cast<uint32_t>(i));
    ASSERT_EQ(o.calls, 1);
  }
  int kept = 0;
  for (const auto& e : tcp_layer.resolver.cache) kept += e.name != nullptr;
  EXPECT_EQ(kept, resolver_cache_size);
  EXPECT_EQ(resolver_cache_find("h0.example"), nullptr);
  EXPECT_EQ(resolver_cache_find("h3.example"), nullptr);
  ASSERT_NE(resolver_cache_find("h4.example"), nullptr);
  ASSERT_NE(resolver_cache_find("h19.example"), nullptr);
  outcome o;
  ASSERT_TRUE(name_lookup("zero.example", remember, &o));
  // The caller still gets the address; a TTL of zero only keeps it out of the cache.
  answer(take_queries().at(0), 0x0A000077, 0);
  EXPECT_EQ(o.r.status, name_found);
  EXPECT_EQ(resolver_cache_find("zero.example"), nullptr);
}

TEST_F(ResolverTest, servfail_from_every_server_fails_at_once_and_hosts_net_is_not_asked_of_them) {
  outcome o;
  ASSERT_TRUE(name_lookup("broken.example", remember, &o));
  // Rcode 2 is SERVFAIL. With a single server configured, one such reply is enough to end the
  // lookup, with no tick in between.
  answer(take_queries().at(0), 0, 0, 2);
  ASSERT_EQ(o.calls, 1);
  EXPECT_EQ(o.r.status, name_failed);
  // An address in brackets never reaches a server, nor does any name
  // without servers.
  outcome b;
  EXPECT_FALSE(name_lookup("[10.9.8.7]", remember, &b));
  EXPECT_EQ(b.r.address, 0x0A090807u);
  EXPECT_EQ(b.r.source, name_from_brackets);
  tcp_layer.resolver.settings.server_count = 0;
  outcome n;
  EXPECT_FALSE(name_lookup("nowhere.example", remember, &n));
  EXPECT_EQ(n.r.status, name_unknown);
  // Covers both lookups above, the one in brackets and the one without servers.
  EXPECT_TRUE(take_queries().empty());
}

TEST_F(ResolverTest, giving_up_ends_every_waiting_lookup_once) {
  outcome a, b;
  ASSERT_TRUE(name_lookup("one.example", remember, &a));
  ASSERT_TRUE(name_lookup("two.example", remember, &b));
  EXPECT_EQ(name_lookups_waiting(), 2u);
  name_lookups_give_up();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(a.r.status, name_given_up);
  EXPECT_EQ(name_lookups_waiting(), 0u);
  // Far longer than the two tries a single server gets, so a timer left running by either lookup
  // would have fired by now.
  ticks(10 * resolver_try_ticks);
  EXPECT_EQ(a.calls, 1) << "a lookup given up says nothing more";
  EXPECT_EQ(ip_layer.udp.ports, nullptr);
}

}  // namespace
}  // namespace tessary::test
