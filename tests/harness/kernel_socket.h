// The test's own sockets on the kernel's side of the line: IPv4 addresses
// from dotted text, an end by reset instead of a FIN, and text lines read
// from a control connection.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tessary::test {

inline sockaddr_in ipv4_address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Closes with a reset: no lingering, so the kernel sends RST, not FIN.
inline void close_with_reset(int& fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
  fd = -1;
}

// The next line from fd without its CR LF, with what came after it kept in
// got for the next call; empty when none is whole within the time.
inline std::string read_line(int fd, std::string& got, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::size_t nl = got.find('\n');
    if (nl != std::string::npos) {
      std::string line = got.substr(0, nl);
      got.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes line with CR LF to fd and reads the reply line as read_line does;
// empty when the write falls short or no reply comes.
inline std::string say_line(int fd, std::string& got, const std::string& line, std::chrono::milliseconds within) {
  std::string text = line + "\r\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  return read_line(fd, got, within);
}

}  // namespace tessary::test
