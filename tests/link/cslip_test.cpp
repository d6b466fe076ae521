// Compressed TCP/IP headers: a recorded connection through the compressor
// and decompressor, deltas of every size, damaged frames, tossing after a
// loss, slot reuse, and the line's modes and counters.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/pktbuf.h"
#include "link/cslip.h"
#include "link/link_reset.h"
#include "link/slip.h"
#include "link/slip_line.h"
#include "tests/harness/arena_check.h"
#include "tests/ip/ip_fixture.h"
#include "wire/checksum.h"

namespace tessary::test {
namespace {

namespace cw = cslip_wire;

constexpr uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10, urg = 0x20;

// One TCP segment in its datagram; the checksums are worked out.
struct seg {
  ipaddr source = peer_addr;
  ipaddr dest = local_addr;
  uint16_t sport = 1025, dport = 23;
  uint32_t seq = 1000, ackno = 5000;
  uint8_t flags = ack;
  uint16_t wnd = 2048, urp = 0, id = 1;
  uint8_t ttl = 64, tos = 0;
  bytes tcp_options = {}, ip_options = {}, data = {};

  bytes wire() const {
    bytes t(20 + tcp_options.size(), 0);
    store_be16(&t[0], sport);
    store_be16(&t[2], dport);
    store_be32(&t[4], seq);
    store_be32(&t[8], ackno);
    t[12] = static_cast<uint8_t>((t.size() / 4) << 4);
    t[13] = flags;
    store_be16(&t[14], wnd);
    store_be16(&t[18], urp);
    std::copy(tcp_options.begin(), tcp_options.end(), t.begin() + 20);
    t.insert(t.end(), data.begin(), data.end());
    pseudo_header ph{source, dest, 6, static_cast<uint16_t>(t.size())};
    pktbuf* c = chain_of(t);
    store_be16(&t[16], ip_checksum(&ph, c, static_cast<uint16_t>(t.size())));
    pktbuf_free_chain(c);
    dgram d;
    d.protocol = 6;
    d.source = source;
    d.dest = dest;
    d.id = id;
    d.ttl = ttl;
    d.tos = tos;
    d.options = ip_options;
    d.data = t;
    return d.wire();
  }
  // The same connection the other way.
  seg reply() const {
    seg r = *this;
    std::swap(r.source, r.dest);
    std::swap(r.sport, r.dport);
    std::swap(r.seq, r.ackno);
    return r;
  }
};

// One datagram through the compressor: what it became.
struct sent {
  cslip_sent kind;
  bytes frame;
};

sent compress(cslip_tx& tx, const bytes& datagram) {
  // Cut into odd pieces, as TCP's header and data views may be.
  pktbuf* c = chain_of(datagram, {7, 30, 5});
  cslip_sent k = cslip_compress(tx, &c);
  sent s{k, bytes_of(c)};
  pktbuf_free_chain(c);
  return s;
}

cslip_got decompress(cslip_rx& rx, const bytes& frame, bytes* out) {
  pktbuf* c = chain_of(frame, {3, 11});
  cslip_got g = cslip_decompress(rx, &c);
  *out = bytes_of(c);
  if (g != cslip_got::datagram) {
    EXPECT_EQ(c, nullptr) << "a dropped frame is freed";
  }
  pktbuf_free_chain(c);
  return g;
}

class CslipTest : public ArenaTest {
 protected:
  // Compresses and decompresses the datagram; the frame sent. The
  // datagram rebuilt must equal the one sent, byte for byte (so its IP
  // checksum is right too).
  sent through(const bytes& datagram) {
    sent s = compress(tx, datagram);
    if (s.kind == cslip_sent::ip) {
      EXPECT_EQ(s.frame, datagram) << "a datagram sent as IP is left alone";
      return s;
    }
    bytes back;
    EXPECT_EQ(decompress(rx, s.frame, &back), cslip_got::datagram);
    EXPECT_EQ(back, datagram);
    return s;
  }
  cslip c;
  cslip_tx& tx = c.tx;
  cslip_rx& rx = c.rx;
};

const char* kind_name(cslip_sent k) {
  switch (k) {
    case cslip_sent::ip:
      return "ip";
    case cslip_sent::uncompressed:
      return "uncompressed";
    case cslip_sent::compressed:
      return "compressed";
    default:
      return "no memory";
  }
}

TEST_F(CslipTest, recorded_telnet_connection_round_trips_with_the_special_cases) {
  // A Telnet call: handshake, keystrokes and their echoes, a screenful
  // one way with its acknowledgments, a copy sent again, and the close.
  struct step {
    const char* what;
    bool to_server;
    std::function<void(seg&)> change;  // on that direction's last segment
    cslip_sent kind;
    int first_byte;  // the compressed header's change mask as on the wire, or -1
    int length;      // the frame's header bytes (frame minus data), or -1
  };
  seg c2s{.flags = syn};
  seg s2c = c2s.reply();
  s2c.seq = 9000;
  s2c.ackno = 1001;
  s2c.flags = syn | ack;
  const bytes letter{'a'};
  const std::vector<step> steps = {
      {"client SYN", true, [](seg&) {}, cslip_sent::ip, -1, -1},
      {"server SYN-ACK", false, [](seg&) {}, cslip_sent::ip, -1, -1},
      {"client's first ACK takes a slot", true,
       [](seg& s) { s.flags = ack, s.seq = 1001, s.ackno = 9001, s.id = 2; }, cslip_sent::uncompressed, -1, 40},
      {"keystroke after a bare ACK", true, [&](seg& s) { s.flags = ack | psh, s.data = letter, s.id = 3; },
       cslip_sent::compressed, 0x90, 3},
      {"the echo takes the server's slot", false,
       [&](seg& s) { s.flags = ack | psh, s.seq = 9001, s.ackno = 1002, s.data = letter, s.id = 100; },
       cslip_sent::uncompressed, -1, 40},
      {"next keystroke acknowledges the echo", true, [](seg& s) { s.seq += 1, s.ackno += 1, s.id += 1; },
       cslip_sent::compressed, 0x9B, 3},
      {"its echo", false, [](seg& s) { s.seq += 1, s.ackno += 1, s.id += 1; }, cslip_sent::compressed, 0x9B, 3},
      {"a screenful, first segment", false,
       [](seg& s) { s.seq += 1, s.data = bytes(200, 'x'), s.id += 1, s.flags = ack; }, cslip_sent::compressed, 0x8F,
       3},
      {"a screenful, second segment", false, [](seg& s) { s.seq += 200, s.id += 1; }, cslip_sent::compressed, 0x8F, 3},
      {"its acknowledgment with a smaller window", true,
       [](seg& s) { s.ackno += 401, s.wnd = 1648, s.data.clear(), s.flags = ack, s.id += 1; },
       cslip_sent::compressed, 0x86, 9},
      {"a copy of the second segment sent again", false, [](seg& s) { s.id += 1; }, cslip_sent::uncompressed, -1,
       40},
      {"the screen's last segment with an id jump", false, [](seg& s) { s.seq += 200, s.id += 5; },
       cslip_sent::compressed, 0xAF, 4},
      {"client FIN", true, [](seg& s) { s.flags = ack | fin, s.id += 1; }, cslip_sent::ip, -1, -1},
      {"server RST", false, [](seg& s) { s.flags = rst | ack, s.data.clear(), s.id += 1; }, cslip_sent::ip, -1, -1},
  };
  for (const step& k : steps) {
    SCOPED_TRACE(k.what);
    seg& s = k.to_server ? c2s : s2c;
    k.change(s);
    const bytes d = s.wire();
    // Each direction has a compressor and a decompressor of its own.
    static cslip ends[2];
    cslip& e = ends[k.to_server ? 0 : 1];
    sent out = compress(e.tx, d);
    EXPECT_EQ(kind_name(out.kind), std::string(kind_name(k.kind)));
    if (out.kind != cslip_sent::ip) {
      bytes back;
      EXPECT_EQ(decompress(e.rx, out.frame, &back), cslip_got::datagram);
      EXPECT_EQ(back, d);
    }
    if (k.first_byte >= 0) {
      EXPECT_EQ(out.frame.at(0), k.first_byte);
    }
    if (k.length >= 0) {
      EXPECT_EQ(out.frame.size() - s.data.size(), static_cast<std::size_t>(k.length));
    }
  }
}

TEST_F(CslipTest, deltas_of_every_size_class_round_trip) {
  // After a base segment with 10 bytes of data, one segment changed as
  // the case says: its frame kind and, compressed, its header's length
  // (mask and checksum are 3; each number 1 or 3 more).
  struct delta_case {
    const char* what;
    std::function<void(seg&)> change;
    int header;  // compressed header bytes, or 0 for sent whole
  };
  const delta_case cases[] = {
      {"window +1", [](seg& s) { s.wnd += 1; }, 4},
      {"window +255", [](seg& s) { s.wnd += 255; }, 4},
      {"window +256", [](seg& s) { s.wnd += 256; }, 6},
      {"window -1", [](seg& s) { s.wnd -= 1; }, 6},
      {"ack +1", [](seg& s) { s.ackno += 1; }, 4},
      {"ack +256", [](seg& s) { s.ackno += 256; }, 6},
      {"ack +65535", [](seg& s) { s.ackno += 65535; }, 6},
      {"ack +65536", [](seg& s) { s.ackno += 65536; }, 0},
      {"ack back by 1", [](seg& s) { s.ackno -= 1; }, 0},
      {"seq +1", [](seg& s) { s.seq += 1; }, 4},
      {"seq +255", [](seg& s) { s.seq += 255; }, 4},
      {"seq +65535", [](seg& s) { s.seq += 65535; }, 6},
      {"seq +65536", [](seg& s) { s.seq += 65536; }, 0},
      {"seq back by 1", [](seg& s) { s.seq -= 1; }, 0},
      {"seq by the last data: one way", [](seg& s) { s.seq += 10; }, 3},
      {"seq and ack by the last data: echo", [](seg& s) { s.seq += 10, s.ackno += 10; }, 3},
      {"seq and ack by the last data and the window", [](seg& s) { s.seq += 10, s.ackno += 10, s.wnd += 1; }, 6},
      {"urgent pointer 0", [](seg& s) { s.flags |= urg, s.urp = 0; }, 6},
      {"urgent pointer 5", [](seg& s) { s.flags |= urg, s.urp = 5; }, 4},
      {"urgent pointer 300", [](seg& s) { s.flags |= urg, s.urp = 300; }, 6},
      {"urgent pointer moved without URG", [](seg& s) { s.urp = 7, s.seq += 1; }, 0},
      {"changes that read as the one-way case", [](seg& s) { s.flags |= urg, s.urp = 1, s.wnd += 1, s.seq += 1; }, 0},
      {"changes that read as the echo case",
       [](seg& s) { s.flags |= urg, s.urp = 1, s.wnd += 1, s.seq += 1, s.ackno += 1; }, 0},
      {"id +2", [](seg& s) { s.id += 2, s.seq += 1; }, 5},
      {"id unchanged", [](seg& s) { s.id -= 1, s.seq += 1; }, 7},
      {"id +256", [](seg& s) { s.id += 255, s.seq += 1; }, 7},
      {"PSH set", [](seg& s) { s.flags |= psh, s.seq += 1; }, 4},
      {"nothing moved: a copy sent again", [](seg& s) { s.id -= 1; }, 0},
      {"TTL changed", [](seg& s) { s.ttl = 63, s.seq += 1; }, 0},
      {"type of service changed", [](seg& s) { s.tos = 0x10, s.seq += 1; }, 0},
      {"TCP options changed", [](seg& s) { s.tcp_options = {8, 10, 0, 0, 0, 10, 0, 0, 0, 1, 1, 1}, s.seq += 1; }, 0},
      {"ECN echo flag set", [](seg& s) { s.flags |= 0x40, s.seq += 1; }, 0},
      {"IP options added", [](seg& s) { s.seq += 1, s.ip_options = {1, 1, 1, 0}; }, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    c = cslip{};
    seg s{.data = bytes(10, 'd')};
    s.tcp_options = {8, 10, 0, 0, 0, 9, 0, 0, 0, 1, 1, 1};
    ASSERT_EQ(through(s.wire()).kind, cslip_sent::uncompressed);
    s.id += 1;
    k.change(s);
    sent out = through(s.wire());
    if (k.header == 0) {
      EXPECT_STREQ(kind_name(out.kind), "uncompressed");
    } else {
      EXPECT_STREQ(kind_name(out.kind), "compressed");
      EXPECT_EQ(out.frame.size() - s.data.size(), static_cast<std::size_t>(k.header));
    }
  }
}

TEST_F(CslipTest, compressed_header_bytes_are_in_wire_order) {
  // Mask, checksum high first, then urgent, window, ack, seq, id, each
  // one byte for 1 to 255 or a zero and two bytes high first.
  struct golden {
    const char* what;
    std::function<void(seg&)> change;
    bytes after_checksum;
    uint8_t mask;
  };
  const golden cases[] = {
      {"window, ack, seq and id by small steps", [](seg& s) { s.wnd += 1, s.ackno += 2, s.seq += 3, s.id += 3; },
       {1, 2, 3, 4}, 0xAE},
      {"urgent 300 and ack 256", [](seg& s) { s.flags |= urg, s.urp = 300, s.ackno += 256; }, {0, 1, 0x2C, 0, 1, 0},
       0x85},
      {"window back by 1 and id unchanged", [](seg& s) { s.wnd -= 1, s.id -= 1; }, {0, 0xFF, 0xFF, 0, 0, 0}, 0xA2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    c = cslip{};
    seg s{.data = bytes(10, 'd')};
    ASSERT_EQ(through(s.wire()).kind, cslip_sent::uncompressed);
    s.id += 1;
    k.change(s);
    const bytes d = s.wire();
    sent out = through(d);
    bytes want{k.mask, d[36], d[37]};
    for (uint8_t b : k.after_checksum) want.push_back(b);
    for (uint8_t b : s.data) want.push_back(b);
    EXPECT_EQ(out.frame, want);
  }
}

TEST_F(CslipTest, urgent_flag_cleared_goes_whole) {
  // The one-way case keeps the last flags, so URG ending must not be
  // sent as it.
  seg s{.flags = ack | urg, .urp = 5, .data = bytes(10, 'u')};
  ASSERT_EQ(through(s.wire()).kind, cslip_sent::uncompressed);
  s.flags = ack;
  s.seq += 10;
  s.id += 1;
  EXPECT_STREQ(kind_name(through(s.wire()).kind), "uncompressed");
  s.seq += 10;
  s.id += 1;
  EXPECT_STREQ(kind_name(through(s.wire()).kind), "compressed");
}

TEST_F(CslipTest, segments_that_are_not_compressible_go_as_ip) {
  const std::pair<const char*, std::function<bytes()>> cases[] = {
      {"SYN", [] { return seg{.flags = syn}.wire(); }},
      {"no ACK", [] { return seg{.flags = psh}.wire(); }},
      {"FIN", [] { return seg{.flags = fin | ack}.wire(); }},
      {"RST", [] { return seg{.flags = rst | ack}.wire(); }},
      {"a fragment", [] {
         bytes d = seg{}.wire();
         d[6] = 0x20;  // more fragments
         return d;
       }},
      {"UDP", [] {
         dgram d;
         d.protocol = 17;
         d.data = bytes(12, 1);
         return d.wire();
       }},
      {"shorter than its headers", [] {
         bytes d = seg{}.wire();
         d.resize(30);
         store_be16(&d[2], 30);
         return d;
       }},
      {"length field not the datagram's", [] {
         bytes d = seg{}.wire();
         d.push_back(0);
         return d;
       }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    const bytes d = make();
    sent out = compress(tx, d);
    EXPECT_STREQ(kind_name(out.kind), "ip");
    EXPECT_EQ(out.frame, d);
  }
  for (const cslip_slot& s : tx.slot) EXPECT_EQ(s.len, 0) << "no slot was taken";
}

TEST_F(CslipTest, damaged_frames_are_dropped_counted_bad_and_start_tossing) {
  // The receiver knows one connection (slot 3) from an uncompressed frame.
  seg s{.data = bytes(10, 'd')};
  bytes u = s.wire();
  u[0] = static_cast<uint8_t>(0x70 | (u[0] & 0x0F));
  u[9] = 3;
  bytes back;
  ASSERT_EQ(decompress(rx, u, &back), cslip_got::datagram);
  ASSERT_EQ(back, s.wire());
  bytes big(65535, 0);
  big[0] = 0x80 | cw::conn;
  big[1] = 3;
  const std::pair<const char*, bytes> cases[] = {
      {"slot number past 15", {0x80 | cw::conn, 16, 0, 0}},
      {"slot never filled", {0x80 | cw::conn, 5, 0, 0}},
      {"cut before the slot number", {0x80 | cw::conn}},
      {"cut inside the checksum", {0x80 | cw::conn, 3, 0}},
      {"sequence delta missing", {0x80 | cw::conn | cw::new_seq, 3, 0, 0}},
      {"three-byte delta cut short", {0x80 | cw::conn | cw::new_ack, 3, 0, 0, 0, 1}},
      {"urgent pointer missing", {0x80 | cw::conn | cw::new_urg, 3, 0, 0}},
      {"window delta missing", {0x80 | cw::conn | cw::new_wnd, 3, 0, 0}},
      {"id delta missing", {0x80 | cw::conn | cw::new_id, 3, 0, 0}},
      {"data past the largest datagram", big},
      {"uncompressed, slot 16", [&] {
         bytes b = u;
         b[9] = 16;
         return b;
       }()},
      {"uncompressed, header cut", bytes(u.begin(), u.begin() + 30)},
      {"uncompressed, header length under 20", [&] {
         bytes b = u;
         b[0] = 0x74;
         return b;
       }()},
      {"uncompressed, TCP header length under 20", [&] {
         bytes b = u;
         b[32] = 0x40;
         return b;
       }()},
      {"uncompressed, IP checksum wrong", [&] {
         bytes b = u;
         b[8] ^= 1;
         return b;
       }()},
      {"uncompressed, length field not the frame's", [&] {
         bytes b = u;
         b.push_back(0);
         return b;
       }()},
      {"uncompressed, one byte", {0x75}},
  };
  // A frame without a slot number that would decode on the slot.
  const bytes follow{0x80 | cw::special_data, 0x12, 0x34};
  for (const auto& [what, frame] : cases) {
    SCOPED_TRACE(what);
    rx.toss = 0;
    rx.last_slot = 3;
    EXPECT_EQ(decompress(rx, frame, &back), cslip_got::bad);
    EXPECT_EQ(rx.toss, 1);
    EXPECT_EQ(decompress(rx, follow, &back), cslip_got::tossed);
  }
  // The slot itself was never changed by a bad frame.
  rx.toss = 0;
  rx.last_slot = 3;
  ASSERT_EQ(decompress(rx, follow, &back), cslip_got::datagram);
  s.seq += 10;
  s.id += 1;
  s.data.clear();
  bytes want = s.wire();
  store_be16(&want[36], 0x1234);  // the checksum the frame carried
  EXPECT_EQ(back, want);
}

TEST_F(CslipTest, toss_drops_frames_until_a_slot_is_named_or_a_whole_frame_comes) {
  seg s{.data = bytes(20, 'd')};
  ASSERT_EQ(through(s.wire()).kind, cslip_sent::uncompressed);
  std::vector<bytes> frames;
  for (int i = 0; i < 3; ++i) {
    s.seq += 20;
    s.id += 1;
    sent out = compress(tx, s.wire());
    ASSERT_EQ(out.kind, cslip_sent::compressed);
    frames.push_back(out.frame);
  }
  bytes back;
  // The first compressed frame was lost on the line.
  cslip_toss(rx);
  EXPECT_EQ(decompress(rx, frames[1], &back), cslip_got::tossed);
  EXPECT_EQ(decompress(rx, frames[2], &back), cslip_got::tossed);
  // The sender, told by TCP's resend (sequence back), sends it whole.
  s.seq -= 40;
  s.id += 1;
  sent again = through(s.wire());
  EXPECT_EQ(again.kind, cslip_sent::uncompressed);
  EXPECT_EQ(rx.toss, 0);
  s.seq += 20;
  s.id += 1;
  EXPECT_EQ(through(s.wire()).kind, cslip_sent::compressed);
  // A frame naming its slot ends tossing as well.
  cslip_toss(rx);
  seg other{.sport = 2000, .data = bytes(5, 'o')};
  ASSERT_EQ(through(other.wire()).kind, cslip_sent::uncompressed);
  cslip_toss(rx);
  s.seq += 20;
  s.id += 1;
  sent named = through(s.wire());
  EXPECT_EQ(named.frame.at(0) & cw::conn, cw::conn);
  EXPECT_EQ(rx.toss, 0);
}

TEST_F(CslipTest, seventeenth_connection_takes_the_slot_used_longest_ago) {
  auto conn = [](uint16_t port) { return seg{.sport = port, .data = bytes(4, 'x')}; };
  for (uint16_t p = 0; p < cw::slots; ++p) {
    sent s = through(conn(static_cast<uint16_t>(3000 + p)).wire());
    ASSERT_EQ(s.kind, cslip_sent::uncompressed);
    EXPECT_EQ(s.frame.at(9), p) << "a fresh slot each";
  }
  // A connection's next segment after its first.
  auto again = [&](uint16_t port) {
    seg s = conn(port);
    s.seq += 4;
    s.id += 1;
    return through(s.wire());
  };
  // Connection 0 is used again, so 1 is now the oldest.
  EXPECT_EQ(again(3000).kind, cslip_sent::compressed);
  sent s17 = through(conn(4000).wire());
  EXPECT_EQ(s17.kind, cslip_sent::uncompressed);
  EXPECT_EQ(s17.frame.at(9), 1);
  // Connection 1 lost its slot: it goes whole into the next oldest (2).
  sent back1 = again(3001);
  EXPECT_EQ(back1.kind, cslip_sent::uncompressed);
  EXPECT_EQ(back1.frame.at(9), 2);
  // Connection 15 kept its slot and names it, the last frame being another's.
  sent s15 = again(3015);
  ASSERT_EQ(s15.kind, cslip_sent::compressed);
  EXPECT_EQ(s15.frame.at(0) & cw::conn, cw::conn);
  EXPECT_EQ(s15.frame.at(1), 15);
}

// The line: frames sorted by type, counted, and decoded as the mode allows.
class LineModeTest : public ArenaTest {
 protected:
  void SetUp() override {
    ArenaTest::SetUp();
    link_reset();
    port = slip_port{};
    port.mtu = 296;
    ASSERT_EQ(slip_attach(&port, port.mtu, record), 0);
    port.line->notice = told;
    got.clear();
    notices.clear();
  }
  void TearDown() override {
    slip_detach(&port);
    link_reset();
    ArenaTest::TearDown();
  }
  static void record(slip_port*, pktbuf* d) {
    got.push_back(bytes_of(d));
    pktbuf_free_chain(d);
  }
  static void told(const char* text) { notices.push_back(text); }
  // Frames the datagram as it would arrive.
  void arrive(const bytes& frame) {
    pktbuf* f = slip_wrap(chain_of(frame));
    bytes line = bytes_of(f);
    pktbuf_free_chain(f);
    slip_rx_run(port.line->framing, line.data(), line.size(), &port);
  }
  // What the line would send for the datagram.
  bytes outgoing(const bytes& datagram) {
    pktbuf* d = line_outgoing(*port.line, chain_of(datagram));
    bytes b = bytes_of(d);
    pktbuf_free_chain(d);
    return b;
  }
  // The peer's compressor.
  cslip peer;
  static inline slip_port port{};
  static inline std::vector<bytes> got;
  static inline std::vector<std::string> notices;
};

TEST_F(LineModeTest, slip_mode_passes_every_frame_to_ip_and_says_once_that_the_peer_compresses) {
  seg s{.data = bytes(8, 'p')};
  const bytes first = compress(peer.tx, s.wire()).frame;
  s.seq += 8;
  s.id += 1;
  const bytes second = compress(peer.tx, s.wire()).frame;
  ASSERT_EQ(second.at(0) & 0x80, 0x80);
  // A stray frame that only starts like an uncompressed one tells nothing.
  arrive({0x75, 1, 2, 3});
  EXPECT_TRUE(notices.empty());
  arrive(first);
  arrive(second);
  arrive(s.wire());
  arrive(first);
  EXPECT_EQ(got, (std::vector<bytes>{{0x75, 1, 2, 3}, first, second, s.wire(), first})) << "as IP takes them today";
  const line_stats& st = port.line->stats;
  EXPECT_EQ(st.in.frames, (std::array<uint32_t, 3>{1, 1, 3}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("cslip"), std::string::npos);
  // Nothing the line sends is compressed in slip mode.
  EXPECT_EQ(outgoing(s.wire()), s.wire());
  EXPECT_EQ(port.header_compression, 0);
}

TEST_F(LineModeTest, adaptive_sends_plain_until_the_peer_compresses) {
  line_set_mode(&port, line_mode::adaptive);
  EXPECT_EQ(port.header_compression, 1);
  seg mine = seg{.data = bytes(3, 'm')}.reply();
  EXPECT_EQ(outgoing(mine.wire()), mine.wire());
  seg theirs{.data = bytes(8, 'p')};
  arrive(compress(peer.tx, theirs.wire()).frame);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], theirs.wire());
  mine.seq += 3;
  mine.id += 1;
  const bytes now = outgoing(mine.wire());
  EXPECT_EQ(now.at(0) & 0xF0, cw::type_uncompressed) << "compressing from the peer's first frame on";
  mine.seq += 3;
  mine.id += 1;
  EXPECT_EQ(outgoing(mine.wire()).at(0) & 0x80, 0x80);
  const line_stats& st = port.line->stats;
  EXPECT_EQ(st.out.frames, (std::array<uint32_t, 3>{1, 1, 1}));
  EXPECT_EQ(st.in.frames, (std::array<uint32_t, 3>{0, 0, 1}));
  EXPECT_TRUE(notices.empty());
}

TEST_F(LineModeTest, cslip_counts_frames_and_bytes_by_type_and_tosses_after_a_lost_frame) {
  line_set_mode(&port, line_mode::cslip);
  seg s{.data = bytes(8, 'p')};
  std::vector<bytes> frames, datagrams;
  for (int i = 0; i < 4; ++i) {
    datagrams.push_back(s.wire());
    frames.push_back(compress(peer.tx, s.wire()).frame);
    s.seq += 8;
    s.id += 1;
  }
  arrive(frames[0]);
  arrive(frames[1]);
  // The line goes down in the middle of the third frame.
  pktbuf* f = slip_wrap(chain_of(frames[2]));
  bytes cut = bytes_of(f);
  pktbuf_free_chain(f);
  cut.resize(4);
  slip_rx_run(port.line->framing, cut.data(), cut.size(), &port);
  slip_rx_restart(port.line->framing);
  arrive(frames[3]);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], datagrams[0]);
  EXPECT_EQ(got[1], datagrams[1]);
  const line_stats& st = port.line->stats;
  EXPECT_EQ(port.line->framing.lost, 1u);
  EXPECT_EQ(st.tossed, 1u);
  EXPECT_EQ(st.in.frames, (std::array<uint32_t, 3>{0, 2, 1}));
  EXPECT_EQ(st.in.bytes[2], frames[0].size());
  EXPECT_EQ(st.in.bytes[1], frames[1].size() + frames[3].size());
  // A frame that cannot be decoded is counted as such.
  arrive({0x80 | cw::conn, 15, 0, 0});
  EXPECT_EQ(st.undecodable, 1u);
  EXPECT_EQ(got.size(), 2u);
}

// SLIP has no check of its own: a byte changed or dropped on the line shows
// only in the TCP checksum of what the frame decodes to. The line drops such
// a datagram, counts it, and tosses until the peer's resend comes whole.
TEST_F(LineModeTest, cslip_drops_a_frame_damaged_on_the_line_and_tosses_until_the_resend_comes_whole) {
  struct damage_case {
    const char* what;
    std::size_t frame;                    // which of the peer's frames is hit
    std::function<void(bytes&)> damage;
  };
  const damage_case cases[] = {
      {"a data byte changed in a compressed frame", 1, [](bytes& f) { f.back() ^= 0x20; }},
      {"a data byte dropped from a compressed frame", 1, [](bytes& f) { f.pop_back(); }},
      {"a sequence byte changed in an uncompressed frame", 0, [](bytes& f) { f[24] ^= 1; }},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.what);
    line_set_mode(&port, line_mode::cslip);
    port.line->stats = line_stats{};
    got.clear();
    peer = cslip{};
    seg s{.data = bytes(8, 'p')};
    std::vector<bytes> frames, datagrams;
    for (int i = 0; i < 3; ++i) {
      datagrams.push_back(s.wire());
      frames.push_back(compress(peer.tx, s.wire()).frame);
      s.seq += 8;
      s.id += 1;
    }
    ASSERT_EQ(frames[0].at(0) & 0xF0, cw::type_uncompressed);
    ASSERT_EQ(frames[1].at(0) & 0x80, 0x80);
    std::vector<bytes> line = frames;
    c.damage(line[c.frame]);
    for (const bytes& f : line) arrive(f);
    const line_stats& st = port.line->stats;
    EXPECT_EQ(st.undecodable, 1u);
    EXPECT_EQ(st.tossed, 2u - c.frame);
    ASSERT_EQ(got.size(), c.frame);
    // The peer resends the lost segment: its sequence number goes back, so
    // it goes whole and puts the two ends together again.
    const bytes resend = compress(peer.tx, datagrams[c.frame]).frame;
    ASSERT_EQ(resend.at(0) & 0xF0, cw::type_uncompressed);
    arrive(resend);
    const bytes next = compress(peer.tx, s.wire()).frame;
    ASSERT_EQ(next.at(0) & 0x80, 0x80);
    arrive(next);
    ASSERT_EQ(got.size(), c.frame + 2);
    EXPECT_EQ(got[c.frame], datagrams[c.frame]);
    EXPECT_EQ(got.back(), s.wire());
  }
}

}  // namespace
}  // namespace tessary::test
