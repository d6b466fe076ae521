// A line that waits for its peer: the addresses of a tcp: or unix: form and
// the non-blocking calls to them.
#include "platform/serial_redial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessary {

bool redial_tcp(com_redial& r, const std::string& rest, std::string& reason) {
  r = com_redial{};
  std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size()) {
    reason = "expected tcp:HOST:PORT";
    return false;
  }
  std::string host = rest.substr(0, colon), service = rest.substr(colon + 1);
  // A port number is taken only from 1 to 65535 (the resolver would wrap a
  // larger one into another port); a name such as "telnet" is looked up.
  if (service.find_first_not_of("0123456789") == std::string::npos) {
    std::size_t digits = service.find_first_not_of('0');
    if (digits == std::string::npos || service.size() - digits > 5 || std::stoul(service.substr(digits)) > 65535) {
      reason = "port " + service + " is not 1 to 65535";
      return false;
    }
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    reason = gai_strerror(rc);
    return false;
  }
  for (addrinfo* ai = list; ai && r.count < r.addr.size(); ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    std::memcpy(&r.addr[r.count], ai->ai_addr, ai->ai_addrlen);
    r.addr_len[r.count] = ai->ai_addrlen;
    ++r.count;
  }
  freeaddrinfo(list);
  if (r.count == 0) {
    reason = "no address";
    return false;
  }
  r.nodelay = true;
  return true;
}

bool redial_unix(com_redial& r, const std::string& path, std::string& reason) {
  r = com_redial{};
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its closing zero, so one exactly as long as sun_path is refused.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    reason = "bad socket path";
    return false;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  std::memcpy(&r.addr[0], &sa, sizeof sa);
  r.addr_len[0] = sizeof sa;
  r.count = 1;
  return true;
}

int redial_start(com_redial& r, bool* done, std::string& reason) {
  *done = false;
  if (r.count == 0) {
    reason = "no address";
    return -1;
  }
  const sockaddr_storage& to = r.addr[r.next];
  socklen_t len = r.addr_len[r.next];
  // Moves on before the outcome is known, so a failure below leads the next call to another
  // address if there is one: three addresses are tried as 0, 1, 2, 0.
  r.next = static_cast<uint8_t>((r.next + 1) % r.count);
  int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  if (r.nodelay) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) == 0) {
    *done = true;
    return fd;
  }
  // The connect goes on by itself; done stays false and redial_check can follow the descriptor.
  if (errno == EINPROGRESS) return fd;
  // A Unix listener whose backlog is full answers EAGAIN: it is there but
  // busy, and is called again later like one that refused.
  reason = std::strerror(errno);
  ::close(fd);
  return -1;
}

int redial_check(com_redial&, int fd, std::string& reason, int wait_ms) {
  pollfd p{fd, POLLOUT, 0};
  int n = ::poll(&p, 1, wait_ms);
  // A wait cut short by a signal counts as still under way.
  if (n == 0 || (n < 0 && errno == EINTR)) return 0;
  // A ready descriptor only says that the connect has ended; SO_ERROR tells how, with 0 for
  // success.
  int err = 0;
  socklen_t len = sizeof err;
  if (n < 0) err = errno;
  else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) return 1;
  // The descriptor stays open on failure, unlike in redial_start; closing it is left to the
  // caller.
  reason = std::strerror(err);
  return -1;
}

}  // namespace tessary
