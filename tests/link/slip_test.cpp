// SLIP framing: the encoder's escapes, the decoder byte by byte, and the
// receive poll and send queue over a real socket standing in for the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/core_state.h"
#include "ip/ip_reset.h"
#include "link/link_reset.h"
#include "link/serial.h"
#include "link/slip.h"
#include "link/slip_line.h"
#include "ip/route.h"
#include "platform/serial_port.h"
#include "shell/attach.h"
#include "tests/harness/arena_check.h"
#include "tests/harness/stdout_capture.h"
#include "tests/ip/ip_fixture.h"
#include "tests/link/unix_peer.h"

namespace tessary::test {
namespace {

class SlipTest : public ArenaTest {
 protected:
  void SetUp() override {
    ArenaTest::SetUp();
    link_reset();
  }
  void TearDown() override {
    slip_state_clear(framing);
    link_reset();
    ArenaTest::TearDown();
  }
  // Feeds line bytes to the decoder; the datagrams it completes.
  static std::vector<bytes> decode(const bytes& line) {
    std::vector<bytes> out;
    for (uint8_t c : line)
      if (pktbuf* d = slip_rx_byte(framing, c)) {
        out.push_back(bytes_of(d));
        pktbuf_free_chain(d);
      }
    return out;
  }
  // The byte decoder's line state.
  static inline slip_state framing{};
};

TEST_F(SlipTest, encoder_escapes_end_and_esc_and_frames_with_end) {
  const std::pair<bytes, bytes> cases[] = {
      {{0x01, 0xC0, 0xDB, 0x02}, {0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}},
      {{}, {0xC0, 0xC0}},
      {{0xDC, 0xDD, 0x45}, {0xC0, 0xDC, 0xDD, 0x45, 0xC0}},
      {{0xC0, 0xC0}, {0xC0, 0xDB, 0xDC, 0xDB, 0xDC, 0xC0}},
  };
  for (const auto& [datagram, frame] : cases) {
    pktbuf* f = slip_wrap(chain_of(datagram, {3}));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->next, nullptr) << "a frame is one segment";
    EXPECT_EQ(bytes_of(f), frame);
    pktbuf_free_chain(f);
  }
}

TEST_F(SlipTest, every_datagram_comes_back_through_the_decoder) {
  // All byte values, a long run of ENDs and ESCs, and a frame larger than
  // any MTU: no limit applies up to the largest datagram.
  bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  bytes specials(300, 0xC0);
  for (std::size_t i = 0; i < specials.size(); i += 2) specials[i] = 0xDB;
  bytes big(9000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  // Frames larger than one segment can hold: every byte escaped.
  bytes all_end(40000, 0xC0), largest(65535, 0xDB);
  for (const bytes& d : {all, specials, big, all_end, largest}) {
    pktbuf* f = slip_wrap(chain_of(d, {1000}));
    ASSERT_NE(f, nullptr);
    std::size_t escapes = 0;
    for (uint8_t c : d) escapes += c == 0xC0 || c == 0xDB;
    bytes frame = bytes_of(f);
    EXPECT_EQ(frame.size(), d.size() + escapes + 2);
    auto got = decode(frame);
    pktbuf_free_chain(f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], d);
  }
}

TEST_F(SlipTest, decoder_cases) {
  struct decode_case {
    const char* what;
    bytes line;
    std::vector<bytes> datagrams;
  };
  const decode_case cases[] = {
      {"ENDs alone", {0xC0, 0xC0}, {}},
      {"one frame", {0xC0, 0x45, 0x01, 0x02, 0xC0}, {{0x45, 0x01, 0x02}}},
      {"no opening END", {0x45, 0x01, 0xC0}, {{0x45, 0x01}}},
      {"escapes", {0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {{0xC0, 0xDB}}},
      {"ESC before another byte", {0xDB, 0x41, 0xC0}, {{0x41}}},
      // END ends the frame even after ESC; the escape applies to the byte after it.
      {"ESC END ESC_END", {0x45, 0xDB, 0xC0, 0xDC, 0xC0}, {{0x45}, {0xC0}}},
      {"unfinished frame", {0xC0, 0x45, 0x46}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(decode(k.line), k.datagrams);
    slip_state_clear(framing);
  }
}

TEST_F(SlipTest, received_frame_is_built_of_40_byte_segments) {
  bytes line(1, 0xC0);
  for (int i = 0; i < 100; ++i) line.push_back(static_cast<uint8_t>(i));
  pktbuf* d = nullptr;
  for (uint8_t c : line) ASSERT_EQ(slip_rx_byte(framing, c), nullptr);
  d = slip_rx_byte(framing, 0xC0);
  ASSERT_NE(d, nullptr);
  std::vector<uint16_t> counts;
  for (pktbuf* bp = d; bp; bp = bp->next) counts.push_back(bp->cnt);
  EXPECT_EQ(counts, (std::vector<uint16_t>{40, 40, 20}));
  pktbuf_free_chain(d);
}

TEST_F(SlipTest, frame_longer_than_any_datagram_is_dropped_up_to_its_end) {
  // A frame of 65536 bytes, then one of two.
  bytes line(1 + 65536 + 1 + 3, 0x11);
  std::size_t end = 1 + 65536;
  line[0] = line[end] = 0xC0;
  line[end + 1] = 0x45;
  line[end + 2] = 0x46;
  line[end + 3] = 0xC0;
  EXPECT_EQ(decode(line), (std::vector<bytes>{{0x45, 0x46}}));
  EXPECT_EQ(framing.oversize, 1);
  // The largest datagram itself still passes.
  bytes most(65535 + 2, 0x22);
  most.front() = most.back() = 0xC0;
  auto got = decode(most);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 65535u);
}

// The run decoder over line bytes cut into reads at given places: it must
// give what the byte decoder gives, wherever the cuts fall, and build each
// frame of up to the MTU in one buffer of the MTU's size.
class SlipRunTest : public SlipTest {
 protected:
  void SetUp() override {
    SlipTest::SetUp();
    ASSERT_EQ(slip_attach(&port, mtu, record), 0);
    got.clear();
  }
  void TearDown() override {
    slip_detach(&port);
    SlipTest::TearDown();
  }
  static void record(slip_port*, pktbuf* d) {
    std::vector<uint16_t> sizes;
    for (pktbuf* bp = d; bp; bp = bp->next) sizes.push_back(bp->size);
    got.push_back({bytes_of(d), sizes});
    pktbuf_free_chain(d);
  }
  // Feeds the line in reads that end at each cut.
  static void feed(const bytes& line, const std::vector<std::size_t>& cuts) {
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      slip_rx_run(port.line->framing, line.data() + at, cut - at, &port);
      at = cut;
    }
    slip_rx_run(port.line->framing, line.data() + at, line.size() - at, &port);
  }
  struct delivered {
    bytes data;
    std::vector<uint16_t> buffer_sizes;
  };
  static constexpr uint16_t mtu = 64;
  static inline std::vector<delivered> got;
  // The interface whose line the run decoder fills.
  static inline slip_port port{};
};

TEST_F(SlipRunTest, run_decoding_cases) {
  struct run_case {
    const char* what;
    bytes line;
    std::vector<std::size_t> cuts;  // where one read ends and the next begins
    std::vector<bytes> datagrams;
    uint16_t oversize;  // frames dropped for their length
  };
  bytes long_frame(1, 0xC0);
  for (int i = 0; i < 150; ++i) long_frame.push_back(static_cast<uint8_t>(i));
  long_frame.push_back(0xC0);
  bytes long_datagram(long_frame.begin() + 1, long_frame.end() - 1);
  bytes too_long(1, 0xC0);
  too_long.insert(too_long.end(), 65536, 0x11);
  too_long.insert(too_long.end(), {0xC0, 0x45, 0xC0});
  const run_case cases[] = {
      {"one frame in one read", {0xC0, 0x45, 0x01, 0x02, 0xC0}, {}, {{0x45, 0x01, 0x02}}, 0},
      {"END split from its frame", {0xC0, 0x45, 0x01, 0x02, 0xC0}, {4}, {{0x45, 0x01, 0x02}}, 0},
      {"every byte its own read", {0xC0, 0x45, 0xDB, 0xDC, 0x02, 0xC0}, {1, 2, 3, 4, 5}, {{0x45, 0xC0, 0x02}}, 0},
      {"ESC at the end of a read", {0x45, 0xDB, 0xDD, 0x46, 0xC0}, {2}, {{0x45, 0xDB, 0x46}}, 0},
      {"ESC_END split from its ESC", {0xDB, 0xDC, 0xC0}, {1}, {{0xC0}}, 0},
      {"ESC before another byte", {0xDB, 0x41, 0xC0}, {}, {{0x41}}, 0},
      {"ESC then END: the escape carries over", {0x45, 0xDB, 0xC0, 0xDC, 0xC0}, {2, 3}, {{0x45}, {0xC0}}, 0},
      {"empty frames give nothing", {0xC0, 0xC0, 0xC0, 0xC0}, {2}, {}, 0},
      {"two frames in one read", {0xC0, 0x01, 0xC0, 0xC0, 0x02, 0x03, 0xC0}, {}, {{0x01}, {0x02, 0x03}}, 0},
      {"unfinished frame stays", {0xC0, 0x45, 0x46}, {1}, {}, 0},
      {"frame longer than the MTU", long_frame, {70, 140}, {long_datagram}, 0},
      {"frame past the largest datagram", too_long, {30000, 65530}, {{0x45}}, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    feed(k.line, k.cuts);
    std::vector<bytes> datagrams;
    for (const auto& d : got) datagrams.push_back(d.data);
    EXPECT_EQ(datagrams, k.datagrams);
    EXPECT_EQ(port.line->framing.oversize, k.oversize);
    // The same bytes one by one give the same datagrams.
    EXPECT_EQ(decode(k.line), k.datagrams) << "the byte decoder differs";
    slip_state_clear(framing);
    slip_detach(&port);
    ASSERT_EQ(slip_attach(&port, mtu, record), 0);
    got.clear();
  }
}

TEST_F(SlipRunTest, two_lines_keep_their_frames_apart) {
  // Each interface reaches a line of its own: half a frame on one line
  // neither ends nor joins the frame that the other receives.
  slip_port other{};
  ASSERT_EQ(slip_attach(&other, mtu, record), 0);
  ASSERT_NE(other.line, port.line);
  const bytes half{0xC0, 0x45, 0xDB};
  const bytes whole{0xC0, 0x01, 0x02, 0xC0};
  slip_rx_run(port.line->framing, half.data(), half.size(), &port);
  slip_rx_run(other.line->framing, whole.data(), whole.size(), &other);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (bytes{0x01, 0x02}));
  const bytes rest{0xDC, 0xC0};
  slip_rx_run(port.line->framing, rest.data(), rest.size(), &port);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data, (bytes{0x45, 0xC0})) << "the escape carried over on its own line";
  slip_detach(&other);
  EXPECT_EQ(other.line, nullptr);
}

TEST_F(SlipRunTest, frames_are_built_in_mtu_sized_buffers_and_small_ones_kept_small) {
  bytes line{0xC0};
  for (int i = 0; i < mtu; ++i) line.push_back(static_cast<uint8_t>(i + 1));
  line.insert(line.end(), {0xC0, 0x45, 0x46, 0xC0});
  for (int i = 0; i < mtu + 10; ++i) line.push_back(static_cast<uint8_t>(i + 1));
  line.push_back(0xC0);
  feed(line, {10});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data.size(), std::size_t{mtu});
  EXPECT_EQ(got[0].buffer_sizes, (std::vector<uint16_t>{mtu})) << "a full frame is one buffer";
  EXPECT_EQ(got[1].data, (bytes{0x45, 0x46}));
  EXPECT_EQ(got[1].buffer_sizes, (std::vector<uint16_t>{2})) << "a small frame is moved into one of its size";
  EXPECT_EQ(got[2].data.size(), std::size_t{mtu + 10});
  EXPECT_EQ(got[2].buffer_sizes, (std::vector<uint16_t>{mtu, mtu}));
}

// Holds every block of the arena until released, so that the next
// allocation fails; the last blocks taken are single 40-byte segments.
class arena_filler {
 public:
  arena_filler() {
    for (std::size_t size : {std::size_t{60000}, std::size_t{4096}, std::size_t{256}})
      while (void* p = malloc(size)) blocks_.push_back(p);
    while (pktbuf* bp = pktbuf_alloc(slip_seg_size)) segments_.push_back(bp);
    while (void* p = malloc(1)) blocks_.push_back(p);
  }
  ~arena_filler() {
    for (void* p : blocks_) free(p);
    for (pktbuf* bp : segments_) pktbuf_free(bp);
  }
  // Gives back room for exactly one receive segment.
  bool release_one_segment() {
    if (segments_.empty()) return false;
    pktbuf_free(segments_.back());
    segments_.pop_back();
    return true;
  }

 private:
  std::vector<void*> blocks_;
  std::vector<pktbuf*> segments_;
};

// The arena hands out its memory from the program break as it is needed;
// filling it once before the test starts keeps its free total comparable.
class SlipMemoryTest : public SlipTest {
 protected:
  void SetUp() override {
    { arena_filler grow_to_full_size; }
    SlipTest::SetUp();
  }
};

TEST_F(SlipMemoryTest, running_out_of_memory_drops_bytes_and_frames_not_the_line) {
  pktbuf* datagram = chain_of({1, 2, 3});
  {
    arena_filler full;
    ASSERT_EQ(pktbuf_alloc(slip_seg_size), nullptr);
    // No room to frame a datagram: it is freed, and nothing is queued.
    slip_port iface{};
    iface.output = slip_output;
    EXPECT_EQ(slip_send(datagram, &iface, 0, 0, 0, 0, 0), -1);
    EXPECT_FALSE(slip_tx_pending());
    // No room for a first segment: the byte is dropped.
    EXPECT_TRUE(decode({0xC0, 0x41}).empty());
    EXPECT_EQ(framing.rx_chain, nullptr);
    // Room for one segment: the frame grows to 40 bytes, and is lost whole
    // when it needs a second.
    ASSERT_TRUE(full.release_one_segment());
    EXPECT_TRUE(decode(bytes(41, 0x42)).empty());
    EXPECT_EQ(framing.rx_chain, nullptr);
    // The bytes after that start a new frame in the room given back.
    EXPECT_EQ(decode({0x43, 0x44, 0xC0}), (std::vector<bytes>{{0x43, 0x44}}));
  }
}

// The receive poll and the send queue, over COM1 as a Unix stream socket.
class SlipLineTest : public ArenaTest {
 protected:
  void SetUp() override {
    ArenaTest::SetUp();
    ASSERT_TRUE(peer.listening());
    std::vector<std::string> words = {"attach", "port", "1", "1006"};
    int16_t r = 0;
    std::string shown = run_command(cmd_attach, words, &r);
    ASSERT_EQ(r, 0) << shown;
    ASSERT_TRUE(peer.accept());
    ASSERT_NE(core_layer.iface_list, nullptr);
    core_layer.iface_list->line->framing.slip_upcall = record;
    delivered.clear();
  }
  void TearDown() override {
    link_reset();
    ip_reset();
    delivered.clear();
    ArenaTest::TearDown();
  }
  static void record(slip_port*, pktbuf* d) {
    delivered.push_back(bytes_of(d));
    pktbuf_free_chain(d);
  }
  // One receive poll, as the idle pass makes it.
  static void poll_once() { core_layer.iface_list->recv(core_layer.iface_list); }

  static std::vector<bytes> delivered;
  unix_peer peer;
};

std::vector<bytes> SlipLineTest::delivered;

TEST_F(SlipLineTest, frame_arriving_over_two_polls_is_delivered_whole) {
  ASSERT_TRUE(peer.write({0xC0, 0x45, 0x00, 0xDB}));
  poll_once();
  EXPECT_TRUE(delivered.empty());
  ASSERT_TRUE(peer.write({0xDC, 0x07, 0xC0, 0xC0, 0x46, 0xC0}));
  poll_once();
  EXPECT_EQ(delivered, (std::vector<bytes>{{0x45, 0x00, 0xC0, 0x07}, {0x46}}));
}

TEST_F(SlipLineTest, second_datagram_sent_in_a_pass_waits_for_the_next_poll) {
  slip_port* iface = core_layer.iface_list;
  EXPECT_EQ(iface->send(chain_of({1, 2, 3}), iface, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(iface->send(chain_of({4, 0xC0}), iface, 0, 0, 0, 0, 0), 0);
  // The first is on the line at once, the second queued behind it.
  EXPECT_EQ(com_pending_output(0), 5u);
  EXPECT_TRUE(slip_tx_pending());
  poll_once();
  EXPECT_FALSE(slip_tx_pending());
  poll_once();
  EXPECT_EQ(peer.read(500, 10), (bytes{0xC0, 1, 2, 3, 0xC0, 0xC0, 4, 0xDB, 0xDC, 0xC0}));
  EXPECT_EQ(iface->send(nullptr, nullptr, 0, 0, 0, 0, 0), -1) << "no interface";
}

TEST_F(SlipLineTest, frame_larger_than_a_segment_goes_out_whole) {
  slip_port* iface = core_layer.iface_list;
  EXPECT_EQ(iface->send(chain_of(bytes(40000, 0xC0), {1000}), iface, 0, 0, 0, 0, 0), 0);
  bytes expect{0xC0};
  for (int i = 0; i < 40000; ++i) expect.insert(expect.end(), {0xDB, 0xDC});
  expect.push_back(0xC0);
  // Polls drain the port's buffer as the socket takes it.
  bytes got;
  for (int i = 0; i < 200 && got.size() < expect.size(); ++i) {
    poll_once();
    bytes more = peer.read(10, expect.size() - got.size());
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, expect);
}

TEST_F(SlipLineTest, vanished_peer_leaves_the_line_silent) {
  peer.hang_up();
  poll_once();
  slip_port* iface = core_layer.iface_list;
  EXPECT_EQ(iface->send(chain_of({1, 2, 3}), iface, 0, 0, 0, 0, 0), 0);
  poll_once();
  poll_once();
  EXPECT_GE(com_dropped(0), 5u);
  EXPECT_TRUE(delivered.empty());
}

}  // namespace
}  // namespace tessary::test
