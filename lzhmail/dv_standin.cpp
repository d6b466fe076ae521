// Multitasker stand-in on Linux: version word, objects, the mailbox over
// sequenced-packet sockets, timers and the BIOS screen calls.
#include "dv_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_standin.h"
#include "far_pointer.h"
#include "mailbox_dir.h"
#include "root_path.h"
#include "unique_fd.h"

namespace tessary::lzhmail {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::int32_t window_handle = 0x00010001;
constexpr std::int32_t mailbox_handle = 0x00010003;
constexpr std::int32_t queue_handle = 0x00010007;
constexpr std::int32_t first_timer_handle = 0x00020000;
constexpr std::int32_t first_sender_handle = 0x00100000;

constexpr std::size_t max_connections = 16;
constexpr std::size_t max_timers = 4;
// A message longer than this still reports its full length; only this much
// of it is kept.
constexpr std::size_t message_room = 32768;

struct connection {
  unique_fd fd;
  std::int32_t handle = 0;  // the sender's handle, for the reply
};

struct timer_object {
  bool exists = false;
  bool running = false;
  clock_type::time_point deadline;
};

struct standin_state {
  std::uint16_t version = 0x021A;
  unique_fd listener;
  std::string socket_path;
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  std::array<connection, max_connections> conns;
  std::size_t next_scan = 0;  // where the next mailbox read starts looking
  std::int32_t next_sender = first_sender_handle;
  std::int32_t last_sender = 0;
  std::array<timer_object, max_timers> timers;
};

standin_state S;
std::array<char, message_room> message_buffer;
std::int32_t message_far = 0;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* fmt, ...) {
  std::fflush(stdout);
  std::fputs("lzhmail: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::exit(1);
}

// ---- connections and packets ----

// What a connection has waiting.
enum class waiting { nothing, message, gone };

// One packet's worth of recvmsg, never waiting: the packet's full length
// (MSG_TRUNC), even past `size`, and its credentials.
packet_result receive(int fd, char* buf, std::size_t size, int flags) {
  return receive_packet(fd, buf, size, flags | MSG_TRUNC | MSG_DONTWAIT);
}

waiting peek(connection& c) {
  packet_result r = receive(c.fd.get(), nullptr, 0, MSG_PEEK);
  if (r.length < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? waiting::nothing : waiting::gone;
  if (!r.has_credentials) return waiting::gone;  // end of the connection
  if (!r.own) return waiting::gone;              // a packet from another user
  return waiting::message;
}

void drop(connection& c) {
  c.fd.reset();
  c.handle = 0;
}

// Scans the connections, closing those that ended or carry a stranger's
// packet; the index of the first one (from next_scan) with a message
// waiting, or max_connections.
std::size_t find_message() {
  std::size_t found = max_connections;
  for (std::size_t k = 0; k < max_connections; ++k) {
    std::size_t i = (S.next_scan + k) % max_connections;
    connection& c = S.conns[i];
    if (!c.fd) continue;
    waiting w = peek(c);
    if (w == waiting::gone) drop(c);
    else if (w == waiting::message && found == max_connections) found = i;
  }
  return found;
}

void accept_connections() {
  for (;;) {
    std::size_t slot = 0;
    while (slot < max_connections && S.conns[slot].fd) ++slot;
    if (slot == max_connections) return;  // the rest wait in the backlog
    int fd = accept4(S.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    unique_fd conn(fd);
    if (!peer_is_own_user(fd)) continue;  // closed unanswered
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) continue;
    S.conns[slot].fd = std::move(conn);
    S.conns[slot].handle = S.next_sender;
    S.next_sender = S.next_sender == 0x7FFFFFFF ? first_sender_handle : S.next_sender + 1;
  }
}

// ---- timers ----

timer_object* timer_of(std::int32_t handle) {
  std::int64_t i = static_cast<std::int64_t>(handle) - first_timer_handle;
  if (i < 0 || i >= static_cast<std::int64_t>(max_timers) || !S.timers[i].exists) return nullptr;
  return &S.timers[static_cast<std::size_t>(i)];
}

std::int32_t timer_handle_of(std::size_t i) { return first_timer_handle + static_cast<std::int32_t>(i); }

// ---- the object queue ----

// Waits until an object has input and gives back its handle: the mailbox
// when a message is waiting, else (unless only mail is wanted) a timer
// that has run out, which stops it.
std::int32_t wait_ready(bool mail_only) {
  for (;;) {
    std::fflush(stdout);
    if (find_message() != max_connections) return mailbox_handle;
    auto now = clock_type::now();
    int timeout = -1;
    if (!mail_only) {
      for (std::size_t i = 0; i < max_timers; ++i) {
        timer_object& t = S.timers[i];
        if (!t.exists || !t.running) continue;
        if (now >= t.deadline) {
          t.running = false;
          return timer_handle_of(i);
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t.deadline - now).count();
        int wait = ms > 60000 ? 60000 : static_cast<int>(ms);
        if (timeout < 0 || wait < timeout) timeout = wait;
      }
    }
    std::array<pollfd, max_connections + 1> fds{};
    nfds_t n = 0;
    bool room = false;
    for (connection& c : S.conns) {
      if (c.fd) fds[n++] = pollfd{c.fd.get(), POLLIN, 0};
      else room = true;
    }
    if (S.listener && room) fds[n++] = pollfd{S.listener.get(), POLLIN, 0};
    int r = poll(fds.data(), n, timeout);
    if (r < 0 && errno != EINTR) fail("waiting for input: %s", std::strerror(errno));
    if (S.listener) accept_connections();
  }
}

// ---- the mailbox ----

void make_mailbox_dir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) == 0) return;
  int err = errno;
  struct stat st;
  if (err != EEXIST || lstat(dir.c_str(), &st) < 0)
    fail("cannot make the mailbox directory %s: %s", dir.c_str(), std::strerror(err));
  if (!S_ISDIR(st.st_mode)) fail("the mailbox directory %s is not a directory", dir.c_str());
  if (st.st_uid != getuid())
    fail("the mailbox directory %s belongs to another user", dir.c_str());
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    fail("the mailbox directory %s can be written by other users", dir.c_str());
}

void remove_socket() {
  struct stat st;
  if (!S.socket_path.empty() && lstat(S.socket_path.c_str(), &st) == 0 && st.st_dev == S.socket_dev &&
      st.st_ino == S.socket_ino)
    unlink(S.socket_path.c_str());
}

// What is already at the mailbox's path.
enum class occupant { stale_socket, live_mailbox, other_file };

occupant whose(const sockaddr_un& addr, socklen_t len) {
  struct stat st;
  if (lstat(addr.sun_path, &st) < 0 || !S_ISSOCK(st.st_mode)) return occupant::other_file;
  // A socket left behind by a program that is gone refuses connections.
  unique_fd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (probe && connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), len) < 0 && errno == ECONNREFUSED)
    return occupant::stale_socket;
  return occupant::live_mailbox;
}

void name_mailbox(std::string_view name) {
  if (S.listener) return;  // the mailbox has its name
  std::string shown(name.substr(0, 64));
  if (!mailbox_name_ok(name)) fail("cannot name the mailbox \"%s\"", shown.c_str());
  std::string dir = mailbox_dir();
  sockaddr_un addr;
  socklen_t len;
  if (!mailbox_address(dir, name, addr, len))
    fail("the mailbox path %s/%s is too long", dir.c_str(), shown.c_str());
  make_mailbox_dir(dir);
  unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) fail("cannot make the mailbox: %s", std::strerror(errno));
  int r = bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
  if (r < 0 && errno == EADDRINUSE) {
    occupant o = whose(addr, len);
    if (o == occupant::live_mailbox) fail("the mailbox %s is already open in another program", addr.sun_path);
    if (o == occupant::other_file) fail("%s exists and is not a mailbox", addr.sun_path);
    unlink(addr.sun_path);
    r = bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
  }
  if (r < 0) fail("cannot make the mailbox %s: %s", addr.sun_path, std::strerror(errno));
  if (listen(fd.get(), 16) < 0) fail("cannot open the mailbox %s: %s", addr.sun_path, std::strerror(errno));
  struct stat st;
  if (lstat(addr.sun_path, &st) == 0) {
    S.socket_dev = st.st_dev;
    S.socket_ino = st.st_ino;
  }
  S.socket_path = addr.sun_path;
  S.listener = std::move(fd);
  std::atexit(remove_socket);
}

// Reads the next message into the message buffer; gives its length (the
// whole packet's, even when only message_room bytes were kept).
std::int32_t read_message() {
  for (;;) {
    std::size_t i = find_message();
    if (i == max_connections) {
      wait_ready(true);
      continue;
    }
    connection& c = S.conns[i];
    packet_result r = receive(c.fd.get(), message_buffer.data(), message_buffer.size(), 0);
    if (r.length < 0 || !r.has_credentials || !r.own) {
      drop(c);
      continue;
    }
    S.next_scan = (i + 1) % max_connections;
    S.last_sender = c.handle;
    return r.length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(r.length);
  }
}

void send_mail(std::int32_t to, std::int32_t length, std::int32_t address) {
  if (to == 0 || length < 0) return;
  const char* bytes = length == 0 ? "" : far_bytes(address, static_cast<std::size_t>(length));
  if (!bytes) return;
  for (connection& c : S.conns) {
    if (!c.fd || c.handle != to) continue;
    ssize_t n;
    do {
      n = send(c.fd.get(), bytes, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) drop(c);  // the sender went away or reads nothing
    return;
  }
}

// ---- message calls ----

void message_on_handle(int message, std::int32_t handle, dv_stack& stack) {
  if (handle == queue_handle) {
    if (message == msg_read) stack.push(wait_ready(false));
    return;
  }
  if (handle == mailbox_handle) {
    if (message == msg_read) {
      std::int32_t n = read_message();
      stack.push(message_far);
      stack.push(n);
    }
    return;
  }
  if (timer_object* t = timer_of(handle)) {
    if (message == msg_addto) {
      std::int32_t hundredths = stack.pop();
      if (hundredths < 0) hundredths = 0;
      t->running = true;
      t->deadline = clock_type::now() + std::chrono::milliseconds(static_cast<std::int64_t>(hundredths) * 10);
    } else if (message == msg_read) {
      t->running = false;
      stack.push(0);
    }
  }
}

void message_call(int message, int object, dv_stack& stack) {
  std::fflush(stdout);
  switch (object) {
    case obj_on_stack:
      message_on_handle(message, stack.pop(), stack);
      break;
    case obj_window:
      if (message == msg_handle) stack.push(window_handle);
      else if (message == msg_open) stack.pop();
      break;
    case obj_mail_to:
      if (message == msg_write) {
        std::int32_t to = stack.pop();
        std::int32_t length = stack.pop();
        std::int32_t address = stack.pop();
        send_mail(to, length, address);
      }
      break;
    case obj_mailbox:
      if (message == msg_handle) {
        stack.push(mailbox_handle);
      } else if (message == msg_setname) {
        std::int32_t length = stack.pop();
        std::int32_t address = stack.pop();
        const char* name = length > 0 ? far_bytes(address, static_cast<std::size_t>(length)) : nullptr;
        if (!name) fail("the mailbox name cannot be read");
        name_mailbox(std::string_view(name, static_cast<std::size_t>(length)));
      } else if (message == msg_addr) {
        stack.push(S.last_sender);
      }
      break;
    case obj_queue:
      if (message == msg_handle) stack.push(queue_handle);
      break;
    case obj_timer:
      if (message == msg_new) {
        std::int32_t handle = 0;
        for (std::size_t i = 0; i < max_timers; ++i) {
          if (S.timers[i].exists) continue;
          S.timers[i].exists = true;
          handle = timer_handle_of(i);
          break;
        }
        stack.push(handle);
      }
      break;
    default:
      break;
  }
}

// ---- the BIOS screen ----

// Cursor placement reaches standard output only when it is a terminal.
// Asked only for those calls: teletype output, one call a byte, needs no
// answer.
bool on_terminal() { return isatty(STDOUT_FILENO) != 0; }

void video_call(dv_registers& regs) {
  switch (hi_byte(regs.ax)) {
    case 0x0E:  // teletype
      std::putchar(lo_byte(regs.ax));
      break;
    case 0x02:  // cursor position: DH row, DL column, from 0
      if (on_terminal()) std::printf("\033[%d;%dH", hi_byte(regs.dx) + 1, lo_byte(regs.dx) + 1);
      break;
    case 0x01:  // cursor shape: bit 5 of CH hides it
      if (on_terminal()) std::fputs((hi_byte(regs.cx) & 0x20) ? "\033[?25l" : "\033[?25h", stdout);
      break;
    default:  // FE00h, the video call: nothing to report
      break;
  }
}

void standin_interrupt(std::uint8_t vector, dv_registers& regs, dv_stack& stack) {
  switch (vector) {
    case 0x10:
      video_call(regs);
      break;
    case 0x15:
      if (hi_byte(regs.ax) == 0x12) message_call(hi_byte(regs.bx), lo_byte(regs.bx), stack);
      // 110Bh (required version) and 1000h (pause) change nothing.
      break;
    case 0x21:
      if (regs.ax == 0x2B01 && regs.cx == 0x4445 && regs.dx == 0x5351) {
        if (S.version == 0) regs.ax = make_word(hi_byte(regs.ax), 0xFF);  // an impossible date
        else regs.bx = S.version;
      }
      break;
    default:
      break;
  }
}

int standin_command(std::string_view line) { return command_run(line); }

const dv_machine machine{standin_interrupt, standin_command};

}  // namespace

bool parse_version_word(const char* text, std::uint16_t& out) {
  std::size_t n = std::strlen(text);
  if (n == 0 || n > 4) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    v = v * 16 + d;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool standin_boot() {
  const char* v = std::getenv("DV_VERSION");
  if (v && *v && !parse_version_word(v, S.version)) {
    std::fprintf(stderr,
                 "lzhmail: DV_VERSION \"%.16s\" is not a version word of 1 to 4 hexadecimal digits "
                 "(such as 021A)\n",
                 v);
    return false;
  }
  const char* root_dir = std::getenv("LZHMAIL_ROOT");
  if (!root_dir || !*root_dir) root_dir = ".";
  if (!root_open(root_dir)) {
    std::fprintf(stderr, "lzhmail: cannot open the drive root %s (LZHMAIL_ROOT): %s\n", root_dir,
                 std::strerror(errno));
    return false;
  }
  message_far = far_address(message_buffer.data(), message_buffer.size());
  return true;
}

const dv_machine& standin_machine() { return machine; }

}  // namespace tessary::lzhmail
