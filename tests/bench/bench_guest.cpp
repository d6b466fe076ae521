// Measures tessary against a Linux guest in QEMU over a line paced at 9600
// baud by the guest bed's line relay, with plain SLIP headers on both ends
// ("slip": slattach -p slip, attach's word slip) and then with compressed
// ones ("cslip": slattach -p cslip, attach's word cslip):
//
//   tessary (10.0.0.2) -- line relay, 9600 baud each way -- QEMU ttyS1 -- slattach, the guest (10.0.0.1)
//
// Usage: bench_guest [repeats]. Each repeat boots one guest and one tessary
// and measures, in this order:
//   echo rtt   tessary's Telnet client, logged in to the guest's busybox
//              telnetd (a root shell, no log-in), types one key at a time
//              with the line quiet; from the key to its echo on tessary's
//              console, median of twelve keys;
//   ftp get,   tessary's FTP client fetches and stores a 64 KiB text file
//   ftp put    (no byte that SLIP escapes) at the guest's vsftpd, active
//              mode, timed from the command to its completion line, less
//              the same command's time with an empty file in the same
//              session; the file must arrive whole, byte for byte.
// Goodputs are bytes of data a second. The line's theory with 5-byte
// headers is baud / 10 * MSS / (MSS + 5 + 2): a segment of the MSS in a
// frame with 5 bytes of compressed header and two ENDs; with plain
// headers it is baud / 10 * (MSS - 12) / (MSS + 40 + 2), the timestamp
// option's 12 bytes in every segment. Data from the guest comes in
// segments of tessary's MSS (512), data from tessary in the guest's (966,
// the MTU less 40).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/bench/figure.h"
#include "tests/guest/guest_bed.h"

namespace {

using namespace tessary::test;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr long baud = 9600;
constexpr std::size_t file_size = 64 * 1024;
constexpr int echo_keys = 12;
constexpr int tessary_mss = 512, guest_mss = peer_mtu - 40;

struct figures {
  figure echo_ms, get, put;
};

// Lines of 64 bytes ending in LF, letters only: nothing SLIP escapes and
// nothing a shell's here-document changes.
std::string bulk_text(std::size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s.push_back(s.size() % 64 == 63 ? '\n' : static_cast<char>('a' + (s.size() / 64) % 26));
  return s;
}

std::string clean(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s.substr(0, 120);
}

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// The line's goodput for segments of the MSS, with headers of the given size
// and two ENDs a frame.
double theory(int mss, double header) { return static_cast<double>(baud) / 10.0 * mss / (mss + header + 2.0); }
// The same with plain headers and the timestamp option in place of data.
double plain_theory(int mss) { return theory(mss, 40) * (mss - 12) / mss; }

// One repeat: a guest with telnetd and vsftpd, tessary through the relay.
void measure(const std::string& mode, const std::string& text, figures& f) {
  std::string script = "line_up " + mode + "\ntelnetd -l /bin/sh\nwait_listening 23\n";
  script += guest_vsftpd;
  script += "cat >/srv/ftp/big.txt <<'TEXT'\n" + text + "TEXT\n: >/srv/ftp/empty.txt\n";
  Guest guest(script);
  auto fail_all = [&](const std::string& why) {
    for (figure* x : {&f.echo_ms, &f.get, &f.put}) x->fail(why);
  };
  if (!guest.ok()) return fail_all(guest.error());
  LineRelay relay(guest.line_port(), relay_options{baud, 0, 1});
  if (!relay.ok()) return fail_all(relay.error());
  tessary_options o;
  o.files["up.txt"] = text;
  o.files["empty.txt"] = "";
  o.attach_word = mode;
  PeerTessary t(relay.line(), o);
  if (!t.ok()) return fail_all(t.error());
  if (guest.run("ping -q -c 1 -w 30 10.0.0.2", 40s).status != 0) return fail_all("the link did not come up");
  pty_session& con = t.console();
  auto say = [&](const std::string& line, const std::string& until, std::chrono::milliseconds within) {
    con.mark();
    auto start = steady::now();
    con.type_line(line);
    return con.wait_for(until, within) ? seconds_since(start) : -1.0;
  };

  if (say("telnet 10.0.0.1", "# ", 30s) < 0) {
    f.echo_ms.fail("no shell prompt from the guest's telnetd: " + clean(con.since_mark()));
  } else {
    con.drain(1s);
    for (int i = 0; i < echo_keys; ++i) {
      con.mark();
      auto start = steady::now();
      con.type("x");
      if (!con.wait_for("x", 10s)) {
        f.echo_ms.fail("no echo: " + clean(con.since_mark()));
        break;
      }
      f.echo_ms.samples.push_back(seconds_since(start) * 1000.0);
      // The line falls quiet (the echo's acknowledgment) before the next key.
      con.drain(500ms);
    }
    say("\x15" "exit", "tessary> ", 30s);
  }

  auto bound = std::chrono::milliseconds(static_cast<long>(file_size * 10.0 / baud * 3000.0) + 30000);
  bool in = say("ftp 10.0.0.1", "Enter user name: ", 30s) >= 0 && say("anonymous", "Password: ", 20s) >= 0 &&
            say("bench@", "230 ", 20s) >= 0 && say("type i", "200 ", 20s) >= 0;
  if (!in) {
    f.get.fail("tessary's FTP client did not log in: " + clean(con.since_mark()));
    f.put.fail(f.get.why_not);
    return;
  }
  auto differential = [&](figure& x, double big, double none, bool whole, const std::string& what) {
    if (big < 0 || none < 0) x.fail(what + " did not complete: " + clean(con.since_mark()));
    else if (!whole) x.fail(what + ": the file did not arrive whole");
    else if (big <= none) x.fail(what + " took no longer than an empty one");
    else x.samples.push_back(static_cast<double>(file_size) / (big - none));
  };
  const std::string size = std::to_string(file_size);
  double big = say("get big.txt", "Get complete, " + size + " bytes received, binary\r\n", bound);
  double none = say("get empty.txt got-empty.txt", "Get complete, 0 bytes received, binary\r\n", 30s);
  differential(f.get, big, none, read_file(t.root().file("big.txt")) == text, "get");
  big = say("put up.txt pub/up.txt", "Put complete, " + size + " bytes sent, binary\r\n", bound);
  bool replied = big >= 0 && con.wait_for("226 ", 30s);
  none = replied ? say("put empty.txt pub/empty.txt", "Put complete, 0 bytes sent, binary\r\n", 30s) : -1;
  if (none >= 0 && !con.wait_for("226 ", 30s)) none = -1;
  guest_result sum = guest.run("md5sum </srv/ftp/pub/up.txt; md5sum </srv/ftp/big.txt");
  // The guest's sums of the file it got and of its own copy of the text.
  std::string got = sum.out.substr(0, 32), own = sum.out.size() > 40 ? sum.out.substr(sum.out.find('\n') + 1, 32) : "";
  differential(f.put, big, none, sum.status == 0 && !got.empty() && got == own, "put");
  say("quit", "tessary> ", 30s);
}

// A figure's median and range, and for goodputs the line's theory with
// 5-byte headers and with plain ones beside it, and the median over each.
void print_row(const char* name, const std::string& mode, const figure& x, const char* fmt, double line = 0,
               double plain_line = 0) {
  std::printf("%-16s %-6s %7zu ", name, mode.c_str(), x.samples.size());
  if (x.samples.empty()) {
    std::printf("%10s %19s\n", "-", "-");
    return;
  }
  char m[32], lo[32], hi[32];
  auto [mn, mx] = std::minmax_element(x.samples.begin(), x.samples.end());
  std::snprintf(m, sizeof m, fmt, x.median());
  std::snprintf(lo, sizeof lo, fmt, *mn);
  std::snprintf(hi, sizeof hi, fmt, *mx);
  std::printf("%10s %19s", m, (std::string("[") + lo + ", " + hi + "]").c_str());
  if (line > 0) std::printf(" %10.0f %8.3f %10.0f %8.3f", line, x.median() / line, plain_line, x.median() / plain_line);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string why = guest_unavailable();
  if (!why.empty()) {
    std::printf("not measured: %s\n", why.c_str());
    return 0;
  }
  const std::string text = bulk_text(file_size);
  // The line's modes, measured in turn within each repeat, so that a change
  // in the machine's load falls on each.
  std::vector<std::pair<std::string, figures>> modes = {{"slip", {}}, {"cslip", {}}};
  for (int rep = 0; rep < repeats; ++rep) {
    for (auto& [mode, f] : modes) {
      std::fprintf(stderr, "bench_guest: repeat %d, %s\n", rep + 1, mode.c_str());
      measure(mode, text, f);
    }
  }
  std::printf("9600 baud through the line relay between tessary and the guest; %d repeats\n", repeats);
  std::printf("%-16s %-6s %7s %10s %19s %10s %8s %10s %8s\n", "figure", "mode", "samples", "median", "range",
              "5-byte", "of it", "plain", "of it");
  for (auto& [mode, f] : modes) print_row("echo rtt ms", mode, f.echo_ms, "%.1f");
  for (auto& [mode, f] : modes)
    print_row("64 KiB get B/s", mode, f.get, "%.0f", theory(tessary_mss, 5), plain_theory(tessary_mss));
  for (auto& [mode, f] : modes)
    print_row("64 KiB put B/s", mode, f.put, "%.0f", theory(guest_mss, 5), plain_theory(guest_mss));
  if (modes.size() > 1 && !modes[0].second.echo_ms.samples.empty() && !modes[1].second.echo_ms.samples.empty())
    std::printf("echo rtt %s/%s: %.2f\n", modes[1].first.c_str(), modes[0].first.c_str(),
                modes[1].second.echo_ms.median() / modes[0].second.echo_ms.median());
  std::printf("line (B/s of data): 5-byte headers MSS/(MSS+7), plain ones with timestamps (MSS-12)/(MSS+42), of %ld\n",
              baud / 10);
  for (auto& [mode, f] : modes)
    for (auto [name, x] : {std::pair{"echo rtt", &f.echo_ms}, {"get", &f.get}, {"put", &f.put}})
      if (!x->why_not.empty()) std::printf("%s %s: %s\n", name, mode.c_str(), x->why_not.c_str());
  return 0;
}
