// The line relay's pieces: the pacing arithmetic on a clock of the test's
// own, the choice of damaged frames and bytes, and the relay itself between
// two sockets of the test's, frame by frame.
#include "tests/guest/line_relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/harness/arena_check.h"
#include "tests/harness/kernel_socket.h"
#include "tests/harness/line_pacer.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;
using clock_type = line_pacer::clock;

class LinePacerTest : public ArenaTest {};
class FrameDamageTest : public ArenaTest {};
class LineRelayTest : public ArenaTest {};

// A sender that always has bytes, woken when the pacer says plus a lateness
// of its own, over the given span of the test's clock: the bytes it sent.
std::size_t paced_bytes(long baud, clock_type::duration late, clock_type::duration span) {
  line_pacer p = line_pacer::at_baud(baud);
  clock_type::time_point t0{}, now = t0 + 1s;
  t0 = now;
  std::size_t sent = 0;
  while (now - t0 < span) {
    std::size_t n = p.allow(4096, now);
    p.spend(n);
    sent += n;
    int ms = p.wait_ms(now);
    now += std::chrono::milliseconds(ms == 0 ? 1 : ms) + late;
  }
  return sent;
}

TEST_F(LinePacerTest, busy_line_moves_its_baud_over_ten_bits_a_byte) {
  struct row {
    long baud;
    clock_type::duration late;
  };
  for (row r : {row{1200, 0us}, row{9600, 0us}, row{9600, 500us}, row{115200, 0us}, row{115200, 300us}}) {
    SCOPED_TRACE(::testing::Message() << r.baud << " baud, wake-ups late by "
                                      << std::chrono::duration_cast<std::chrono::microseconds>(r.late).count() << " us");
    double expected = static_cast<double>(r.baud) / 10.0 * 20.0;
    double got = static_cast<double>(paced_bytes(r.baud, r.late, 20s));
    EXPECT_NEAR(got, expected, expected * 0.01);
  }
}

TEST_F(LinePacerTest, idle_line_saves_nothing_up_for_a_burst) {
  line_pacer p = line_pacer::at_baud(9600);
  clock_type::time_point now{};
  now += 10s;
  p.spend(p.allow(4096, now));
  now += 5s;
  // 960 bytes a second: a byte takes 1.04 ms, and the slack is that long,
  // so two bytes may start at once and no more.
  std::size_t n = p.allow(4096, now);
  EXPECT_EQ(n, 2u);
  p.spend(n);
  EXPECT_EQ(p.allow(4096, now), 0u);
  EXPECT_GE(p.wait_ms(now), 1);
  EXPECT_EQ(p.wait_ms(now + 3ms), 0);
}

TEST_F(LinePacerTest, unpaced_line_allows_everything_at_once) {
  line_pacer p = line_pacer::at_baud(0);
  clock_type::time_point now{};
  EXPECT_EQ(p.allow(100000, now), 100000u);
  p.spend(100000);
  EXPECT_EQ(p.wait_ms(now), 0);
}

// Frames of random bytes other than END, 1 to 600 bytes long.
std::vector<std::vector<uint8_t>> random_frames(std::size_t count, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<std::vector<uint8_t>> frames(count);
  for (auto& f : frames) {
    f.resize(1 + g() % 600);
    for (auto& b : f) {
      b = static_cast<uint8_t>(g());
      if (b == line_end) b = 0;
    }
  }
  return frames;
}

// Which frames came out otherwise than they went in.
std::vector<std::size_t> damaged_frames(const std::vector<std::vector<uint8_t>>& frames, uint32_t one_in,
                                        uint32_t seed, relay_counts& counts) {
  frame_damage d(one_in, seed);
  std::vector<std::size_t> hit;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::vector<uint8_t> f = frames[i];
    d.apply(f, counts);
    if (f != frames[i]) hit.push_back(i);
  }
  return hit;
}

// Whether got is want with exactly one byte dropped or changed (to a value
// other than END).
bool one_byte_off(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
  if (got.size() + 1 == want.size()) {
    for (std::size_t skip = 0; skip < want.size(); ++skip) {
      std::vector<uint8_t> w = want;
      w.erase(w.begin() + static_cast<std::ptrdiff_t>(skip));
      if (w == got) return true;
    }
    return false;
  }
  if (got.size() != want.size()) return false;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) differ += got[i] == line_end ? 2 : 1;
  return differ == 1;
}

TEST_F(FrameDamageTest, one_frame_in_a_thousand_loses_or_changes_one_byte) {
  auto frames = random_frames(100000, 5);
  relay_counts c;
  auto hit = damaged_frames(frames, 1000, 7, c);
  EXPECT_EQ(c.frames, frames.size());
  // About a hundred; a hundred frames in a binomial spread well inside 60-140.
  EXPECT_GT(hit.size(), 60u);
  EXPECT_LT(hit.size(), 140u);
  EXPECT_EQ(c.damaged(), hit.size());
  EXPECT_GT(c.dropped, 20u);
  EXPECT_GT(c.changed, 20u);
  frame_damage d(1000, 7);
  relay_counts again;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::vector<uint8_t> f = frames[i];
    d.apply(f, again);
    if (f != frames[i]) {
      EXPECT_TRUE(one_byte_off(frames[i], f)) << "frame " << i;
    }
  }
}

TEST_F(FrameDamageTest, same_seed_damages_the_same_frames_and_another_seed_others) {
  auto frames = random_frames(20000, 9);
  relay_counts a, b, c;
  auto first = damaged_frames(frames, 100, 3, a);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(damaged_frames(frames, 100, 3, b), first);
  EXPECT_NE(damaged_frames(frames, 100, 4, c), first);
}

TEST_F(FrameDamageTest, no_damage_rate_passes_every_frame_untouched) {
  auto frames = random_frames(5000, 11);
  relay_counts c;
  EXPECT_TRUE(damaged_frames(frames, 0, 1, c).empty());
  EXPECT_EQ(c.frames, frames.size());
  EXPECT_EQ(c.damaged(), 0u);
}

// A listening socket of the test's own in the guest's place.
struct fake_guest {
  int listener = -1, port = 0;
  fake_guest() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = ipv4_address("127.0.0.1", 0);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~fake_guest() { ::close(listener); }
};

int connect_to(const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = std::stoi(line.substr(line.rfind(':') + 1));
  sockaddr_in a = ipv4_address("127.0.0.1", static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from fd until n END bytes came (or 10 s passed); the frames between.
std::vector<std::vector<uint8_t>> read_frames(int fd, std::size_t n) {
  std::vector<std::vector<uint8_t>> frames(1);
  auto until = clock_type::now() + 10s;
  while (frames.size() <= n && clock_type::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[4096];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    for (ssize_t i = 0; i < r; ++i) {
      if (buf[i] == line_end) frames.emplace_back();
      else frames.back().push_back(buf[i]);
    }
  }
  frames.pop_back();
  return frames;
}

void send_frames(int fd, const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> all;
  for (const auto& f : frames) {
    all.insert(all.end(), f.begin(), f.end());
    all.push_back(line_end);
  }
  ASSERT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
}

TEST_F(LineRelayTest, damage_in_every_frame_strikes_each_frame_once_both_ways) {
  fake_guest g;
  ASSERT_NE(g.port, 0);
  relay_options o;
  o.damage_one_in = 1;
  o.seed = 21;
  LineRelay relay(g.port, o);
  ASSERT_TRUE(relay.ok()) << relay.error();
  int guest = ::accept4(g.listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(guest, 0);
  int tsy = connect_to(relay.line());
  ASSERT_GE(tsy, 0);
  auto up = random_frames(40, 1), down = random_frames(40, 2);
  // The guest's frames only once the relay passed tessary's: until it took
  // the call, what the guest sends is lost.
  send_frames(tsy, up);
  auto got_up = read_frames(guest, up.size());
  send_frames(guest, down);
  auto got_down = read_frames(tsy, down.size());
  ASSERT_EQ(got_up.size(), up.size());
  ASSERT_EQ(got_down.size(), down.size());
  for (std::size_t i = 0; i < up.size(); ++i) {
    EXPECT_TRUE(one_byte_off(up[i], got_up[i])) << "towards the guest, frame " << i;
    EXPECT_TRUE(one_byte_off(down[i], got_down[i])) << "towards tessary, frame " << i;
  }
  relay_counts cu = relay.to_guest(), cd = relay.to_tessary();
  EXPECT_EQ(cu.frames, up.size());
  EXPECT_EQ(cd.frames, down.size());
  EXPECT_EQ(cu.damaged(), up.size());
  EXPECT_EQ(cd.damaged(), down.size());
  ::close(tsy);
  ::close(guest);
}

TEST_F(LineRelayTest, undamaged_frames_pass_whole_and_a_new_call_is_taken_after_one_ends) {
  fake_guest g;
  ASSERT_NE(g.port, 0);
  LineRelay relay(g.port, relay_options{115200, 0, 1});
  ASSERT_TRUE(relay.ok()) << relay.error();
  int guest = ::accept4(g.listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(guest, 0);
  auto frames = random_frames(3, 4);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(::testing::Message() << "call " << call);
    int tsy = connect_to(relay.line());
    ASSERT_GE(tsy, 0);
    send_frames(tsy, frames);
    EXPECT_EQ(read_frames(guest, frames.size()), frames);
    send_frames(guest, frames);
    EXPECT_EQ(read_frames(tsy, frames.size()), frames);
    ::close(tsy);
  }
  EXPECT_EQ(relay.to_guest().frames, 2 * frames.size());
  EXPECT_EQ(relay.to_tessary().damaged(), 0u);
  ::close(guest);
}

}  // namespace
}  // namespace tessary::test
