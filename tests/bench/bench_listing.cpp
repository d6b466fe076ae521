// Measures the FTP server's listings of large directories and what the
// rest of the program gets meanwhile: for each size, tessary's server on
// the bridged SLIP line (unpaced, its default window) lists a directory of
// that many files with MLSD and with LIST, in type A, to a client of the
// benchmark's own on the kernel's side, while the kernel pings tessary
// every 5 ms. Figures per listing: the time from the command to the last
// byte, the lines that came, and the pings' round trips during it. An echo
// request that arrives while a pass of tessary's main loop runs waits for
// that pass to end, so the longest round trip plus the 5 ms between
// requests bounds the longest pass from above.
// Usage: bench_listing [entries ...] (default 1000 10000).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/kernel_socket.h"
#include "tests/peer/peer_net.h"

namespace {

using namespace tessary::test;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

struct listing_figure {
  double seconds = -1;
  std::size_t lines = 0;
  std::size_t well_formed = 0;
  std::vector<double> rtt_ms;
  long lost = 0;
  std::string why;  // not measured: the reason
};

// The round trips of a ping's output ("icmp_seq=N ... time=X ms") and the
// requests among the first to the last that got no reply.
void read_pings(const std::string& text, listing_figure& f) {
  std::istringstream in(text);
  std::string line;
  long first = -1, last = -1, replies = 0;
  while (std::getline(in, line)) {
    std::size_t seq = line.find("icmp_seq="), at = line.find("time=");
    if (seq == std::string::npos || at == std::string::npos) continue;
    long n = std::atol(line.c_str() + seq + 9);
    if (first < 0) first = n;
    last = std::max(last, n);
    ++replies;
    f.rtt_ms.push_back(std::atof(line.c_str() + at + 5));
  }
  f.lost = first < 0 ? 0 : last - first + 1 - replies;
}

std::string read_all(int fd, steady::time_point deadline) {
  std::string got;
  char buf[16384];
  while (steady::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

void measure(PeerNet& net, const char* command, listing_figure& f) {
  auto within = 10s;
  int control = net.socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = ipv4_address(tessary_address, 21);
  std::string got;
  if (control < 0 || connect(control, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      read_line(control, got, within).substr(0, 4) != "220 " ||
      say_line(control, got, "USER bench", within).substr(0, 4) != "331 " ||
      say_line(control, got, "PASS benchpw", within).substr(0, 4) != "230 " ||
      say_line(control, got, "TYPE A", within).substr(0, 4) != "200 ") {
    f.why = "no log-in";
    if (control >= 0) close(control);
    return;
  }
  std::string epsv = say_line(control, got, "EPSV", within);
  std::size_t bar = epsv.find("(|||");
  int data = net.socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dto = ipv4_address(tessary_address, bar == std::string::npos ? 0 : std::atoi(epsv.c_str() + bar + 4));
  if (bar == std::string::npos || data < 0 || connect(data, reinterpret_cast<sockaddr*>(&dto), sizeof dto) != 0) {
    f.why = "no data connection: " + epsv;
    if (data >= 0) close(data);
    close(control);
    return;
  }
  temp_dir work;
  pid_t ping = net.spawn_in_ns({"ping", "-n", "-i", "0.005", "-W", "5", tessary_address}, work.file("ping.txt"));
  usleep(200000);
  auto start = steady::now();
  // A server that builds the whole listing first answers late.
  std::string reply = say_line(control, got, std::string(command) + " \\many", 120s);
  std::string listing = reply.substr(0, 4) == "150 " ? read_all(data, start + 300s) : "";
  f.seconds = std::chrono::duration<double>(steady::now() - start).count();
  usleep(200000);
  net.stop(ping);
  close(data);
  std::string done = read_line(control, got, within);
  close(control);
  std::ifstream in(work.file("ping.txt"));
  std::stringstream pinged;
  pinged << in.rdbuf();
  read_pings(pinged.str(), f);
  if (reply.substr(0, 4) != "150 " || done != "226 File sent OK") {
    f.why = "the listing did not end well: " + reply + " / " + done;
    return;
  }
  for (std::size_t at = 0, end; (end = listing.find("\r\n", at)) != std::string::npos; at = end + 2) {
    ++f.lines;
    std::string line = listing.substr(at, end - at);
    if (line.find_first_of("\r\n") == std::string::npos) ++f.well_formed;
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i)
    if (int n = std::atoi(argv[i]); n > 0 && n <= 100000) sizes.push_back(n);
  if (sizes.empty()) sizes = {1000, 10000};
  std::string why = peer_unavailable();
  if (!why.empty()) {
    std::printf("listing benchmark not measured: %s\n", why.c_str());
    return 0;
  }
  std::printf("FTP server listings of N files, type A, unpaced line, tessary's default window; pings every 5 ms\n");
  std::printf("%-8s %7s %9s %9s %8s %11s %11s %11s %6s\n", "command", "entries", "time (s)", "entries/s", "lines",
              "well formed", "ping p50 ms", "ping max ms", "lost");
  for (int n : sizes) {
    PeerNet net;
    if (!net.ok()) {
      std::printf("  %d entries: test bed: %s\n", n, net.error().c_str());
      continue;
    }
    tessary_options o;
    o.extra_lines = "start ftp\n";
    o.files["ftpusers"] = "bench benchpw \\ 7\n";
    PeerTessary t(net, o);
    if (!t.ok()) {
      std::printf("  %d entries: tessary: %s\n", n, t.error().substr(0, 100).c_str());
      continue;
    }
    std::filesystem::create_directories(t.root().file("many"));
    for (int i = 0; i < n; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "many/entry-%06d.txt", i);
      std::ofstream(t.root().file(name)) << "x";
    }
    for (const char* command : {"MLSD", "LIST"}) {
      listing_figure f;
      measure(net, command, f);
      if (!f.why.empty()) {
        std::printf("%-8s %7d not measured: %s\n", command, n, f.why.c_str());
        continue;
      }
      std::size_t want = command[0] == 'M' ? static_cast<std::size_t>(n) : static_cast<std::size_t>(n / 2 + n % 2 + 1);
      std::printf("%-8s %7d %9.2f %9.0f %8zu %11zu %11.1f %11.1f %6ld%s\n", command, n, f.seconds,
                  static_cast<double>(n) / f.seconds, f.lines, f.well_formed, percentile(f.rtt_ms, 0.5),
                  percentile(f.rtt_ms, 1.0), f.lost, f.lines == want ? "" : "  (line count wrong)");
    }
  }
  std::printf("longest main-loop pass: at most the largest ping max above plus the 5 ms between requests\n");
  return 0;
}
