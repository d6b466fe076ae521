// The test's own sockets on the kernel's side of the line: IPv4 addresses
// from dotted text, and an end by reset instead of a FIN.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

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

}  // namespace tessary::test
