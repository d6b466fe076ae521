// dvmail NAME TEXT: mails TEXT to the mailbox NAME, waits for the reply
// and prints it. Exit status 0 when a reply came, 1 when none did, 2 for a
// wrong command line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mailbox_dir.h"
#include "unique_fd.h"

namespace tessary::lzhmail {
namespace {

constexpr const char* usage_text =
    "Usage: dvmail NAME TEXT\n"
    "Mails TEXT as one message to the mailbox NAME in DV_DIR (unset:\n"
    "$XDG_RUNTIME_DIR/dv, or /tmp/dv-<uid>), waits for the reply and prints it.\n"
    "Exit status 0 when a reply came, 1 when none did.\n"
    "Example: dvmail BRDLZH 'e file.txt file.lzh'\n";

int dvmail(const char* name, const char* text) {
  if (!mailbox_name_ok(name)) {
    std::fprintf(stderr, "dvmail: \"%.64s\" is not a mailbox name\n", name);
    return 2;
  }
  std::string dir = mailbox_dir();
  sockaddr_un addr;
  socklen_t len;
  if (!mailbox_address(dir, name, addr, len)) {
    std::fprintf(stderr, "dvmail: the mailbox path %s/%s is too long\n", dir.c_str(), name);
    return 1;
  }
  unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) {
    std::fprintf(stderr, "dvmail: %s\n", std::strerror(errno));
    return 1;
  }
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
    if (errno == ENOENT)
      std::fprintf(stderr, "dvmail: there is no mailbox %s in %s\n", name, dir.c_str());
    else if (errno == ECONNREFUSED)
      std::fprintf(stderr, "dvmail: nobody reads the mailbox %s in %s\n", name, dir.c_str());
    else
      std::fprintf(stderr, "dvmail: cannot reach the mailbox %s: %s\n", addr.sun_path, std::strerror(errno));
    return 1;
  }
  // Mail goes only to a mailbox of one's own.
  if (!peer_is_own_user(fd.get())) {
    std::fprintf(stderr, "dvmail: the mailbox %s belongs to another user\n", addr.sun_path);
    return 1;
  }
  // With credentials passed, every packet, even an empty reply, comes with
  // them, and the end of the connection comes without.
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);

  std::size_t size = std::strlen(text);
  ssize_t n;
  do {
    n = send(fd.get(), text, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EMSGSIZE)
      std::fprintf(stderr, "dvmail: a text of %zu bytes is too long for one message\n", size);
    else
      std::fprintf(stderr, "dvmail: cannot mail to %s: %s\n", name, std::strerror(errno));
    return 1;
  }

  // Without MSG_TRUNC a longer reply is cut to the buffer: the length
  // never exceeds it.
  std::vector<char> reply(65536);
  packet_result r = receive_packet(fd.get(), reply.data(), reply.size(), 0);
  if (r.length < 0) {
    std::fprintf(stderr, "dvmail: no reply from %s: %s\n", name, std::strerror(errno));
    return 1;
  }
  if (r.length == 0 && !r.has_credentials) {
    std::fprintf(stderr, "dvmail: no reply from %s\n", name);
    return 1;
  }
  std::fwrite(reply.data(), 1, static_cast<std::size_t>(r.length), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tessary::lzhmail

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(tessary::lzhmail::usage_text, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("dvmail %s\n", LZHMAIL_VERSION);
    return 0;
  }
  if (argc != 3) {
    std::fputs("dvmail: wrong command line\n", stderr);
    std::fputs(tessary::lzhmail::usage_text, stderr);
    return 2;
  }
  return tessary::lzhmail::dvmail(argv[1], argv[2]);
}
