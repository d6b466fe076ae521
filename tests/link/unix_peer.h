// The far end of a serial line for unit tests: a Unix stream socket that
// COM1 (TESSARY_COM1=unix:PATH) connects to, in a directory of its own.
#pragma once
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

class unix_peer {
 public:
  explicit unix_peer(int com = 1) : com_(com) {
    path_ = dir_.file("line");
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 1) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    setenv(var().c_str(), ("unix:" + path_).c_str(), 1);
  }
  ~unix_peer() {
    hang_up();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    unsetenv(var().c_str());
  }
  unix_peer(const unix_peer&) = delete;
  unix_peer& operator=(const unix_peer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  // Takes the connection the port made; false when there is none.
  bool accept() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  bool write(const std::vector<uint8_t>& b) const {
    return fd_ >= 0 && ::write(fd_, b.data(), b.size()) == static_cast<ssize_t>(b.size());
  }
  // Everything that arrives within the wait (which ends early once want
  // bytes are in).
  std::vector<uint8_t> read(int wait_ms = 200, std::size_t want = SIZE_MAX) const {
    std::vector<uint8_t> got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (got.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      uint8_t buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string var() const { return "TESSARY_COM" + std::to_string(com_); }
  int com_;
  temp_dir dir_;
  std::string path_;
  int listen_fd_ = -1;
  int fd_ = -1;
};

}  // namespace tessary::test
