// Measures tessary and the Linux kernel's own stack side by side over the
// same SLIP line: the bridge of the peer test bed (a pseudo-terminal carried
// to a TUN device), paced to 9600 and 115200 baud and unpaced, clean and
// with 1e-5 and 1e-4 per line byte of drop plus the same of corruption, and
// unpaced with tessary's window at 2048, 32767 and 65535, and short
// transfers of 1 and 4 MiB. Unpaced, tessary takes
// the MSS the line allows (MTU less 40, as the kernel does) instead of its
// default 512, so that both stacks move segments of one size.
// Usage: bench_link [repeats [baud]]; a baud (0: unpaced) runs only its rows.
//
//   tessary setup:  kernel A (10.0.0.1) -- bridge (paced, damaged) -- pty -- tessary (10.0.0.2)
//   kernel setup:   kernel A (10.0.0.1) -- bridge (paced, damaged) -- pty -- bridge -- kernel B (10.0.0.2)
//
// The anchor's path is the one tessary's figures take: the far end of the
// same bridge's pseudo-terminal. In the kernel setup a second bridge takes
// that terminal as its line (--line) and decodes the SLIP frames into a TUN
// device for kernel B, where tessary would decode them itself; it adds no
// pacing, no damage and no relay between two lines.
//
// The two setups run interleaved: each repeat measures tessary and then the
// kernel once at every row, so that a change in the machine's load falls
// on both. Kernel A is the measuring side throughout; the peer is tessary
// or kernel B:
//   ping       kernel A pings the peer; median of the single round trips;
//   tcp in     kernel A sends text to the peer: tessary takes it as an
//              incoming Telnet call shown on its console, kernel B into a
//              socket; from the first byte sent until the last is shown;
//   tcp out    the peer sends a file to kernel A: tessary with the upload
//              command over a Telnet session it opened, kernel B from a
//              socket; from the upload command until the last byte arrived;
//   ftp retr,  curl on kernel A fetches and stores a file on the peer's FTP
//   ftp stor   server (tessary's, vsftpd for kernel B), active mode; the
//              data's own time as curl reports it: from the first data
//              byte to the end of the transfer, the closing reply included;
//   ftp retr empty, ftp stor empty: the same commands with an empty file,
//              curl's whole time in ms (log-in, PORT, the command and its
//              replies): what a short transfer costs on each server;
//   ftp get,   the peer's FTP client fetches and stores a file on vsftpd on
//   ftp put    kernel A, active mode: tessary with its ftp command, timed
//              on its console from the server's 150 reply to the get's
//              completion line, or to the closing reply after the put's;
//              kernel B with curl, active mode, its data time as for retr
//              and stor; the file must have arrived whole, byte for byte,
//              to be counted;
//   4 x retr   on the unpaced 32767 and 65535 rows, four curls on kernel A
//              fetch a quarter of the row's size each at once from the
//              peer's server: the four files' bytes over the time from the
//              first data byte to the last transfer's end.
// With BENCH_CHECK=1 every big FTP transfer (retr, stor, get, put) also
// runs inside a tcpdump capture on kernel A's TUN device, and a second
// table sets each row's ratio beside the ratio of the captures' data times
// (first to last data byte of the data connection), and says whether the
// two agree within 0.05.
// Goodputs are bytes of data a second; "line" is the theoretical goodput of
// the paced line for the MSS in use: baud / 10 * (MSS - 12) / (MSS + 40 + 2),
// the 40 header bytes, the timestamp option's 12 in every segment and the
// two ENDs of each frame. A figure that could not be
// measured (a transfer not complete within its bound) is shown as such with
// the reason, never estimated. Sizes: 64 KiB at 9600 baud, 256 KiB at
// 115200, 16 MiB unpaced on a clean line (and 1 and 4 MiB), 1 MiB unpaced
// with loss.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "tests/bench/figure.h"
#include "tests/peer/peer_net.h"

namespace {

using namespace tessary::test;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int kernel_mss = peer_mtu - 40;

// A work directory's name: its setup's letter, the repeat and the row.
// Built by appending: g++ 12 at -O3 takes a short literal + std::string for
// an overlapping copy (a false -Wrestrict).
std::string work_name(char setup, int rep, std::size_t row) {
  std::string s(1, setup);
  s += std::to_string(rep);
  s += '-';
  s += std::to_string(row);
  return s;
}

double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

// Text of the given size in lines of 64 bytes, no Telnet IAC. Lines end in
// CR LF, or in LF alone for files that are read in text mode (which would
// drop the CRs).
std::string bulk_text(std::size_t n, bool crlf = true) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    std::size_t col = s.size() % 64;
    if (col == 63)
      s.push_back('\n');
    else if (col == 62 && crlf)
      s.push_back('\r');
    else
      s.push_back(static_cast<char>('a' + (s.size() / 64) % 26));
  }
  return s;
}

// How long a transfer may take: three times the line's time plus slack.
std::chrono::milliseconds transfer_bound(long baud, std::size_t bytes) {
  double line = baud > 0 ? static_cast<double>(bytes) * 10.0 / static_cast<double>(baud) : 1.0;
  return std::chrono::milliseconds(static_cast<long>(line * 3000.0) + 15000);
}

int listen_in(PeerNet& net, const char* address, int port) {
  int fd = net.socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 2) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_in(PeerNet& net, const char* address, int port) {
  int fd = net.socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int accept_within(int listener, std::chrono::milliseconds t) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(t.count())) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads n bytes; false at the deadline or when the stream ends first.
bool read_exactly(int fd, std::size_t n, steady::time_point deadline) {
  std::vector<char> buf(65536);
  std::size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long>(left, 500))) != 1) continue;
    ssize_t r = read(fd, buf.data(), buf.size());
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Writes all of data on `out` while reading n bytes from `in` (both
// non-blocking in between); seconds from the first write to the last byte.
std::optional<double> pump(int out, int in, const std::string& data, steady::time_point deadline) {
  fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
  std::vector<char> buf(65536);
  std::size_t sent = 0, got = 0;
  auto start = steady::now();
  while (got < data.size()) {
    if (steady::now() >= deadline) return std::nullopt;
    pollfd p[2] = {{in, POLLIN, 0}, {out, static_cast<short>(sent < data.size() ? POLLOUT : 0), 0}};
    if (poll(p, 2, 200) <= 0) continue;
    if (p[1].revents & POLLOUT) {
      ssize_t w = send(out, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<std::size_t>(w);
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      ssize_t r = read(in, buf.data(), buf.size());
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
  }
  return seconds_since(start);
}

// The single round trips of `count` pings.
void measure_ping(PeerNet& a, int count, figure& f) {
  ns_result r = a.run_in_ns({"ping", "-n", "-c", std::to_string(count), "-i", "0.2", "-W", "5", tessary_address},
                            std::chrono::seconds(count + 20));
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = line.find("time=");
    if (at != std::string::npos) f.samples.push_back(std::atof(line.c_str() + at + 5));
  }
  if (f.samples.empty()) f.fail("no echo reply: " + r.out.substr(0, 120));
}

// Whether the benchmark checks its transfer figures against captures
// (BENCH_CHECK=1): each big FTP transfer then runs inside a capture of its
// own, and a second table compares the two measures row by row.
bool checking = false;

// A capture on kernel A's TUN device of the data connections (the control
// connection on port 21 left out), taken by tcpdump in A's namespace: an
// account of each transfer kept apart from the measuring programs' own
// clocks. It starts capturing before the constructor returns; data_seconds
// stops it and reads it.
class capture {
 public:
  capture(PeerNet& net, const std::string& file) : net_(net), file_(file) {
    if (!checking) return;
    std::string log = file + ".log";
    pid_ = net.spawn_in_ns({"tcpdump", "-i", net.tun_name(), "-n", "-s", "96", "-B", "32768", "-w", file,
                            "tcp and not port 21"},
                           log);
    // tcpdump says so on its standard error once the device is open.
    for (int i = 0; pid_ > 0 && i < 100; ++i) {
      if (read_file(log).find("listening on") != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
    why_ = "tcpdump did not start capturing";
  }
  ~capture() {
    if (pid_ > 0) net_.stop(pid_);
  }
  capture(const capture&) = delete;
  capture& operator=(const capture&) = delete;

  // Seconds from the first to the last data byte on the connection that
  // carried the most data, whose segments seen must span at least `bytes`
  // of sequence space (a segment the capture missed in between changes
  // nothing, a missed first or last one shows as a short span); NaN when
  // they span less or the capture could not be read (the reason in why()).
  double data_seconds(std::size_t bytes) {
    double none = std::nan("");
    if (!checking || pid_ <= 0) return none;
    // tcpdump may still be taking what its buffer holds, and what is left
    // there when it stops is lost: it stops once its file has not grown
    // for 1.5 s, the longest it may leave packets with the kernel (at most
    // 15 s).
    off_t size = -1;
    for (int quiet = 0, i = 0; quiet < 15 && i < 150; ++i) {
      std::this_thread::sleep_for(100ms);
      struct stat st {};
      off_t now = stat(file_.c_str(), &st) == 0 ? st.st_size : -1;
      quiet = now == size ? quiet + 1 : 0;
      size = now;
    }
    net_.stop(pid_);
    pid_ = -1;
    if (!why_.empty()) return none;
    ns_result r = net_.run_in_ns({"tcpdump", "-n", "-tt", "-r", file_}, 60s);
    std::remove(file_.c_str());
    if (r.status != 0) {
      why_ = "tcpdump could not read its capture";
      return none;
    }
    struct span {
      double first = 0, last = 0;
      uint64_t low = 0, high = 0;  // the sequence space the data seen covers
      std::size_t bytes() const { return static_cast<std::size_t>(high - low); }
    };
    std::map<std::string, span> conns;
    std::istringstream in(r.out);
    std::string line;
    for (long n = 0; n < 4000000 && std::getline(in, line); ++n) {
      // 1700000000.123456 IP 10.0.0.1.40000 > 10.0.0.2.5001: Flags [.], seq 1:955, ..., length 954
      std::size_t ip = line.find(" IP "), gt = line.find(" > "), colon = line.find(": ", gt == std::string::npos ? 0 : gt);
      std::size_t len = line.rfind(" length ");
      if (ip == std::string::npos || gt == std::string::npos || colon == std::string::npos || len == std::string::npos)
        continue;
      // tcpdump gives sequence numbers relative to the first it saw of
      // the connection, so a span from them stays within 32 bits.
      std::size_t at = line.find(" seq ");
      unsigned long from_seq = 0, to_seq = 0;
      if (std::atol(line.c_str() + len + 8) <= 0 || at == std::string::npos ||
          std::sscanf(line.c_str() + at + 5, "%lu:%lu", &from_seq, &to_seq) != 2 || to_seq <= from_seq)
        continue;
      span& c = conns[line.substr(ip + 4, colon - ip - 4)];
      double t = std::atof(line.c_str());
      if (c.high == 0) {
        c.first = t;
        c.low = from_seq;
      }
      c.last = t;
      c.low = std::min<uint64_t>(c.low, from_seq);
      c.high = std::max<uint64_t>(c.high, to_seq);
    }
    const span* best = nullptr;
    for (const auto& [key, c] : conns)
      if (best == nullptr || c.bytes() > best->bytes()) best = &c;
    if (best == nullptr || best->bytes() < bytes || best->last <= best->first) {
      why_ = "the capture's data spans " + std::to_string(best ? best->bytes() : 0) + " bytes of " +
             std::to_string(bytes);
      return none;
    }
    return best->last - best->first;
  }
  const std::string& why() const { return why_; }

 private:
  PeerNet& net_;
  std::string file_, why_;
  pid_t pid_ = -1;
};

// A sample of a transfer's goodput and, when checking, the capture's.
void add_sample(figure& f, std::size_t size, double seconds, capture& cap) {
  f.samples.push_back(static_cast<double>(size) / seconds);
  if (!checking) return;
  double c = cap.data_seconds(size);
  f.captured.push_back(std::isnan(c) ? c : static_cast<double>(size) / c);
  if (std::isnan(c)) std::fprintf(stderr, "bench_link: no captured figure: %s\n", cap.why().c_str());
}

// What curl reports of one transfer, in seconds from its start: when the
// file transfer was about to begin (after log-in, PORT and the command),
// when the first data byte went, and the whole operation.
struct curl_times {
  double pretransfer = 0, starttransfer = 0, total = 0;
  // The data's own time: from the first data byte (or the command's
  // acceptance, whichever curl saw later) to the end of the transfer, the
  // server's closing reply included.
  double data() const { return total - std::max(pretransfer, starttransfer); }
};

// curl in one namespace against an FTP server in the other, active mode
// with data connections to `port_address`; its times.
std::optional<curl_times> curl_ftp(PeerNet& a, const std::vector<std::string>& args, std::chrono::milliseconds bound,
                                   std::string& why, const char* port_address = kernel_address) {
  std::vector<std::string> argv{"curl", "-s", "-S", "--disable-eprt", "-P", port_address, "-m",
                                std::to_string(bound.count() / 1000), "-w",
                                "\n%{time_pretransfer} %{time_starttransfer} %{time_total}\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  ns_result r = a.run_in_ns(argv, bound + 5s);
  if (r.status != 0) {
    why = "curl status " + std::to_string(r.status) + ": " + r.out.substr(0, 100);
    for (char& c : why)
      if (c == '\n' || c == '\r') c = ' ';
    return std::nullopt;
  }
  std::size_t nl = r.out.size() > 1 ? r.out.rfind('\n', r.out.size() - 2) : std::string::npos;
  curl_times t;
  if (std::sscanf(r.out.c_str() + (nl == std::string::npos ? 0 : nl + 1), "%lf %lf %lf", &t.pretransfer,
                  &t.starttransfer, &t.total) != 3 ||
      t.total <= 0) {
    why = "no timing from curl";
    return std::nullopt;
  }
  return t;
}

// What one setup (tessary or kernel B) measured at one baud rate.
struct results {
  figure ping_ms, tcp_in, tcp_out, ftp_retr, ftp_stor, ftp_get, ftp_put;
  figure ftp_retr_empty, ftp_stor_empty;  // ms of the whole command with an empty file
  figure ftp_retr4;                       // four RETRs at once, their bytes together
  // Retransmission timeouts the sending stack counted during each RETR
  // (tessary's "tcp status", the kernel's TcpExtTCPTimeouts in kernel B's
  // namespace); measured on the lossy rows.
  figure retr_timeouts;
  int mss = 0;
};

// The first number after `key` in text, or -1.
long number_after(const std::string& text, const std::string& key) {
  std::size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size());
}

// RETR and STOR by curl on kernel A against the peer's server: the file's
// data time as curl measures it (first data byte to the closing reply),
// and, as figures of their own, the whole command with an empty file
// (log-in, PORT, the command and its replies: what a short transfer costs).
void measure_ftp(PeerNet& a, long baud, std::size_t size, int repeats, const std::string& user_pw,
                 const std::string& local_file, const std::string& empty_file, const std::string& work,
                 results& res, const std::function<long()>& sender_timeouts) {
  auto bound = transfer_bound(baud, size);
  std::string url = "ftp://" + user_pw + "@" + tessary_address + "/";
  auto data = [&](const std::vector<std::string>& args, figure& f) {
    std::string why;
    capture cap(a, work + "/transfer.pcap");
    auto t = curl_ftp(a, args, bound, why);
    if (!t)
      f.fail(why);
    else if (t->data() <= 0)
      f.fail("curl reported no data time");
    else
      add_sample(f, size, t->data(), cap);
  };
  auto whole = [&](const std::vector<std::string>& args, figure& f) {
    std::string why;
    auto t = curl_ftp(a, args, bound, why);
    if (!t)
      f.fail(why);
    else
      f.samples.push_back(t->total * 1000.0);
  };
  for (int i = 0; i < repeats; ++i) {
    const long before = sender_timeouts ? sender_timeouts() : -1;
    const std::size_t had = res.ftp_retr.samples.size();
    data({"-o", "/dev/null", url + "bulk.txt"}, res.ftp_retr);
    const long after = before >= 0 ? sender_timeouts() : -1;
    if (after >= before && before >= 0 && res.ftp_retr.samples.size() > had)
      res.retr_timeouts.samples.push_back(static_cast<double>(after - before));
    whole({"-o", "/dev/null", url + "empty.txt"}, res.ftp_retr_empty);
    std::string n = std::to_string(i);
    data({"-T", local_file, url + "up" + n + ".txt"}, res.ftp_stor);
    whole({"-T", empty_file, url + "upempty" + n + ".txt"}, res.ftp_stor_empty);
  }
}

// Four RETRs of quarter.txt (`quarter` bytes) at once by curl on kernel A
// against the peer's server, each started in a shell of its own that
// notes the wall clock just before it: the four files' bytes over the time
// from the earliest start of data to the latest end.
void measure_four(PeerNet& a, std::size_t quarter, const std::string& user_pw, figure& f) {
  auto bound = transfer_bound(0, 4 * quarter);
  std::string one = std::string("s=$(date +%s.%N) && r=$(curl -s -S --disable-eprt -P ") + kernel_address + " -m " +
                    std::to_string(bound.count() / 1000) +
                    " -o /dev/null -w '%{time_pretransfer} %{time_starttransfer} %{time_total}' ftp://" + user_pw +
                    "@" + tessary_address + "/quarter.txt) && echo \"$s $r\"";
  std::string script = "for i in 1 2 3 4; do (" + one + ") & done; wait";
  ns_result r = a.run_in_ns({"sh", "-c", script}, bound + 10s);
  std::istringstream in(r.out);
  std::string line;
  double first = 0, last = 0;
  int done = 0;
  while (std::getline(in, line) && done < 4) {
    double at = 0;
    curl_times t;
    if (std::sscanf(line.c_str(), "%lf %lf %lf %lf", &at, &t.pretransfer, &t.starttransfer, &t.total) != 4 ||
        t.total <= 0)
      continue;
    double from = at + t.total - t.data(), to = at + t.total;
    first = done == 0 ? from : std::min(first, from);
    last = done == 0 ? to : std::max(last, to);
    ++done;
  }
  if (done < 4 || last <= first) {
    std::string why = r.out.substr(0, 100);
    for (char& c : why)
      if (c == '\n' || c == '\r') c = ' ';
    f.fail(std::to_string(done) + " of the 4 transfers completed: " + why);
  } else {
    f.samples.push_back(4.0 * static_cast<double>(quarter) / (last - first));
  }
}

// vsftpd on kernel A (10.0.0.1) for the peer's FTP client: anonymous with a
// password asked for, uploads taken, active mode, serving `text` as
// bulk.txt and an empty.txt from a directory of its own under `work`.
// Its process id, or -1 with `why` set.
pid_t start_vsftpd_on_a(PeerNet& a, const std::string& work, const std::string& text, std::string& dir,
                        std::string& why) {
  dir = work + "/ftp-a";
  std::string empty = work + "/empty-a";
  mkdir(dir.c_str(), 0777);
  mkdir(empty.c_str(), 0755);
  chmod(dir.c_str(), 0777);
  std::ofstream(dir + "/bulk.txt", std::ios::binary) << text;
  std::ofstream(dir + "/empty.txt").flush();
  std::string conf = work + "/vsftpd-a.conf";
  std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=" << kernel_address
                      << "\nbackground=NO\nrun_as_launching_user=YES\nanonymous_enable=YES\nno_anon_password=NO\n"
                         "anon_root="
                      << dir << "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_umask=022\nlocal_enable=NO\n"
                      << "seccomp_sandbox=NO\nsecure_chroot_dir=" << empty
                      << "\nxferlog_enable=NO\nsyslog_enable=NO\nport_enable=YES\nconnect_from_port_20=NO\n"
                         "dirmessage_enable=NO\n";
  pid_t pid = a.spawn_in_ns({"vsftpd", conf}, work + "/vsftpd-a.out");
  if (pid < 0 || !a.wait_listening(21, 5s)) {
    why = "vsftpd on kernel A did not start";
    if (pid > 0) a.stop(pid);
    return -1;
  }
  return pid;
}

// vsftpd on kernel A for the get and put rows; when it does not start, both
// rows are failed with the reason and -1 is returned.
pid_t start_vsftpd_for_clients(PeerNet& a, const std::string& work, const std::string& text, std::string& dir,
                               results& res) {
  std::string why;
  pid_t ftpd = start_vsftpd_on_a(a, work, text, dir, why);
  if (ftpd < 0) {
    res.ftp_get.fail(why);
    res.ftp_put.fail(why);
  }
  return ftpd;
}

// Whether a file holds exactly `want`; otherwise says how it differs.
bool arrived_whole(const std::string& path, const std::string& want, std::string& why) {
  std::string got = read_file(path);
  if (got == want) return true;
  if (got.size() != want.size())
    why = "the file arrived with " + std::to_string(got.size()) + " of " + std::to_string(want.size()) + " bytes";
  else
    why = "the file arrived with the right length but other bytes";
  return false;
}

// tessary's FTP client against vsftpd on kernel A: log-in, binary type,
// then each get and put once with the file and once with an empty file.
void measure_ftp_client(PeerNet& a, PeerTessary& t, long baud, std::size_t size, const std::string& text,
                        const std::string& work, int repeat, results& res) {
  const std::string n = std::to_string(repeat);
  std::string dir, why;
  pid_t ftpd = start_vsftpd_for_clients(a, work, text, dir, res);
  if (ftpd < 0) return;
  pty_session& con = t.console();
  auto bound = transfer_bound(baud, size);
  // Types a line and waits for a text that follows it; seconds from the
  // line to the text, negative when it did not come in time.
  auto say = [&](const std::string& line, const std::string& until, std::chrono::milliseconds within) {
    con.mark();
    auto start = steady::now();
    con.type_line(line);
    return con.wait_for(until, within) ? seconds_since(start) : -1.0;
  };
  auto clean = [](std::string s) {
    for (char& c : s)
      if (c == '\n' || c == '\r') c = ' ';
    return s.substr(0, 100);
  };
  bool in = say("ftp kernel", "Enter user name: ", 20s) >= 0 && say("anonymous", "Password: ", 20s) >= 0 &&
            say("bench@", "230 ", 20s) >= 0 && say("type i", "200 ", 20s) >= 0;
  if (!in) {
    why = "tessary's FTP client did not log in: " + clean(con.since_mark());
    res.ftp_get.fail(why);
    res.ftp_put.fail(why);
  } else {
    // The data time as the console shows it: from the server's 150 reply
    // (the data connection is open) to the completion line for a get, to
    // the server's closing reply after it for a put (the server has the
    // whole file then), as curl's figures run to the closing reply.
    auto timed = [&](const std::string& line, const std::string& done, bool to_reply, const std::string& file,
                     figure& f) {
      capture cap(a, work + "/client.pcap");
      con.mark();
      con.type_line(line);
      if (!con.wait_for("150 ", bound)) {
        f.fail("no 150 reply to '" + line + "': " + clean(con.since_mark()));
        return;
      }
      auto start = steady::now();
      if (!con.wait_for(done, bound)) {
        f.fail("no '" + clean(done) + "' in time: " + clean(con.since_mark()));
        return;
      }
      if (to_reply && !con.wait_for("226 ", 20s)) {
        f.fail("no reply after the put: " + clean(con.since_mark()));
        return;
      }
      double seconds = seconds_since(start);
      std::string why;
      if (!arrived_whole(file, text, why))
        f.fail(why);
      else
        add_sample(f, size, seconds, cap);
    };
    timed("get bulk.txt got" + n + ".txt", "Get complete, " + std::to_string(size) + " bytes received, binary\r\n",
          false, t.root().file("got" + n + ".txt"), res.ftp_get);
    timed("put bulk.txt up" + n + ".txt", "Put complete, " + std::to_string(size) + " bytes sent, binary\r\n", true,
          dir + "/up" + n + ".txt", res.ftp_put);
    say("quit", "tessary> ", 20s);
  }
  con.drain(300ms);
  a.stop(ftpd);
}

// curl on kernel B against vsftpd on kernel A, active mode, the same
// transfers as tessary's client makes.
void measure_curl_client(PeerNet& a, PeerNet& b, long baud, std::size_t size, const std::string& text,
                         const std::string& local_file, const std::string& work, int repeat, results& res) {
  const std::string n = std::to_string(repeat);
  std::string dir, why;
  pid_t ftpd = start_vsftpd_for_clients(a, work, text, dir, res);
  if (ftpd < 0) return;
  auto bound = transfer_bound(baud, size);
  std::string url = std::string("ftp://anonymous:bench@") + kernel_address + "/";
  std::string got = work + "/got" + n + ".txt";
  auto data = [&](const std::vector<std::string>& args, const std::string& file, figure& f) {
    capture cap(a, work + "/client.pcap");
    auto t = curl_ftp(b, args, bound, why, tessary_address);
    if (!t)
      f.fail(why);
    else if (t->data() <= 0)
      f.fail("curl reported no data time");
    else if (arrived_whole(file, text, why))
      add_sample(f, size, t->data(), cap);
    else
      f.fail(why);
  };
  data({"-o", got, url + "bulk.txt"}, got, res.ftp_get);
  data({"-T", local_file, url + "up" + n + ".txt"}, dir + "/up" + n + ".txt", res.ftp_put);
  a.stop(ftpd);
}

// --- tessary ---------------------------------------------------------------

struct idle_figures {
  figure cpu_percent;
  long rss_kib = -1, hwm_kib = -1;
};

// Processor time of a process in seconds, from the scheduler's count in
// nanoseconds (the clock-tick count of /proc/PID/stat is too coarse for an
// idle program); negative when it cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  if (!(f >> ns)) return -1;
  return static_cast<double>(ns) / 1e9;
}

long status_kib(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// One row of the table: the line and, for tessary, its window.
struct row_setup {
  long baud;
  double loss;      // per line byte, each of drop and corruption
  uint16_t window;  // tessary's tcp window; 0: its default
  std::size_t bytes;
  uint16_t mss = 0;  // tessary's tcp mss; 0: its default
  bool four = false;  // with the 4 x retr figure
};

bridge_options line_of(const row_setup& r) {
  bridge_options b;
  b.baud = r.baud;
  b.drop_rate = b.corrupt_rate = r.loss;
  return b;
}

void bench_tessary(const row_setup& row, int repeats, const std::string& local_file, const std::string& empty_file,
                   const std::string& work, results& res, idle_figures* idle) {
  const long baud = row.baud;
  const std::size_t size = row.bytes;
  PeerNet a(line_of(row));
  if (!a.ok()) {
    res.ping_ms.fail("test bed: " + a.error());
    return;
  }
  std::string text = bulk_text(size);
  tessary_options o;
  o.extra_lines = "start telnet\nstart ftp\n";
  if (row.window) o.extra_lines = "tcp window " + std::to_string(row.window) + "\n" + o.extra_lines;
  if (row.mss) o.extra_lines = "tcp mss " + std::to_string(row.mss) + "\n" + o.extra_lines;
  o.files["ftpusers"] = "bench benchpw \\ 7\n";
  o.files["bulk.txt"] = text;
  o.files["bulk-lf.txt"] = bulk_text(size, false);  // uploads read it in text mode
  o.files["empty.txt"] = "";
  if (row.four) o.files["quarter.txt"] = text.substr(0, size / 4);
  o.link_timeout = 20s;
  PeerTessary t(a, o);
  if (!t.ok()) {
    res.ping_ms.fail("tessary: " + t.error().substr(0, 100));
    return;
  }
  pty_session& con = t.console();
  con.type_line("tcp mss");
  con.mark();
  con.drain(300ms);
  std::size_t echoed = con.screen().rfind("tcp mss\r\n");
  int def_mss = echoed == std::string::npos ? 0 : std::atoi(con.screen().c_str() + echoed + 9);
  res.mss = def_mss > 0 ? std::min(def_mss, kernel_mss) : 0;  // 0: unknown, no line ratio

  measure_ping(a, 10, res.ping_ms);
  auto bound = transfer_bound(baud, size);

  // tcp in: an incoming Telnet call, made current so its data is shown.
  if (int c = connect_in(a, tessary_address, 23); c < 0) {
    res.tcp_in.fail("no connection to tessary's Telnet server");
  } else {
    if (!con.wait_for("Incoming Telnet session ", 10s)) {
      res.tcp_in.fail("tessary did not take the call");
    } else {
      con.drain(200ms);
      con.type_line("session 0");
      con.drain(300ms);
      for (int i = 0; i < repeats; ++i) {
        std::string marker = "END-OF-BULK-" + std::to_string(i);
        std::string chunk = text.substr(0, size - marker.size() - 2) + marker + "\r\n";
        con.mark();
        auto start = steady::now();
        auto deadline = start + bound;
        std::size_t sent = 0;
        bool ok = true;
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
        while (sent < chunk.size() && ok) {
          ssize_t w = send(c, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
          if (w > 0) {
            sent += static_cast<std::size_t>(w);
          } else {
            con.drain(20ms);
            con.mark();  // the marker cannot be in what was shown before it was sent
          }
          ok = steady::now() < deadline;
        }
        if (ok && con.wait_for(marker, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now())))
          res.tcp_in.samples.push_back(static_cast<double>(size) / seconds_since(start));
        else
          res.tcp_in.fail("data did not reach tessary's console in time");
      }
      con.f10();
      con.drain(200ms);
    }
    close(c);
    con.drain(500ms);
  }

  // tcp out: tessary opens a session to kernel A and uploads the file.
  int l = listen_in(a, kernel_address, 5002);
  if (l < 0) {
    res.tcp_out.fail("no listening socket on the kernel");
  } else {
    con.type_line(std::string("telnet ") + kernel_address + " 5002");
    int c = accept_within(l, 20s);
    if (c < 0) {
      res.tcp_out.fail("tessary's Telnet call did not arrive");
    } else {
      con.drain(300ms);
      con.f10();
      con.drain(200ms);
      for (int i = 0; i < repeats; ++i) {
        auto start = steady::now();
        con.type_line("upload bulk-lf.txt");
        if (read_exactly(c, size, start + bound))
          res.tcp_out.samples.push_back(static_cast<double>(size) / seconds_since(start));
        else
          res.tcp_out.fail("the upload did not arrive in time");
        con.drain(200ms);
      }
      close(c);
    }
    close(l);
    con.drain(500ms);
  }

  std::function<long()> timeouts;
  if (row.loss > 0) timeouts = [&t] { return number_after(t.command("tcp status"), "timeouts "); };
  measure_ftp(a, baud, size, repeats, "bench:benchpw", local_file, empty_file, work, res, timeouts);
  for (int i = 0; row.four && i < repeats; ++i) measure_four(a, size / 4, "bench:benchpw", res.ftp_retr4);
  for (int i = 0; i < repeats; ++i) measure_ftp_client(a, t, baud, size, text, work, i, res);

  if (idle != nullptr) {
    // Idle with the line attached and one open, quiet connection: a Telnet
    // call from the kernel that sends nothing while it is measured.
    con.mark();
    int quiet = connect_in(a, tessary_address, 23);
    pid_t pid = con.pid();
    if (quiet < 0 || !con.wait_for("Incoming Telnet session ", 10s)) {
      idle->cpu_percent.fail("no quiet connection to tessary's Telnet server");
      repeats = 0;
    }
    con.drain(500ms);
    for (int i = 0; i < repeats; ++i) {
      double before = cpu_seconds(pid);
      auto start = steady::now();
      std::this_thread::sleep_for(5s);
      double after = cpu_seconds(pid);
      if (before < 0 || after < 0) {
        idle->cpu_percent.fail("no /proc/PID/schedstat");
        break;
      }
      idle->cpu_percent.samples.push_back(100.0 * (after - before) / seconds_since(start));
    }
    idle->rss_kib = status_kib(pid, "VmRSS:");
    idle->hwm_kib = status_kib(pid, "VmHWM:");
    if (quiet >= 0) close(quiet);
    con.drain(300ms);
  }
  t.exit();
}

// --- two kernels over the same kind of line --------------------------------

void bench_kernel(const row_setup& row, int repeats, const std::string& local_file, const std::string& empty_file,
                  const std::string& work, results& res) {
  const long baud = row.baud;
  const std::size_t size = row.bytes;
  res.mss = kernel_mss;
  PeerNet a(line_of(row));
  if (!a.ok()) {
    res.ping_ms.fail("test bed: " + a.error());
    return;
  }
  // Kernel B's bridge takes the far end of A's line as its own.
  bridge_options far;
  far.line = a.pty_path();
  PeerNet bnet(far);
  if (!bnet.ok()) {
    res.ping_ms.fail("test bed: " + bnet.error());
    return;
  }
  // Kernel B takes the other end's address.
  bnet.run_in_ns({"ip", "addr", "flush", "dev", bnet.tun_name()});
  ns_result r = bnet.run_in_ns({"ip", "addr", "add", tessary_address, "peer", kernel_address, "dev", bnet.tun_name()});
  if (r.status != 0) {
    res.ping_ms.fail("cannot set kernel B's address: " + r.out);
    return;
  }
  ns_result up = a.run_in_ns({"ping", "-n", "-q", "-c", "1", "-w", "20", tessary_address}, 25s);
  if (up.status != 0) {
    res.ping_ms.fail("the kernel-to-kernel line did not come up");
    return;
  }
  measure_ping(a, 10, res.ping_ms);
  auto bound = transfer_bound(baud, size);
  std::string text = bulk_text(size);

  // tcp in (A to B) and tcp out (B to A), one connection each way.
  for (int dir = 0; dir < 2; ++dir) {
    figure& f = dir == 0 ? res.tcp_in : res.tcp_out;
    PeerNet& rx_net = dir == 0 ? bnet : a;
    PeerNet& tx_net = dir == 0 ? a : bnet;
    const char* rx_addr = dir == 0 ? tessary_address : kernel_address;
    int l = listen_in(rx_net, rx_addr, 5003);
    int c = l >= 0 ? connect_in(tx_net, rx_addr, 5003) : -1;
    int s = c >= 0 ? accept_within(l, 10s) : -1;
    if (s < 0) {
      f.fail("no connection between the kernels");
    } else {
      for (int i = 0; i < repeats; ++i) {
        if (auto t = pump(c, s, text, steady::now() + bound))
          f.samples.push_back(static_cast<double>(size) / *t);
        else
          f.fail("transfer did not complete in time");
      }
    }
    for (int fd : {s, c, l})
      if (fd >= 0) close(fd);
  }

  // FTP: vsftpd on kernel B, anonymous, in a directory of its own.
  std::string dir = work + "/ftp";
  std::string empty = work + "/empty";
  mkdir(dir.c_str(), 0777);
  mkdir(empty.c_str(), 0755);
  chmod(dir.c_str(), 0777);
  {
    std::ofstream(dir + "/bulk.txt") << text;
    std::ofstream(dir + "/empty.txt").flush();
    if (row.four) std::ofstream(dir + "/quarter.txt") << text.substr(0, size / 4);
    std::ofstream conf(work + "/vsftpd.conf");
    conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=" << tessary_address
         << "\nbackground=NO\nrun_as_launching_user=YES\nanonymous_enable=YES\nno_anon_password=YES\n"
            "anon_root="
         << dir << "\nwrite_enable=YES\nanon_upload_enable=YES\nlocal_enable=NO\nseccomp_sandbox=NO\n"
         << "secure_chroot_dir=" << empty << "\nxferlog_enable=NO\nsyslog_enable=NO\nconnect_from_port_20=NO\n";
  }
  pid_t ftpd = bnet.spawn_in_ns({"vsftpd", work + "/vsftpd.conf"}, work + "/vsftpd.out");
  if (ftpd < 0 || !bnet.wait_listening(21, 5s)) {
    for (figure* f : {&res.ftp_retr, &res.ftp_stor, &res.ftp_retr_empty, &res.ftp_stor_empty})
      f->fail("vsftpd did not start");
  } else {
    std::function<long()> timeouts;
    if (row.loss > 0)
      timeouts = [&bnet] {
        ns_result n = bnet.run_in_ns({"nstat", "-asz", "TcpExtTCPTimeouts"});
        return n.status == 0 ? number_after(n.out, "TcpExtTCPTimeouts") : -1;
      };
    measure_ftp(a, baud, size, repeats, "anonymous:bench", local_file, empty_file, work, res, timeouts);
    for (int i = 0; row.four && i < repeats; ++i) measure_four(a, size / 4, "anonymous:bench", res.ftp_retr4);
  }
  if (ftpd > 0) bnet.stop(ftpd);

  // FTP clients: curl on kernel B against vsftpd on kernel A.
  for (int i = 0; i < repeats; ++i) measure_curl_client(a, bnet, baud, size, text, local_file, work, i, res);
}

// --- the table --------------------------------------------------------------

std::string cell(const figure& f, const char* fmt) {
  if (!f.measured()) return "-";
  char b[32];
  std::snprintf(b, sizeof b, fmt, f.median());
  return b;
}

// Each repeat measures both setups once, so sample i of each is of the
// same repeat: the median of the per-repeat ratios and their range. When a
// repeat failed on one side, the ratio of the two medians.
std::string ratio(const figure& a, const figure& b) {
  if (!a.measured() || !b.measured() || b.median() <= 0) return "-";
  char s[48];
  if (a.samples.size() != b.samples.size() || a.samples.size() < 2) {
    std::snprintf(s, sizeof s, "%.2f", a.median() / b.median());
    return s;
  }
  figure r;
  for (std::size_t i = 0; i < a.samples.size(); ++i)
    if (b.samples[i] > 0) r.samples.push_back(a.samples[i] / b.samples[i]);
  if (!r.measured()) return "-";
  auto [lo, hi] = std::minmax_element(r.samples.begin(), r.samples.end());
  std::snprintf(s, sizeof s, "%.2f (%.2f-%.2f)", r.median(), *lo, *hi);
  return s;
}

// Both stacks agree on the timestamp option, and every segment carries its
// 12 bytes (10 and two NOPs) in place of data: a segment of the MSS holds
// MSS - 12 bytes of data in a datagram of MSS + 40 bytes, with two ENDs.
constexpr double timestamp_option_bytes = 12.0;

double line_goodput(long baud, int mss) {
  return static_cast<double>(baud) / 10.0 * (mss - timestamp_option_bytes) / (mss + 40.0 + 2.0);
}

std::string of_line(const figure& f, long baud, int mss, bool goodput) {
  if (!goodput || baud == 0 || !f.measured() || mss <= 0) return "-";
  char s[32];
  std::snprintf(s, sizeof s, "%.2f", f.median() / line_goodput(baud, mss));
  return s;
}

template <typename Setup>
void row(const char* name, const Setup& r, const figure& t, const figure& k, int t_mss, int k_mss, bool goodput,
         std::vector<std::string>& notes) {
  const char* fmt = goodput ? "%.0f" : "%.1f";
  const long baud = r.baud;
  char loss[16];
  std::snprintf(loss, sizeof loss, "%g", r.loss);
  std::string win = (r.window ? std::to_string(r.window) : std::string("2048")) + "/" +
                    (r.mss ? std::to_string(r.mss) : std::string("512"));
  std::printf("%-22s %7s %6s %9s %8zu %10s %10s %17s %9s %9s\n", name, baud ? std::to_string(baud).c_str() : "unpaced",
              loss, win.c_str(), std::max(t.samples.size(), k.samples.size()), cell(t, fmt).c_str(),
              cell(k, fmt).c_str(), ratio(t, k).c_str(), of_line(t, baud, t_mss, goodput).c_str(),
              of_line(k, baud, k_mss, goodput).c_str());
  std::string b = (baud ? std::to_string(baud) : std::string("unpaced")) + " loss " + loss + " wnd/mss " + win;
  if (!t.measured()) notes.push_back(std::string(name) + " " + b + ", tessary: not measured: " + t.why_not);
  if (!k.measured()) notes.push_back(std::string(name) + " " + b + ", kernel: not measured: " + k.why_not);
}

// The median of the per-repeat ratios a[i] / b[i]; NaN when no repeat has
// both.
double median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  figure r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (!std::isnan(a[i]) && !std::isnan(b[i]) && b[i] > 0) r.samples.push_back(a[i] / b[i]);
  return r.measured() ? r.median() : std::nan("");
}

// The same of tessary's samples over the kernel's (of their captured
// figures with `captured`); NaN unless every sample has its capture.
double repeat_ratio(const figure& t, const figure& k, bool captured) {
  if (t.captured.size() != t.samples.size() || k.captured.size() != k.samples.size()) return std::nan("");
  return captured ? median_ratio(t.captured, k.captured) : median_ratio(t.samples, k.samples);
}

// One line of the check table: the row's ratio as the benchmark measures
// it and as the captures measure the same transfers. Returns false when
// the two differ by more than 0.05.
bool check_row(const char* name, const std::string& setup, const figure& t, const figure& k) {
  double bench = repeat_ratio(t, k, false), cap = repeat_ratio(t, k, true);
  if (std::isnan(bench) || std::isnan(cap)) {
    std::printf("%-16s %-28s %8s %8s %6s  not compared: no repeat with all four figures\n", name, setup.c_str(), "-",
                "-", "-");
    return true;
  }
  bool agree = std::fabs(bench - cap) <= 0.05;
  // Where a difference comes from: each side's own figure over its capture.
  std::printf("%-16s %-28s %8.3f %8.3f %6.3f  %-6s %8.3f %8.3f\n", name, setup.c_str(), bench, cap,
              std::fabs(bench - cap), agree ? "agree" : "DIFFER", median_ratio(t.samples, t.captured),
              median_ratio(k.samples, k.captured));
  return agree;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  const long only_baud = argc > 2 ? std::atol(argv[2]) : -1;
  // A third argument runs only the rows at that loss (1e-4: the lossy ones).
  const double only_loss = argc > 3 ? std::atof(argv[3]) : -1;
  if (repeats < 1) repeats = 1;
  checking = std::getenv("BENCH_CHECK") != nullptr && std::string(std::getenv("BENCH_CHECK")) == "1";
  signal(SIGPIPE, SIG_IGN);
  std::string why = peer_unavailable();
  if (!why.empty()) {
    std::printf("link benchmark not measured: %s\n", why.c_str());
    return 0;
  }
  temp_dir work;
  // At 9600 baud a Linux sender's first timers, set from the handshake's
  // small segments, fire before its first segment can be acknowledged and
  // cost the line two segments' time (about 1.2 s) once a transfer; 64 KiB
  // (70 s of line time) shows the goodput a transfer keeps, where 24 KiB
  // loses 4 % to them. BENCH_SLOW_BYTES sets another size and
  // BENCH_SLOW_WINDOW tessary's window for these rows (default its own).
  auto env_number = [](const char* name, long fallback, long most) {
    const char* v = std::getenv(name);
    long n = v ? std::atol(v) : 0;
    return n > 0 && n <= most ? n : fallback;
  };
  const auto slow_bytes = static_cast<std::size_t>(env_number("BENCH_SLOW_BYTES", 64 * 1024, 16l << 20));
  const auto slow_window = static_cast<uint16_t>(env_number("BENCH_SLOW_WINDOW", 0, 65535));
  // At 115200 baud tessary takes the window the README sets for lines
  // faster than 9600 (BENCH_FAST_WINDOW another; 2048 its default).
  const auto fast_window = static_cast<uint16_t>(env_number("BENCH_FAST_WINDOW", 4096, 65535));
  // About 23 seconds of line time at 115200, where a
  // loss of 1e-5 per byte must strike a few times to show; 16 MiB unpaced
  // on a clean line, 1 MiB unpaced with loss.
  const row_setup rows[] = {
      {9600, 0, slow_window, slow_bytes},
      {115200, 0, fast_window, 256 * 1024},
      {115200, 1e-5, fast_window, 256 * 1024},
      {115200, 1e-4, fast_window, 256 * 1024},
      {0, 0, 2048, 16u << 20, kernel_mss},
      {0, 0, 32767, 16u << 20, kernel_mss, true},
      {0, 0, 65535, 16u << 20, kernel_mss, true},
      // Short transfers: what the start of a connection costs.
      {0, 0, 32767, 1u << 20, kernel_mss},
      {0, 0, 32767, 4u << 20, kernel_mss},
      {0, 1e-5, 32767, 1u << 20, kernel_mss},
      {0, 1e-4, 32767, 1u << 20, kernel_mss},
  };

  constexpr std::size_t nrows = sizeof rows / sizeof rows[0];
  std::vector<results> tsy(nrows), krn(nrows);
  std::string empty = work.file("empty.txt");
  std::ofstream(empty).flush();
  idle_figures idle;
  auto label = [](const row_setup& r) {
    char b[64];
    std::snprintf(b, sizeof b, "%s loss %g window %s", r.baud ? std::to_string(r.baud).c_str() : "unpaced", r.loss,
                  r.window ? std::to_string(r.window).c_str() : "default");
    return std::string(b);
  };
  auto chosen = [&](const row_setup& r) { return (only_baud < 0 || r.baud == only_baud) && (only_loss < 0 || r.loss == only_loss); };
  for (int rep = 0; rep < repeats; ++rep)
    for (std::size_t i = 0; i < nrows; ++i) {
      const row_setup& r = rows[i];
      if (!chosen(r)) continue;
      std::string local = work.file("up-" + std::to_string(i) + ".txt");
      if (rep == 0) std::ofstream(local) << bulk_text(r.bytes);
      std::fprintf(stderr, "bench_link: repeat %d, %s, tessary...\n", rep + 1, label(r).c_str());
      bool idle_row = rep == 0 && r.baud == 0 && r.loss == 0 && r.window == 32767;
      std::string twork = work.file(work_name('t', rep, i));
      mkdir(twork.c_str(), 0755);
      bench_tessary(r, 1, local, empty, twork, tsy[i], idle_row ? &idle : nullptr);
      std::fprintf(stderr, "bench_link: repeat %d, %s, kernel...\n", rep + 1, label(r).c_str());
      std::string kwork = work.file(work_name('k', rep, i));
      mkdir(kwork.c_str(), 0755);
      bench_kernel(r, 1, local, empty, kwork, krn[i]);
    }

  // A stack sends with the MSS its peer offers: the kernel sends to tessary
  // with tessary's, tessary sends to the kernel with the kernel's.
  std::printf("SLIP link, MTU %d; MSS into tessary its tcp mss (wnd/mss), %d out of it and between kernels; "
              "median of the samples\n",
              peer_mtu, kernel_mss);
  std::printf("%-22s %7s %6s %9s %8s %10s %10s %17s %9s %9s\n", "figure", "baud", "loss", "wnd/mss", "samples",
              "tessary", "kernel", "tsy/krn (range)", "tsy/line", "krn/line");
  std::vector<std::string> notes;
  for (std::size_t i = 0; i < nrows; ++i) {
    const row_setup& r = rows[i];
    if (!chosen(r)) continue;
    results& t = tsy[i];
    results& k = krn[i];
    auto line = [&](const char* name, const figure& tf, const figure& kf, int t_mss, bool goodput) {
      row(name, r, tf, kf, t_mss, k.mss, goodput, notes);
    };
    line("ping rtt (ms)", t.ping_ms, k.ping_ms, t.mss, false);
    line("tcp to peer (B/s)", t.tcp_in, k.tcp_in, t.mss, true);
    line("tcp from peer (B/s)", t.tcp_out, k.tcp_out, kernel_mss, true);
    line("ftp retr (B/s)", t.ftp_retr, k.ftp_retr, kernel_mss, true);
    line("ftp stor (B/s)", t.ftp_stor, k.ftp_stor, t.mss, true);
    line("ftp retr empty (ms)", t.ftp_retr_empty, k.ftp_retr_empty, kernel_mss, false);
    line("ftp stor empty (ms)", t.ftp_stor_empty, k.ftp_stor_empty, t.mss, false);
    line("ftp get (B/s)", t.ftp_get, k.ftp_get, t.mss, true);
    line("ftp put (B/s)", t.ftp_put, k.ftp_put, kernel_mss, true);
    if (r.four) line("ftp 4 x retr (B/s)", t.ftp_retr4, k.ftp_retr4, kernel_mss, true);
    if (r.loss > 0) {
      // Counts are summed over the repeats: the kernel's are often 0.
      double ts = 0, ks = 0;
      for (double v : t.retr_timeouts.samples) ts += v;
      for (double v : k.retr_timeouts.samples) ks += v;
      char ratio_text[24] = "-";
      if (ks > 0) std::snprintf(ratio_text, sizeof ratio_text, "%.2f", ts / ks);
      std::printf("%-22s %7s %6g %9s %8zu %10.0f %10.0f %17s   (summed over the repeats)\n", "ftp retr timeouts",
                  r.baud ? std::to_string(r.baud).c_str() : "unpaced", r.loss, "",
                  std::max(t.retr_timeouts.samples.size(), k.retr_timeouts.samples.size()), ts, ks, ratio_text);
    }
  }
  std::printf("%-22s %7s %8zu %10s   (line attached, one quiet Telnet call open)\n", "tessary idle cpu (%)",
              "unpaced", idle.cpu_percent.samples.size(), cell(idle.cpu_percent, "%.3f").c_str());
  if (idle.rss_kib > 0) std::printf("tessary resident memory: %ld KiB now, %ld KiB at most\n", idle.rss_kib, idle.hwm_kib);
  if (!idle.cpu_percent.measured())
    notes.push_back("tessary idle cpu: not measured: " +
                    (idle.cpu_percent.why_not.empty() ? std::string("the tessary setup did not run") : idle.cpu_percent.why_not));
  std::printf("line: theoretical goodput baud/10 * (MSS-12)/(MSS+42), the timestamp option in every segment; "
              "wnd/mss: tessary's (the kernel keeps its own)\n");
  std::printf("sizes:");
  for (const row_setup& r : rows)
    if (chosen(r)) std::printf(" %zu", r.bytes);
  std::printf(" bytes; %d interleaved repeat(s)\n", repeats);
  for (const std::string& n : notes) std::printf("  %s\n", n.c_str());
  if (!checking) return 0;
  std::printf("\ncheck: tsy/krn of the benchmark beside tsy/krn of the captures' data times (first to last data "
              "byte on kernel A's TUN device), medians of the per-repeat ratios\n");
  std::printf("%-16s %-28s %8s %8s %6s  %-6s %8s %8s\n", "figure", "row", "bench", "capture", "diff", "", "tsy/cap",
              "krn/cap");
  bool all_agree = true;
  for (std::size_t i = 0; i < nrows; ++i) {
    const row_setup& r = rows[i];
    if (!chosen(r)) continue;
    std::string setup = label(r) + " " + std::to_string(r.bytes);
    all_agree &= check_row("ftp retr", setup, tsy[i].ftp_retr, krn[i].ftp_retr);
    all_agree &= check_row("ftp stor", setup, tsy[i].ftp_stor, krn[i].ftp_stor);
    all_agree &= check_row("ftp get", setup, tsy[i].ftp_get, krn[i].ftp_get);
    all_agree &= check_row("ftp put", setup, tsy[i].ftp_put, krn[i].ftp_put);
  }
  std::printf("check: %s\n", all_agree ? "every compared row agrees within 0.05" : "some rows differ by more than 0.05");
  return all_agree ? 0 : 1;
}
