// The mailbox directory and the socket address of a mailbox.
#include "mailbox_dir.h"

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tessary::lzhmail {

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
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

}  // namespace tessary::lzhmail
