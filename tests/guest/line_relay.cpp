#include "tests/guest/line_relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/harness/kernel_socket.h"
#include "tests/harness/line_pacer.h"

namespace tessary::test {
namespace {

using clock_type = line_pacer::clock;

// The longest frame the relay holds back to choose its damage; a longer
// run of bytes without an END is passed on as it is.
constexpr std::size_t frame_limit = 65536;
// Bytes waiting for the far end before the relay stops reading the near
// one, so that a stalled end holds its sender back.
constexpr std::size_t queue_limit = 16384;
// The sockets' receive buffers: small, as a serial port's buffer is, so
// that little waits between a sender and the paced line.
constexpr int socket_buffer = 4096;

void small_receive_buffer(int fd) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer); }

// One direction: its pace, its damage, the frame being gathered and the
// bytes waiting for the far end.
struct relay_way {
  line_pacer pace;
  frame_damage damage;
  relay_counts* counts;
  std::vector<uint8_t> frame, out;

  void take(const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != line_end) {
        frame.push_back(p[i]);
        if (frame.size() >= frame_limit) pass(false);
        continue;
      }
      if (!frame.empty()) damage.apply(frame, *counts);
      pass(true);
    }
  }
  void pass(bool with_end) {
    out.insert(out.end(), frame.begin(), frame.end());
    if (with_end) out.push_back(line_end);
    counts->bytes += frame.size() + (with_end ? 1 : 0);
    frame.clear();
  }
  // What tessary's call had under way is lost with it.
  void reset() {
    frame.clear();
    out.clear();
  }
};

// Writes what waits for fd; false when fd is closed.
bool flush(int fd, std::vector<uint8_t>& out) {
  while (!out.empty()) {
    ssize_t w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) return errno == EAGAIN || errno == EINTR;
    out.erase(out.begin(), out.begin() + w);
  }
  return true;
}

}  // namespace

void frame_damage::apply(std::vector<uint8_t>& frame, relay_counts& counts) {
  ++counts.frames;
  if (one_in == 0 || frame.empty() || rng() % one_in != 0) return;
  std::size_t at = rng() % frame.size();
  if (rng() & 1) {
    frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(at));
    ++counts.dropped;
    return;
  }
  // One of the 254 values that are neither the byte's own nor END (a frame
  // holds no END of its own).
  uint32_t pick = rng() % 254;
  for (unsigned v = 0; v < 256; ++v) {
    if (v == frame[at] || v == line_end) continue;
    if (pick-- == 0) {
      frame[at] = static_cast<uint8_t>(v);
      break;
    }
  }
  ++counts.changed;
}

LineRelay::LineRelay(int guest_port, const relay_options& opts) : opts_(opts) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = "no pipe";
    return;
  }
  guest_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  small_receive_buffer(guest_);
  sockaddr_in g = ipv4_address("127.0.0.1", static_cast<uint16_t>(guest_port));
  if (guest_ < 0 || ::connect(guest_, reinterpret_cast<sockaddr*>(&g), sizeof g) != 0) {
    error_ = "cannot reach the guest's line at port " + std::to_string(guest_port);
    return;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  small_receive_buffer(listener_);
  sockaddr_in a = ipv4_address("127.0.0.1", 0);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error_ = "the relay cannot listen";
    return;
  }
  port_ = ntohs(a.sin_port);
  ::fcntl(guest_, F_SETFL, O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

LineRelay::~LineRelay() {
  if (thread_.joinable()) {
    char c = 0;
    [[maybe_unused]] ssize_t w = ::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {listener_, guest_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

relay_counts LineRelay::to_guest() const {
  std::lock_guard<std::mutex> l(m_);
  return to_guest_;
}

relay_counts LineRelay::to_tessary() const {
  std::lock_guard<std::mutex> l(m_);
  return to_tessary_;
}

void LineRelay::run() {
  // Each direction damages from a generator of its own, so what is damaged
  // depends only on the frame's place in its own stream.
  relay_way up{line_pacer::at_baud(opts_.baud), frame_damage(opts_.damage_one_in, opts_.seed), &to_guest_, {}, {}};
  relay_way down{line_pacer::at_baud(opts_.baud), frame_damage(opts_.damage_one_in, opts_.seed + 1), &to_tessary_,
                 {}, {}};
  int tsy = -1;
  uint8_t buf[4096];
  // Reads what the pace allows from one end into its way; false when that
  // end closed.
  auto read_into = [&](int fd, relay_way& w) {
    for (int i = 0; i < 16 && w.out.size() < queue_limit; ++i) {
      std::size_t n = w.pace.allow(sizeof buf, clock_type::now());
      if (n == 0) return true;
      ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
      if (r == 0) return false;
      if (r < 0) return errno == EAGAIN || errno == EINTR;
      w.pace.spend(static_cast<std::size_t>(r));
      std::lock_guard<std::mutex> l(m_);
      w.take(buf, static_cast<std::size_t>(r));
    }
    return true;
  };
  for (;;) {
    if (tsy < 0) {
      tsy = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // Nobody on this end: what the guest sends meanwhile is lost.
      while (tsy < 0 && ::recv(guest_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    }
    if (tsy >= 0 && (!read_into(tsy, up) || !flush(tsy, down.out))) {
      ::close(tsy);
      tsy = -1;
      up.reset();
      down.reset();
    }
    if (tsy >= 0 && (!read_into(guest_, down) || !flush(guest_, up.out))) break;

    pollfd p[4] = {{wake_[0], POLLIN, 0}, {tsy < 0 ? listener_ : -1, POLLIN, 0}, {tsy, 0, 0}, {guest_, 0, 0}};
    int timeout = tsy < 0 ? -1 : 1000;
    auto now = clock_type::now();
    auto want = [&](pollfd& q, relay_way& from, const relay_way& to) {
      if (!to.out.empty()) q.events |= POLLOUT;
      if (from.out.size() >= queue_limit) return;
      int ms = from.pace.wait_ms(now);
      if (ms == 0) q.events |= POLLIN;
      else timeout = std::min(timeout, ms);
    };
    if (tsy >= 0) {
      want(p[2], up, down);
      want(p[3], down, up);
    } else {
      p[3].events = POLLIN;
    }
    if (::poll(p, 4, timeout) < 0 && errno != EINTR) break;
    if (p[0].revents) break;
    if (p[3].revents & (POLLHUP | POLLERR)) break;
  }
  if (tsy >= 0) ::close(tsy);
}

}  // namespace tessary::test
