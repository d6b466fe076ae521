// The far end of a serial line for the program tests: SLIP framing of the
// far end's own, an echo reply made from a request, listeners on loopback
// and in a directory, and a ping across the line answered as a host would.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/harness/pty_session.h"

namespace tessary::test {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

inline const std::string startup = "attach port 1 1006\nip address [10.0.0.2]\n";

// The far end's half of SLIP: frames out of the byte stream, and one frame
// for a datagram.
struct slip_reader {
  bytes frame;
  bool escaped = false;
  // Takes line bytes; the datagrams they complete.
  std::vector<bytes> take(const bytes& line) {
    std::vector<bytes> out;
    for (uint8_t c : line) {
      if (c == 0xC0) {
        if (!frame.empty()) out.push_back(frame);
        frame.clear();
      } else if (c == 0xDB) {
        escaped = true;
      } else {
        if (escaped) c = c == 0xDC ? 0xC0 : c == 0xDD ? 0xDB : c;
        escaped = false;
        frame.push_back(c);
      }
    }
    return out;
  }
};

inline bytes slip_frame(const bytes& d) {
  bytes f{0xC0};
  for (uint8_t c : d) {
    if (c == 0xC0) f.insert(f.end(), {0xDB, 0xDC});
    else if (c == 0xDB) f.insert(f.end(), {0xDB, 0xDD});
    else f.push_back(c);
  }
  f.push_back(0xC0);
  return f;
}

// Ones-complement addition, for mending a checksum after a change.
inline uint16_t ones_add(uint16_t a, uint16_t b) {
  uint32_t s = uint32_t{a} + b;
  return static_cast<uint16_t>((s & 0xFFFF) + (s >> 16));
}

inline bool is_echo_request(const bytes& d) {
  return d.size() >= 28 && (d[0] >> 4) == 4 && d[9] == 1 && d[4u * (d[0] & 0x0F)] == 8;
}

// The reply a host would send: addresses swapped (the header sum stays),
// type 8 becomes 0 (the ICMP sum grows by 0800h).
inline bytes echo_reply_to(bytes d) {
  for (int i = 0; i < 4; ++i) std::swap(d[12 + i], d[16 + i]);
  std::size_t h = 4u * (d[0] & 0x0F);
  d[h] = 0;
  uint16_t sum = static_cast<uint16_t>((d[h + 2] << 8) | d[h + 3]);
  sum = ones_add(sum, 0x0800);
  d[h + 2] = static_cast<uint8_t>(sum >> 8);
  d[h + 3] = static_cast<uint8_t>(sum);
  return d;
}

// Bytes from fd within the wait.
inline bytes read_some(int fd, std::chrono::milliseconds wait) {
  bytes got;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) == 1) {
    uint8_t buf[2048];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.assign(buf, buf + n);
  }
  return got;
}

// Reads from fd until an echo request is framed, for at most 5 s.
inline bytes await_echo_request(int fd) {
  slip_reader r;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until)
    for (const bytes& d : r.take(read_some(fd, 100ms)))
      if (is_echo_request(d)) return d;
  return {};
}

// Reads from fd until want bytes have come, for at most 3 s.
inline std::string await_bytes(int fd, std::size_t want) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + 3s;
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    bytes b = read_some(fd, 100ms);
    got.append(b.begin(), b.end());
  }
  return got;
}

inline bool write_all(int fd, const bytes& b) { return write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }

struct fd_guard {
  int fd = -1;
  ~fd_guard() { reset(); }
  void reset(int to = -1) {
    if (fd >= 0) close(fd);
    fd = to;
  }
};

inline int accept_within(int listener, std::chrono::milliseconds wait) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A listening TCP socket on loopback, on a port the kernel picks.
inline int tcp_listener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

inline int unix_listener(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}


inline pty_options options_for(const temp_dir& root, const std::string& device) {
  pty_options o;
  o.argv = {TESSARY_BIN};
  o.env["TESSARY_ROOT"] = root.path();
  o.env["TESSARY_COM1"] = device;
  return o;
}

// Pings the far end and answers like a host would; true when the program
// shows the reply.
inline void ping_round_trip(pty_session& t, int far) {
  t.mark();
  t.type_line("ping [10.0.0.1]");
  bytes request = await_echo_request(far);
  ASSERT_FALSE(request.empty()) << "no echo request came down the line";
  EXPECT_EQ((bytes{request[12], request[13], request[14], request[15]}), (bytes{10, 0, 0, 2}));
  EXPECT_EQ((bytes{request[16], request[17], request[18], request[19]}), (bytes{10, 0, 0, 1}));
  ASSERT_TRUE(write_all(far, slip_frame(echo_reply_to(request))));
  EXPECT_TRUE(t.wait_for("10.0.0.1: echo reply id 0 seq ")) << t.since_mark();
}

}  // namespace tessary::test
