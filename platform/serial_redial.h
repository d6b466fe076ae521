// A line that waits for its peer: the far end of a tcp: or unix: form is
// called again and again, without waiting, until it answers. The address
// is looked up once, when the port is opened; each call after that is a
// non-blocking connect that the main loop's passes look in on.
#pragma once
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

namespace tessary {

// The far end's addresses (the first few a name gives) and which one the
// next call tries.
struct com_redial {
  std::array<sockaddr_storage, 4> addr{};
  std::array<socklen_t, 4> addr_len{};
  uint8_t count = 0;
  uint8_t next = 0;
  bool nodelay = false;  // a TCP stream: frames go out as they are written
};

// Fills r from the text after "tcp:" (HOST:PORT, HOST may be [v6]) or
// "unix:" (a path). False, with why in reason, when the text cannot name
// a peer at all: that is an error of the setting, not a peer not there.
bool redial_tcp(com_redial& r, const std::string& rest, std::string& reason);
bool redial_unix(com_redial& r, const std::string& path, std::string& reason);

// Starts one call. The descriptor (non-blocking), with *done set when the
// call was answered at once; -1 with why in reason when it failed at once
// (the next call then tries the next address).
int redial_start(com_redial& r, bool* done, std::string& reason);
// Looks in on a call under way, without waiting (or up to wait_ms): 1 when
// it was answered, 0 while it is still under way, -1 with why in reason
// when it failed.
int redial_check(com_redial& r, int fd, std::string& reason, int wait_ms = 0);

}  // namespace tessary
