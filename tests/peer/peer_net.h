// The real-peer test bed: the kernel's own TCP/IP stack at the far end of
// tessary's serial line.
//
// PeerNet makes a network namespace of its own, runs tessary_slipbridge in
// it (a pseudo-terminal carried to a TUN device in SLIP frames) and sets
// the TUN device up as 10.0.0.1, point-to-point to 10.0.0.2, MTU 1006.
// PeerTessary runs the real tessary on a console pseudo-terminal with a
// drive root of its own whose /brdslip.net attaches COM1 (the bridge's
// line) and sets the address 10.0.0.2. Everything started is stopped by
// its process id and the namespace is deleted when the objects go.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/pty_session.h"

namespace tessary::test {

inline constexpr const char* kernel_address = "10.0.0.1";
inline constexpr const char* tessary_address = "10.0.0.2";
inline constexpr int peer_mtu = 1006;

// Why the test bed cannot run here (not root, no TUN device, no ip
// program), or empty when it can.
std::string peer_unavailable();

// Printable lines of 63 characters and a line end, as many as fit size
// bytes, from a seeded generator: text that a Telnet session, an upload
// and the screen carry unchanged.
std::string printable_lines(std::size_t size, uint32_t seed);

struct bridge_options {
  long baud = 0;  // 0: unpaced
  uint32_t drop_seed = 1;
  double drop_rate = 0;  // 0..1, per line byte
  uint32_t corrupt_seed = 1;
  double corrupt_rate = 0;
  // A capture of every datagram both ways (raw IP, for tshark). Empty: none,
  // unless TESSARY_PEER_PCAP_DIR names a directory, which then gets one
  // file per test bed, named after its namespace.
  std::string pcap;
  // An existing terminal to take as the line (another bed's pty_path()),
  // instead of a new pseudo-terminal: two kernels on one line.
  std::string line;
  // The bridge listens on a Unix socket instead (pty_path() is then
  // "unix:PATH", what TESSARY_COM1 says); take_line_away() toggles it.
  bool listen = false;
};

// What a program run in the namespace did: its exit status (128 + signal
// when killed, -1 when it had to be killed at the time limit) and
// everything it wrote to standard output and standard error.
struct ns_result {
  int status = -1;
  std::string out;
};

class PeerNet {
 public:
  explicit PeerNet(const bridge_options& opts = {});
  ~PeerNet();
  PeerNet(const PeerNet&) = delete;
  PeerNet& operator=(const PeerNet&) = delete;

  // False (with the reason in error()) when any step of the set-up failed.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& ns() const { return ns_; }
  // The line's device for TESSARY_COM1: the bridge's terminal, or
  // unix:PATH with listen.
  const std::string& pty_path() const { return pty_; }
  const std::string& tun_name() const { return tun_; }
  pid_t bridge_pid() const { return bridge_; }

  // Runs a program (found on PATH) in the namespace and waits for it.
  ns_result run_in_ns(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Starts a program in the namespace; its output goes to output_file
  // (empty: /dev/null). Returns its process id, or -1.
  pid_t spawn_in_ns(const std::vector<std::string>& argv, const std::string& output_file = "");
  // Waits for a program this object started; false at the time limit.
  bool wait_pid(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr);
  // SIGTERM, then SIGKILL after the grace time, for a program this object
  // started. Returns its exit status as ns_result::status does.
  int stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(3));

  // Waits until something in the namespace listens on the TCP port (or,
  // with udp, has the UDP port bound); false at the time limit.
  bool wait_listening(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5), bool udp = false);

  // A socket created inside the namespace (for the test's own kernel-side
  // endpoints); -1 with errno on failure. The caller closes it.
  int socket_in_ns(int domain, int type, int protocol);

  // Stops the bridge and returns its counters line (standard error).
  std::string stop_bridge();
  // What the bridge wrote to standard error so far.
  std::string bridge_log() const;
  // With listen: the bridge's connection and listener close (an emulator
  // gone); called again, it listens again.
  bool toggle_line();

 private:
  pid_t fork_in_ns(const std::vector<std::string>& argv, int out_fd);
  std::string ns_, pty_, tun_ = "tsy0", error_;
  temp_dir work_;
  int ns_fd_ = -1;
  pid_t bridge_ = -1;
  std::set<pid_t> children_;
};

// One datagram seen on the kernel's side of the line.
struct line_packet {
  bool from_kernel = false;    // the kernel sent it towards tessary
  std::vector<uint8_t> bytes;  // the whole IP datagram
};

// A packet socket on the TUN device: sees every datagram the kernel sends
// to the line and every one that arrives from it, from the moment it is
// made.
class LineCapture {
 public:
  explicit LineCapture(PeerNet& net);
  ~LineCapture();
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Reads what arrives within the time (all of it kept in packets()).
  void collect(std::chrono::milliseconds for_how_long);
  // Reads until a datagram that the test accepts arrives, bounded; returns
  // it, or nullptr at the time limit.
  template <class Pred>
  const line_packet* wait_for(Pred accept, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (; seen < packets_.size(); ++seen)
        if (accept(packets_[seen])) return &packets_[seen];
      if (std::chrono::steady_clock::now() >= deadline) return nullptr;
      read_some(20);
    }
  }
  const std::vector<line_packet>& packets() const { return packets_; }

 private:
  void read_some(int timeout_ms);
  int fd_ = -1;
  std::vector<line_packet> packets_;
};

// Fields of a raw IPv4 datagram, for checks on captured bytes.
struct ip_view {
  explicit ip_view(const std::vector<uint8_t>& b) : bytes(b) {}
  const std::vector<uint8_t>& bytes;
  bool valid() const { return bytes.size() >= 20 && (bytes[0] >> 4) == 4 && header_length() >= 20; }
  unsigned header_length() const { return (bytes[0] & 0x0F) * 4u; }
  unsigned total_length() const { return unsigned{bytes[2]} << 8 | bytes[3]; }
  unsigned id() const { return unsigned{bytes[4]} << 8 | bytes[5]; }
  bool more_fragments() const { return bytes[6] & 0x20; }
  unsigned fragment_offset() const { return ((unsigned{bytes[6]} << 8 | bytes[7]) & 0x1FFF) * 8u; }
  unsigned ttl() const { return bytes[8]; }
  unsigned protocol() const { return bytes[9]; }
  std::string source() const { return dotted(12); }
  std::string dest() const { return dotted(16); }
  std::string dotted(std::size_t at) const;
  // The payload after the header (options included in the header).
  std::vector<uint8_t> payload() const;
};

// A TCP server of the test's own on the kernel's side that holds its data
// back until the test releases it, then sends all of it on the one
// connection it accepted and closes. (A program such as socat starts
// sending the moment the call is taken.) What the other end sends is read
// and dropped. The sending thread is bounded in time and is joined when
// the object goes.
class KernelSource {
 public:
  KernelSource(PeerNet& net, uint16_t port, std::string data);
  ~KernelSource();
  KernelSource(const KernelSource&) = delete;
  KernelSource& operator=(const KernelSource&) = delete;
  // Listening on kernel_address:port.
  bool ok() const { return listener_ >= 0; }
  // Takes the call waiting to be accepted and starts sending; false when
  // no call came within the time.
  bool release(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until every byte was sent and the connection closed; false at
  // the time limit or when sending failed.
  bool wait_done(std::chrono::milliseconds timeout);

 private:
  void run();
  int listener_ = -1, call_ = -1;
  std::string data_;
  std::thread sender_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, sent_all_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

struct tessary_options {
  std::string com_suffix;    // appended to the line's device name, e.g. "@9600"
  std::string attach_word;   // attach's mode word (slip, cslip, adaptive); none: the default
  std::string extra_lines;   // startup lines after attach and ip address
  std::map<std::string, std::string> files;  // written into the drive root
  std::map<std::string, std::string> env;    // added to tessary's environment
  bool wait_link = true;     // wait until the kernel's ping gets an answer
  std::chrono::milliseconds link_timeout = std::chrono::seconds(10);
};

// The real tessary on the bridge's line.
class PeerTessary {
 public:
  PeerTessary(PeerNet& net, const tessary_options& opts = {});
  // On another line (what TESSARY_COM1 names, e.g. "tcp:127.0.0.1:PORT"),
  // without the kernel's link wait: the caller checks the link itself.
  PeerTessary(const std::string& line, const tessary_options& opts);
  ~PeerTessary();
  PeerTessary(const PeerTessary&) = delete;
  PeerTessary& operator=(const PeerTessary&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  pty_session& console() { return *console_; }
  const temp_dir& root() const { return root_; }

  // Types a command line and waits for the next prompt; returns what was
  // shown between the echoed line and that prompt (CR LF kept as the
  // screen gets it). Empty with ADD_FAILURE when no prompt came in time.
  std::string command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // memstat's total of free memory; 0 with ADD_FAILURE when it shows none.
  unsigned long memstat_total();
  // memstat's total once two readings 200 ms apart agree (frames queued for
  // the line and closed calls are still released for a moment); bounded at
  // 150 readings, with ADD_FAILURE when it never settles.
  unsigned long settled_memstat_total();
  // The TCB lines of "tcp status", after its heading; none with
  // ADD_FAILURE when the heading is missing.
  std::vector<std::string> tcb_lines();

  // Ends tessary with the exit command; returns its exit status.
  int exit();

 private:
  bool start(const std::string& line, const tessary_options& opts);
  temp_dir root_;
  std::unique_ptr<pty_session> console_;
  std::string error_;
};

// A fixture for tests on the test bed: skips the test where the bed cannot
// run; start_peer() brings up the namespace, the bridge and tessary and
// fails the test when they do not come up.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Call as ASSERT_NO_FATAL_FAILURE(start_peer(...)).
  void start_peer(const bridge_options& b = {}, const tessary_options& t = {});

  std::unique_ptr<PeerNet> net;
  std::unique_ptr<PeerTessary> tsy;
};

}  // namespace tessary::test
