// The mailbox directory and the socket address of a mailbox.
#include "mailbox_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tessary::lzhmail {

// Works out where a mailbox's socket lives and checks who is at the other end of a connection. The
// directory comes from the environment, and mailbox_address joins it to a name without applying
// mailbox_name_ok, so the caller checks the name first. The user id is compared once for the
// connection and again for each packet, the latter only when the socket has SO_PASSCRED on.
std::string mailbox_dir() {
  const char* dir = std::getenv("DV_DIR");
  if (dir && *dir) return dir;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run) return std::string(run) + "/dv";
  return "/tmp/dv-" + std::to_string(getuid());
}

bool mailbox_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool mailbox_address(const std::string& dir, std::string_view name, sockaddr_un& addr, socklen_t& len) {
  std::string path = dir;
  path += '/';
  path += name;
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // The closing NUL needs a byte too: with Linux's 108-byte sun_path, 107 characters fit and 108
  // are refused.
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

bool peer_is_own_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == getuid();
}

namespace {

bool own_credentials(const msghdr& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      return cred.uid == getuid();
    }
  }
  return false;
}

}  // namespace

packet_result receive_packet(int fd, char* buf, std::size_t size, int flags) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  char dummy;
  // For size 0 the packet is received into one spare byte, so buf is not touched.
  iovec iov{size ? buf : &dummy, size ? size : 1};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &m, flags | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {n, false, false};
  // recvmsg overwrites msg_controllen with the length of the control data it delivered, so 0 means
  // none came.
  bool creds = m.msg_controllen > 0;
  return {n, creds, creds && own_credentials(m)};
}

}  // namespace tessary::lzhmail
