// A fixture for TCP: what TCP hands to IP is caught at the transmit hook
// and decoded, segments from a peer are built with a real header and
// checksum and fed to tcp_accept, and a connection can be driven into any
// state by real segments.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/pktbuf.h"
#include "core/timer.h"
#include "ip/ip.h"
#include "ip/ip_reset.h"
#include "ip/route.h"
#include "platform/clock.h"
#include "tcp/guard.h"
#include "tcp/input.h"
#include "tcp/iss.h"
#include "tcp/output.h"
#include "tcp/rto.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"
#include "tcp/tcp_reset_layer.h"
#include "tests/harness/arena_check.h"
#include "tests/harness/tcb_harness.h"
#include "wire/seq.h"
#include "wire/tcp_header.h"
#include "wire/tcp_options.h"

namespace tessary::test {

constexpr ipaddr our_addr = 0x0a000002;   // 10.0.0.2
constexpr ipaddr peer_addr = 0x0a000001;  // 10.0.0.1
constexpr uint16_t our_port = 1025;
constexpr uint16_t peer_port = 23;

// The millisecond clock the tests run on: it moves only when a test moves
// it (tick, or by hand).
inline uint32_t tcp_test_ms = 1000;
inline uint32_t read_tcp_test_ms() { return tcp_test_ms; }

// One segment TCP handed to IP, decoded.
struct sent_segment {
  ipaddr source = 0, dest = 0;
  uint8_t tos = 0;
  uint16_t length = 0;  // header and data, as given to IP
  int hlen = -1;
  tcp_header h{};
  std::string data;
  bool checksum_ok = false;
};

inline std::vector<sent_segment> captured;

inline int capture_segment(ipaddr source, ipaddr dest, uint8_t tos, pktbuf* segment, uint16_t length) {
  sent_segment s;
  s.source = source;
  s.dest = dest;
  s.tos = tos;
  s.length = length;
  pseudo_header ph{source, dest, ip_proto_tcp, length};
  s.checksum_ok = pktbuf_len(segment) == length && ip_checksum(&ph, segment, length) == 0;
  pktbuf* bp = segment;
  s.hlen = tcp_header_get(s.h, &bp);
  s.data = chain_text(bp);
  pktbuf_free_chain(bp);
  captured.push_back(s);
  return 0;
}

// A state's name as a test name: "SYN sent" -> "SYN_sent".
inline std::string state_label(tcp_state state) {
  std::string n = tcp_state_name(state);
  for (char& c : n)
    if (c == ' ') c = '_';
  return n;
}

// What the upcalls saw.
struct upcall_event {
  char kind;  // 'r' on_recv, 's' on_sent, 'c' on_state
  tcb* t;
  int a, b;   // count / room / old and new state
};
inline std::vector<upcall_event> events;
inline void note_recv(tcb* t, uint16_t count) { events.push_back({'r', t, count, 0}); }
inline void note_sent(tcb* t, int16_t room) { events.push_back({'s', t, room, 0}); }
inline void note_state(tcb* t, tcp_state o, tcp_state n) { events.push_back({'c', t, tcp_state_index(o), tcp_state_index(n)}); }

// A segment from the peer.
struct seg_in {
  uint8_t flags = tcp_ack;
  uint32_t seq = 0;
  uint32_t ack = 0;
  std::string data;
  uint16_t wnd = 4096;
  uint16_t mss = 0;
  uint8_t tos = 0;
  uint16_t sport = peer_port;
  uint16_t dport = our_port;
  ipaddr source = peer_addr;
  uint8_t options = 0;  // tcp_opt_* to put on it
  uint32_t ts_val = 0, ts_ecr = 0;
  std::vector<sack_block> sacks = {};
};

class TcpTest : public ArenaTest {
 protected:
  void SetUp() override {
    ArenaTest::SetUp();
    captured.clear();
    events.clear();
    tcp_layer.output_hook = capture_segment;
    tcp_test_ms = 1000;
    clock_set_ms_source(read_tcp_test_ms);
  }
  void TearDown() override {
    clock_set_ms_source(nullptr);
    tcp_reset_layer();
    ip_reset();
    captured.clear();
    ArenaTest::TearDown();
  }

  // Feeds one segment to tcp_accept with a correct checksum.
  static void in(const seg_in& s) {
    tcp_header h{};
    h.source_port = s.sport;
    h.dest_port = s.dport;
    h.seq = tcp_seq{s.seq};
    h.ack = tcp_seq{s.ack};
    h.flags = s.flags;
    h.wnd = s.wnd;
    h.mss = s.mss;
    h.options = s.options;
    h.ts_val = s.ts_val;
    h.ts_ecr = s.ts_ecr;
    for (const sack_block& b : s.sacks)
      if (h.sack_count < tcp_sack_blocks_max) h.sacks[h.sack_count++] = b;
    pktbuf* data = s.data.empty() ? nullptr : pktbuf_from_data(s.data.data(), static_cast<uint16_t>(s.data.size()));
    uint16_t length = static_cast<uint16_t>(tcp_header_length(h) + s.data.size());
    pseudo_header ph{s.source, our_addr, ip_proto_tcp, length};
    pktbuf* seg = tcp_header_put(h, data, ph);
    ASSERT_NE(seg, nullptr);
    tcp_accept(seg, ip_proto_tcp, s.source, our_addr, s.tos, length, 0);
  }

  // The next initial sequence number taken will be iss.
  static void next_iss(uint32_t iss, const sockpair& pair) {
    tcp_layer.iss_counter = iss - tcp_iss_offset(pair) - tcp_iss_per_tick;
  }

  static sockpair pair_of(uint16_t lport = our_port, uint16_t rport = peer_port) {
    return sockpair{{our_addr, lport}, {peer_addr, rport}};
  }

  tcb* open_active(uint16_t window = 0) {
    socket local{our_addr, our_port}, remote{peer_addr, peer_port};
    tcb* t = tcp_open(&local, &remote, tcp_active, window, note_recv, note_sent, note_state, 0, nullptr);
    EXPECT_NE(t, nullptr);
    if (t) our_iss = t->iss.raw;
    return t;
  }

  tcb* open_listener(uint8_t mode = tcp_passive, uint16_t window = 0) {
    socket local{our_addr, our_port};
    tcb* t = tcp_open(&local, nullptr, mode, window, note_recv, note_sent, note_state, 0, nullptr);
    EXPECT_NE(t, nullptr);
    return t;
  }

  // A connection driven into the state by real segments and user calls.
  // Active opens for every state but LISTEN and SYN_RECEIVED; the peer
  // offers wnd. our_iss, peer_nxt and (after the close) the FIN's place
  // are kept in the fixture.
  tcb* drive_to(tcp_state state, uint16_t wnd = 4096) {
    tcb* t = nullptr;
    switch (state) {
      case tcps_listen:
        return open_listener();
      case tcps_syn_received:
        t = open_listener();
        in({.flags = tcp_syn, .seq = peer_iss, .wnd = wnd});
        our_iss = t->iss.raw;
        peer_nxt = peer_iss + 1;
        break;
      case tcps_syn_sent:
        return open_active();
      case tcps_established:
        t = open_active();
        in({.flags = tcp_syn | tcp_ack, .seq = peer_iss, .ack = our_iss + 1, .wnd = wnd});
        peer_nxt = peer_iss + 1;
        break;
      case tcps_fin_wait_1:
        t = drive_to(tcps_established, wnd);
        tcp_close(t);
        break;
      case tcps_fin_wait_2:
        t = drive_to(tcps_fin_wait_1, wnd);
        in({.seq = peer_nxt, .ack = our_iss + 2, .wnd = wnd});
        break;
      case tcps_closing:
        t = drive_to(tcps_fin_wait_1, wnd);
        in({.flags = tcp_fin | tcp_ack, .seq = peer_nxt, .ack = our_iss + 1, .wnd = wnd});
        peer_nxt++;
        break;
      case tcps_time_wait:
        t = drive_to(tcps_fin_wait_2, wnd);
        in({.flags = tcp_fin | tcp_ack, .seq = peer_nxt, .ack = our_iss + 2, .wnd = wnd});
        peer_nxt++;
        break;
      case tcps_close_wait:
        t = drive_to(tcps_established, wnd);
        in({.flags = tcp_fin | tcp_ack, .seq = peer_nxt, .ack = our_iss + 1, .wnd = wnd});
        peer_nxt++;
        break;
      case tcps_last_ack:
        t = drive_to(tcps_close_wait, wnd);
        tcp_close(t);
        break;
      case tcps_closed:
        t = drive_to(tcps_last_ack, wnd);
        in({.seq = peer_nxt, .ack = our_iss + 2, .wnd = wnd});
        break;
    }
    EXPECT_TRUE(tcb_valid(t));
    if (tcb_valid(t)) {
      EXPECT_EQ(t->state, state) << "driving to " << tcp_state_name(state);
    }
    return t;
  }

  // One clock tick of 55 ms, as the main loop sees it: the tick's timers,
  // then the retransmission deadlines passed.
  static void tick(int n = 1) {
    for (int i = 0; i < n; i++) {
      tcp_test_ms += ms_per_tick;
      timer_tick();
      rto_poll();
    }
  }

  // Runs the clock until a segment is sent; the ticks it took, or -1.
  static int ticks_to_next_segment(int limit = 2000) {
    std::size_t before = captured.size();
    for (int n = 1; n <= limit; n++) {
      tick();
      if (captured.size() > before) return n;
    }
    return -1;
  }

  static int count_tcbs() {
    int n = 0;
    for (tcb* head : tcp_layer.tcb_table)
      for (tcb* t = head; t; t = t->next) n++;
    return n;
  }

  static pktbuf* chain_of(const std::string& s) {
    return pktbuf_from_data(s.data(), static_cast<uint16_t>(s.size()));
  }

  static std::string take_all(tcb* t) {
    pktbuf* bp = nullptr;
    std::string s;
    if (tcp_recv(t, &bp, 0) > 0) s = chain_text(bp);
    pktbuf_free_chain(bp);
    return s;
  }

  uint32_t our_iss = 0;
  uint32_t peer_iss = 0x10000;
  uint32_t peer_nxt = 0;
};

}  // namespace tessary::test
