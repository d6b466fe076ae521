/*
 * Builds a test bed in which the Linux kernel is the network peer of a tessary process. A network
 * namespace holds a TUN device served by a slip bridge program, and the terminal or socket the
 * bridge names on its first output line becomes tessary's serial line. PeerNet has to come up
 * first, because the TCP source, the packet capture and the tessary console all work through its
 * namespace or its line. Setup failures are kept as error text or a negative descriptor rather
 * than thrown, so a caller checks before going on. Teardown runs the other way: tessary, then the
 * child processes, then the namespace.
 */
#include "tests/peer/peer_net.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>
#include <utility>

namespace tessary::test {
namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Numbers the namespaces of this process, so several beds alive at once get different names.
std::atomic<int> ns_count{0};

// Folds a wait status into one int as a shell does: exit code 3 gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137. A status that is neither gives -1.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Reads what a child writes to `fd` until it ends or `timeout` passes (then
// it is killed), and closes `fd`.
ns_result collect_child(pid_t pid, int fd, std::chrono::milliseconds timeout) {
  // A child killed at the deadline reports -1, not 137, so a timeout can be told from a kill that
  // came from elsewhere. Output read before the kill is kept.
  ns_result r;
  auto deadline = clock_type::now() + timeout;
  int st = 0;
  bool done = false, eof = false;
  while (!done) {
    if (!eof) {
      pollfd q{fd, POLLIN, 0};
      // The short poll keeps a silent child from delaying the exit and deadline checks below by
      // more than 20 ms.
      if (poll(&q, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) r.out.append(buf, static_cast<std::size_t>(n));
        else eof = true;
      }
    } else {
      // At end of file poll would return at once, so a child that closed its output but still runs
      // is waited for with a sleep instead of a busy loop.
      std::this_thread::sleep_for(5ms);
    }
    if (waitpid(pid, &st, WNOHANG) == pid) {
      done = true;
      r.status = decode_status(st);
    } else if (clock_type::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait is short; it reaps the child, which would
      // otherwise stay a zombie.
      waitpid(pid, &st, 0);
      done = true;
      r.status = -1;
    }
  }
  // What is still in the pipe.
  for (;;) {
    pollfd q{fd, POLLIN, 0};
    // The zero timeout stops as soon as the pipe is empty. Waiting for end of file could hang,
    // since a process the child left behind may still hold the write end.
    if (poll(&q, 1, 0) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return r;
}

// Runs a program outside the namespace (the ip tool) and waits, bounded.
ns_result run_here(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ns_result r;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return r;
  // The pointers borrow the strings in argv. The array is built before the fork because a child
  // forked from a threaded process must not rely on the allocator, whose lock another thread may
  // have held.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, so the program keeps them as stdout and stderr
    // while the original pipe ends close at exec.
    dup2(p[1], 1);
    dup2(p[1], 2);
    execvp(args[0], args.data());
    // _exit skips exit handlers and the stdio buffers copied from the parent, which exit would
    // flush a second time. 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  // While the parent held a write end, the pipe would never report end of file.
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return r;
  }
  return collect_child(pid, p[0], timeout);
}

// The file is opened without O_CREAT, so a missing kernel setting gives false. A short write
// counts as failure too.
bool write_proc(const std::string& path, const char* value) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, value, std::strlen(value)) == static_cast<ssize_t>(std::strlen(value));
  close(fd);
  return ok;
}

// Looks in fixed system directories, not in PATH, whereas execvp later searches PATH.
bool have_program(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// An empty string means the bed can be built; otherwise the text is the reason to skip. The cheap
// checks run at each call.
std::string peer_unavailable() {
  if (geteuid() != 0) return "the kernel peer needs root (network namespaces, TUN)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (!have_program("ip")) return "no ip program (iproute2)";
  // Root alone may not be enough, for instance in a container, so a namespace is really created
  // and deleted. The static runs this once per process and keeps the answer.
  static std::string probe_result = [] {
    std::string probe = "tsy" + std::to_string(getpid()) + "_probe";
    ns_result r = run_here({"ip", "netns", "add", probe}, 10s);
    if (r.status != 0) return "ip netns add failed: " + r.out;
    run_here({"ip", "netns", "delete", probe}, 10s);
    return std::string();
  }();
  return probe_result;
}

// Returns at the first failure with error_ set. The destructor still runs after such a return, so
// the members must at all times describe exactly what there is to undo.
PeerNet::PeerNet(const bridge_options& opts) {
  // Process 1234 gets tsy1234_0, then tsy1234_1.
  ns_ = "tsy" + std::to_string(getpid()) + "_" + std::to_string(ns_count++);
  if (work_.path().empty()) {
    error_ = "no temporary directory";
    return;
  }
  ns_result r = run_here({"ip", "netns", "add", ns_}, 10s);
  if (r.status != 0 && r.out.find("File exists") != std::string::npos) {
    // The name carries this process's id, so a namespace of that name was
    // left by an earlier test process with the same id that was killed
    // before its teardown (a time limit); it is stale and goes.
    run_here({"ip", "netns", "delete", ns_}, 10s);
    r = run_here({"ip", "netns", "add", ns_}, 10s);
  }
  if (r.status != 0) {
    error_ = "ip netns add " + ns_ + ": " + r.out;
    // With the name cleared, the destructor does not try to delete a namespace that was not
    // created.
    ns_.clear();
    return;
  }
  // This descriptor is what setns takes, both in forked children and in the calling thread.
  ns_fd_ = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd_ < 0) {
    error_ = "cannot open /run/netns/" + ns_ + ": " + std::strerror(errno);
    return;
  }
  // No IPv6 on the line: the kernel's router and listener solicitations
  // would otherwise reach tessary as noise.
  {
    // setns moves only the calling thread, so the way back is taken from thread-self, not from the
    // whole process's entry.
    int back = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (back >= 0 && setns(ns_fd_, CLONE_NEWNET) == 0) {
      // /proc/sys/net shows the namespace of the thread that opens it, hence the move. The default
      // entry is what interfaces created later inherit, so this has to come before the bridge
      // starts.
      write_proc("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
      write_proc("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
      if (setns(back, CLONE_NEWNET) != 0) {
        std::perror("setns back");
        // A thread stuck in the namespace would silently run everything after this on the wrong
        // network, so the process ends instead.
        std::abort();
      }
    }
    if (back >= 0) close(back);
  }

  std::vector<std::string> argv = {TESSARY_SLIPBRIDGE_BIN, "--tun", tun_, "--mtu", std::to_string(peer_mtu)};
  if (opts.baud > 0) argv.insert(argv.end(), {"--baud", std::to_string(opts.baud)});
  std::string pcap = opts.pcap;
  const char* pcap_dir = std::getenv("TESSARY_PEER_PCAP_DIR");
  // The environment directory applies only when the options name no capture file. The namespace
  // name in the file name keeps beds from overwriting one another: tsy1234_0.pcap, tsy1234_1.pcap.
  if (pcap.empty() && pcap_dir && *pcap_dir) pcap = std::string(pcap_dir) + "/" + ns_ + ".pcap";
  if (!pcap.empty()) argv.insert(argv.end(), {"--pcap", pcap});
  if (!opts.line.empty()) argv.insert(argv.end(), {"--line", opts.line});
  if (opts.listen) argv.insert(argv.end(), {"--listen", work_.file("line.sock")});
  if (opts.drop_rate > 0)
    argv.insert(argv.end(),
                {"--drop-seed", std::to_string(opts.drop_seed), "--drop-rate", std::to_string(opts.drop_rate)});
  if (opts.corrupt_rate > 0)
    argv.insert(argv.end(), {"--corrupt-seed", std::to_string(opts.corrupt_seed), "--corrupt-rate",
                             std::to_string(opts.corrupt_rate)});

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return;
  }
  int log = open(work_.file("bridge.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  bridge_ = fork();
  if (bridge_ == 0) {
    // The child joins the namespace before exec, so the bridge does its network work there while
    // the test process stays outside. 126 tells this failure from a failed exec (127).
    if (setns(ns_fd_, CLONE_NEWNET) != 0) _exit(126);
    dup2(p[1], 1);
    if (log >= 0) dup2(log, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  // Without this close, a bridge that dies early would not show as end of file, and the loop below
  // would run its full 5 seconds.
  close(p[1]);
  if (log >= 0) close(log);
  if (bridge_ < 0) {
    close(p[0]);
    error_ = "fork";
    return;
  }
  // Being in children_ is what lets stop and wait_pid act on a process and makes the destructor
  // end it.
  children_.insert(bridge_);
  // The first line names the terminal.
  std::string line;
  auto deadline = clock_type::now() + 5s;
  // The line may arrive in pieces, so reading goes on until the newline, end of file or the
  // deadline.
  while (line.find('\n') == std::string::npos && clock_type::now() < deadline) {
    pollfd q{p[0], POLLIN, 0};
    if (poll(&q, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Only the first line is wanted; from here on the bridge's stdout has no reader. Its messages go
  // to stderr, which is the log file.
  close(p[0]);
  bool on_pty = line.rfind("pty ", 0) == 0, on_socket = line.rfind("unix ", 0) == 0;
  if ((!on_pty && !on_socket) || line.find('\n') == std::string::npos) {
    error_ = "the bridge did not start: " + bridge_log();
    return;
  }
  // "pty /dev/pts/5" has its newline at 14, so 14 - 4 = 10 characters give /dev/pts/5. A socket
  // path instead gets the prefix "unix:" to mark its kind.
  if (on_pty) pty_ = line.substr(4, line.find('\n') - 4);
  else pty_ = "unix:" + line.substr(5, line.find('\n') - 5);

  // These run only after the bridge has reported, because two of them need its TUN device. The
  // address is point to point, with tessary as the /32 peer.
  const std::vector<std::vector<std::string>> setup = {
      {"ip", "-n", ns_, "link", "set", "lo", "up"},
      {"ip", "-n", ns_, "addr", "add", kernel_address, "peer", std::string(tessary_address) + "/32", "dev", tun_},
      {"ip", "-n", ns_, "link", "set", tun_, "mtu", std::to_string(peer_mtu), "up"},
  };
  for (const auto& cmd : setup) {
    ns_result s = run_here(cmd, 10s);
    if (s.status != 0) {
      // Words 3 and 4 are the ip object and action, so a failure reads like "addr add: ...".
      error_ = cmd[3] + " " + cmd[4] + ": " + s.out;
      return;
    }
  }
}

PeerNet::~PeerNet() {
  // stop erases from children_, so the loop walks a copy; erasing the current element of the set
  // itself would break the iteration.
  std::set<pid_t> left = children_;
  for (pid_t pid : left) stop(pid, 2s);
  // An open descriptor or a live process keeps a namespace alive after its name is deleted, so
  // both go first.
  if (ns_fd_ >= 0) close(ns_fd_);
  if (!ns_.empty()) run_here({"ip", "netns", "delete", ns_}, 10s);
}

// Starts argv inside the namespace with stdin on /dev/null and, if out_fd is not negative, stdout
// and stderr on it. The caller keeps ownership of out_fd. Returns -1 when there is no namespace,
// no argv or no fork.
pid_t PeerNet::fork_in_ns(const std::vector<std::string>& argv, int out_fd) {
  if (ns_fd_ < 0 || argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setns(ns_fd_, CLONE_NEWNET) != 0) _exit(126);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (out_fd >= 0) {
      dup2(out_fd, 1);
      dup2(out_fd, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid > 0) children_.insert(pid);
  return pid;
}

ns_result PeerNet::run_in_ns(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ns_result r;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return r;
  pid_t pid = fork_in_ns(argv, p[1]);
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return r;
  }
  r = collect_child(pid, p[0], timeout);
  // collect_child has already reaped it. Left in the set, the pid could be reused by the system
  // and later be signalled as if it were ours.
  children_.erase(pid);
  return r;
}

// Returns without waiting; the process runs until stop, its own exit or the destructor. The output
// file is truncated, so an earlier run's content is lost.
pid_t PeerNet::spawn_in_ns(const std::vector<std::string>& argv, const std::string& output_file) {
  int fd = open(output_file.empty() ? "/dev/null" : output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0644);
  pid_t pid = fork_in_ns(argv, fd);
  if (fd >= 0) close(fd);
  return pid;
}

// False means either that the pid is not a tracked child or that time ran out. After a timeout the
// child is still tracked, so the call can be repeated or followed by stop.
bool PeerNet::wait_pid(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  if (!children_.count(pid)) return false;
  auto deadline = clock_type::now() + timeout;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      children_.erase(pid);
      if (status) *status = decode_status(st);
      return true;
    }
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Returns the decoded status if the child ends within the grace period: 143 (128 + 15) if SIGTERM
// killed it. An unknown pid or a child that needed SIGKILL gives -1.
int PeerNet::stop(pid_t pid, std::chrono::milliseconds grace) {
  if (!children_.count(pid)) return -1;
  kill(pid, SIGTERM);
  int st = -1;
  if (wait_pid(pid, grace, &st)) return st;
  kill(pid, SIGKILL);
  int raw = 0;
  waitpid(pid, &raw, 0);
  children_.erase(pid);
  return -1;
}

bool PeerNet::wait_listening(uint16_t port, std::chrono::milliseconds timeout, bool udp) {
  auto deadline = clock_type::now() + timeout;
  for (;;) {
    ns_result r = run_in_ns({"ss", "-H", udp ? "-lun" : "-ltn", "sport = :" + std::to_string(port)}, 5s);
    // ss succeeds even when nothing matches, so the port must also appear in its output.
    if (r.status == 0 && r.out.find(':' + std::to_string(port)) != std::string::npos) return true;
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// A socket belongs for good to the namespace its thread was in when it was created. So the thread
// goes in, creates it and comes back, and the caller uses the socket from outside.
int PeerNet::socket_in_ns(int domain, int type, int protocol) {
  if (ns_fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  int back = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (back < 0) return -1;
  int fd = -1;
  if (setns(ns_fd_, CLONE_NEWNET) == 0) {
    fd = socket(domain, type, protocol);
    // The way back may change errno, and the caller should see why socket failed.
    int saved = errno;
    if (setns(back, CLONE_NEWNET) != 0) {
      // The thread must not stay in the namespace.
      std::perror("setns back");
      std::abort();
    }
    errno = saved;
  }
  close(back);
  return fd;
}

std::string PeerNet::stop_bridge() {
  if (bridge_ > 0) stop(bridge_);
  // Makes a second call, and toggle_line after it, do nothing to a pid that is gone.
  bridge_ = -1;
  return bridge_log();
}

// The test for a positive pid matters: kill with -1 would signal all processes the caller may
// reach, and this runs as root. True says only that the signal was sent.
bool PeerNet::toggle_line() { return bridge_ > 0 && kill(bridge_, SIGUSR1) == 0; }

std::string PeerNet::bridge_log() const { return read_file(work_.file("bridge.log")); }

// Listens at once, so a peer can complete its connection before release accepts it; data flows
// only after release. On failure listener_ stays -1 and release returns false.
KernelSource::KernelSource(PeerNet& net, uint16_t port, std::string data) : data_(std::move(data)) {
  listener_ = net.socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kernel_address, &a.sin_addr);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 1) != 0) {
    close(listener_);
    listener_ = -1;
  }
}

KernelSource::~KernelSource() {
  // The thread uses call_, so it is joined before the socket is closed. Its own deadline bounds
  // the wait.
  if (sender_.joinable()) sender_.join();
  if (call_ >= 0) close(call_);
  if (listener_ >= 0) close(listener_);
}

// Works for one call only: once a connection has been accepted, further calls return false. A
// timeout accepts nothing and may be tried again.
bool KernelSource::release(std::chrono::milliseconds timeout) {
  if (listener_ < 0 || call_ >= 0) return false;
  pollfd p{listener_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  call_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (call_ < 0) return false;
  // Every send and receive is bounded, and so is the whole.
  timeval tv{5, 0};
  setsockopt(call_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Set before the thread starts, which then reads it without a lock.
  deadline_ = clock_type::now() + 60s;
  sender_ = std::thread([this] { run(); });
  return true;
}

void KernelSource::run() {
  std::size_t at = 0;
  while (at < data_.size() && clock_type::now() < deadline_) {
    // send may take only part of the data, so at moves by what was accepted. MSG_NOSIGNAL turns a
    // broken connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(call_, data_.data() + at, data_.size() - at, MSG_NOSIGNAL);
    if (n > 0)
      at += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      break;
  }
  // True once the kernel has taken all the data and the sending side is shut. It does not say that
  // the peer has read it, and the wait below does not change it.
  bool all = at == data_.size() && shutdown(call_, SHUT_WR) == 0;
  // The other end's close ends the call; anything it sent is dropped
  // (left unread, the close would reset the connection).
  while (all && clock_type::now() < deadline_) {
    pollfd p{call_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t n = recv(call_, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  std::lock_guard<std::mutex> lock(m_);
  done_ = true;
  sent_all_ = all;
  cv_.notify_all();
}

// True only if the thread finished and sent everything. It is false on timeout, after a failed
// transfer, or when release never started the thread. A finish before this call is not missed,
// because done_ is checked under the lock.
bool KernelSource::wait_done(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_);
  if (!sender_.joinable()) return false;
  return cv_.wait_for(lock, timeout, [this] { return done_; }) && sent_all_;
}

LineCapture::LineCapture(PeerNet& net) {
  // A packet socket of type SOCK_DGRAM delivers packets without a link header. ETH_P_ALL is needed
  // to see outgoing packets as well as incoming ones.
  fd_ = net.socket_in_ns(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd_ < 0) return;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", net.tun_name().c_str());
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  // The index is asked for through this socket, so the name is looked up in the socket's
  // namespace, not the caller's.
  if (ioctl(fd_, SIOCGIFINDEX, &ifr) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  sll.sll_ifindex = ifr.ifr_ifindex;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

LineCapture::~LineCapture() {
  if (fd_ >= 0) close(fd_);
}

// Waits up to timeout_ms for a first packet, then takes what is queued without blocking. The limit
// of 256 keeps a busy line from holding the caller.
void LineCapture::read_some(int timeout_ms) {
  if (fd_ < 0) return;
  pollfd q{fd_, POLLIN, 0};
  if (poll(&q, 1, timeout_ms) <= 0) return;
  for (int i = 0; i < 256; ++i) {
    // Large enough for the biggest IPv4 packet, 65535 bytes, so nothing is cut.
    std::vector<uint8_t> buf(65536);
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    buf.resize(static_cast<std::size_t>(n));
    // Outgoing is seen from the kernel: true for a packet it sent towards tessary, false for one
    // that came from there.
    packets_.push_back({from.sll_pkttype == PACKET_OUTGOING, std::move(buf)});
  }
}

void LineCapture::collect(std::chrono::milliseconds for_how_long) {
  auto deadline = clock_type::now() + for_how_long;
  while (clock_type::now() < deadline) read_some(20);
}

// Formats the four bytes from at as an address, or gives an empty string when the packet is too
// short.
std::string ip_view::dotted(std::size_t at) const {
  if (bytes.size() < at + 4) return "";
  return std::to_string(bytes[at]) + "." + std::to_string(bytes[at + 1]) + "." + std::to_string(bytes[at + 2]) +
         "." + std::to_string(bytes[at + 3]);
}

std::vector<uint8_t> ip_view::payload() const {
  // The end is the smaller of the stated length and what was captured. With a header of 20, a
  // stated 60 and 80 bytes held, bytes 20 to 59 are returned.
  std::size_t h = header_length(), end = std::min<std::size_t>(total_length(), bytes.size());
  if (h >= end) return {};
  return {bytes.begin() + static_cast<std::ptrdiff_t>(h), bytes.begin() + static_cast<std::ptrdiff_t>(end)};
}

PeerTessary::PeerTessary(PeerNet& net, const tessary_options& opts) {
  if (!net.ok()) {
    error_ = "no test bed";
    return;
  }
  if (!start(net.pty_path(), opts) || !opts.wait_link) return;
  // The kernel pings until one answer comes back or the time is up.
  long secs = std::chrono::duration_cast<std::chrono::seconds>(opts.link_timeout).count();
  if (secs < 1) secs = 1;
  ns_result r = net.run_in_ns({"ping", "-n", "-q", "-c", "1", "-i", "0.2", "-w", std::to_string(secs), tessary_address},
                              opts.link_timeout + 5s);
  if (r.status != 0) error_ = "the link did not come up: " + r.out + "\n" + console_->screen();
}

PeerTessary::PeerTessary(const std::string& line, const tessary_options& opts) { start(line, opts); }

// Writes the configuration, starts tessary and waits for its first prompt. If there is no drive
// root, console_ stays null, so command and exit must not be called after a failed start.
bool PeerTessary::start(const std::string& line, const tessary_options& opts) {
  if (root_.path().empty()) {
    error_ = "no drive root";
    return false;
  }
  // Dotted addresses resolve through the host table (or in brackets).
  root_.write("hosts.net", std::string(kernel_address) + " kernel\n" + tessary_address + " tessary\n");
  // The attach word joins the attach line, while extra_lines follows as it is and must bring its
  // own newlines.
  root_.write("brdslip.net", "attach port 1 " + std::to_string(peer_mtu) +
                                 (opts.attach_word.empty() ? "" : " " + opts.attach_word) + "\nip address [" + tessary_address +
                                 "]\n" + opts.extra_lines);
  for (const auto& [name, content] : opts.files) root_.write(name, content);
  pty_options o;
  o.argv = {TESSARY_BIN};
  o.env = opts.env;
  // Set after opts.env is copied, so these two win over entries of the same name.
  o.env["TESSARY_ROOT"] = root_.path();
  o.env["TESSARY_COM1"] = line + opts.com_suffix;
  console_ = std::make_unique<pty_session>(o);
  if (!console_->started()) {
    error_ = "tessary did not start";
    return false;
  }
  if (!console_->wait_for("tessary> ", 30s)) {
    error_ = "no prompt from tessary: " + console_->screen();
    return false;
  }
  return true;
}

PeerTessary::~PeerTessary() = default;

// Types a line and returns what it printed, without echo or prompts. A missing prompt records a
// test failure and returns an empty string, but the test goes on.
std::string PeerTessary::command(const std::string& line, std::chrono::milliseconds timeout) {
  static const std::string prompt = "tessary> ";
  console_->mark();
  std::size_t start = console_->screen().size();
  console_->type_line(line);
  // A line printed just before the keys were read is followed by a prompt
  // drawn again; the command's own output comes after the echoed line.
  if (!line.empty()) console_->wait_for(line + "\r\n", timeout);
  if (!console_->wait_for(prompt, timeout)) {
    ADD_FAILURE() << "no prompt after '" << line << "'; screen: " << console_->since_mark();
    return "";
  }
  // wait_for leaves the mark just past the prompt it found.
  const std::string& s = console_->screen();
  // Counts back from the end to where the final prompt begins: with 160 characters on screen, 3
  // after the mark and a 9 character prompt, end is 148.
  std::size_t end = s.size() - console_->since_mark().size() - prompt.size();
  std::string shown = s.substr(start, end - start);
  // A line printed at the prompt erased the prompt's line first and drew it
  // again after itself: what the command showed is the rest.
  static const std::string erase = "\r\x1b[K";
  for (std::size_t at; (at = shown.find(erase)) != std::string::npos;) shown.erase(at, erase.size());
  // Only the prompt is cut and the line break before it stays, so "a", a break, the prompt and "b"
  // become "a", a break and "b".
  for (std::size_t at = 0; (at = shown.find("\r\n" + prompt, at)) != std::string::npos;) shown.erase(at + 2, prompt.size());
  if (shown.rfind(prompt, 0) == 0) shown.erase(0, prompt.size());  // drawn again just before the keys
  // Drop the echoed line itself.
  std::size_t eol = shown.find("\r\n");
  if (shown.rfind(line, 0) == 0 && eol != std::string::npos) shown.erase(0, eol + 2);
  return shown;
}

// Makes lines of 63 visible characters and a newline, the same for the same seed. Only whole lines
// are made, so the result may be shorter than size: 200 gives 3 lines, 192 bytes.
std::string printable_lines(std::size_t size, uint32_t seed) {
  std::string s;
  s.reserve(size);
  while (s.size() + 64 <= size) {
    for (int i = 0; i < 63; ++i) {
      seed = seed * 1103515245u + 12345u;
      // The remainder is 0 to 93, which gives '!' to '~': no spaces or control characters.
      s += static_cast<char>('!' + (seed >> 16) % 94);
    }
    s += '\n';
  }
  return s;
}

unsigned long PeerTessary::memstat_total() {
  std::string shown = command("memstat");
  std::smatch m;
  static const std::regex total("Total: (\\d+) bytes");
  if (!std::regex_search(shown, m, total)) {
    ADD_FAILURE() << "no total in: " << shown;
    return 0;
  }
  return std::stoul(m[1]);
}

// Settled means two equal readings in a row, 200 ms apart. The pauses of 150 rounds add up to 30
// seconds, plus the time of the commands.
unsigned long PeerTessary::settled_memstat_total() {
  unsigned long last = memstat_total();
  for (int i = 0; i < 150; i++) {
    std::this_thread::sleep_for(200ms);
    unsigned long now = memstat_total();
    if (now == last) return now;
    last = now;
  }
  ADD_FAILURE() << "free memory never settled";
  return last;
}

std::vector<std::string> PeerTessary::tcb_lines() {
  std::string shown = command("tcp status");
  std::vector<std::string> lines;
  std::size_t at = shown.find("State\r\n");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no heading in: " << shown;
    return lines;
  }
  // Skips the 7 characters of "State" and its line break, so at stands on the first row. No rows
  // gives an empty list without a failure; a missing heading is a failure.
  for (at += 7; at < shown.size();) {
    std::size_t eol = shown.find("\r\n", at);
    if (eol == std::string::npos) break;
    lines.push_back(shown.substr(at, eol - at));
    at = eol + 2;
  }
  return lines;
}

int PeerTessary::exit() {
  console_->type_line("exit");
  return console_->wait_exit(5s);
}

void PeerTest::SetUp() {
  std::string why = peer_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
}

// tessary uses the bridge's line, so it goes first. Resetting is harmless after a skipped SetUp,
// when both pointers are null.
void PeerTest::TearDown() {
  tsy.reset();
  net.reset();
}

// A failed ASSERT returns only from this function, not from the test. The caller must check for a
// fatal failure before using tsy, which may still be null.
void PeerTest::start_peer(const bridge_options& b, const tessary_options& t) {
  net = std::make_unique<PeerNet>(b);
  ASSERT_TRUE(net->ok()) << net->error();
  tsy = std::make_unique<PeerTessary>(*net, t);
  ASSERT_TRUE(tsy->ok()) << tsy->error();
}

}  // namespace tessary::test
