// tessary's IP and ICMP against the kernel's stack over the SLIP line: the
// kernel pings tessary, tessary pings the kernel, forwarding, options,
// fragments, ICMP errors the kernel reports, and a slow or damaged line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "tests/peer/peer_net.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

// An address the kernel routes to the line that belongs to nobody: tessary
// forwards datagrams for it back over its default route.
constexpr const char* elsewhere = "10.9.9.9";

// The numbers of "ip status", checked line by line against their formats.
struct ip_status {
  unsigned long total = 0;
  unsigned runt = 0, len_err = 0, vers_err = 0, chksum_err = 0, badproto = 0;
  unsigned icmp_chksum = 0, no_space = 0, icmp_not_sent = 0, bdcsts = 0, limited = 0;
  unsigned udp_rcvd = 0, udp_sent = 0, udp_chksum = 0, udp_len_err = 0, udp_no_port = 0;
  bool udp_line = false;
  std::map<unsigned, std::pair<unsigned, unsigned>> types;  // type -> (rcvd, sent)
};

const char* type_name(unsigned t) {
  static const std::map<unsigned, const char*> names = {
      {0, "Echo Reply"},      {3, "Unreachable"},      {4, "Source Quench"},        {5, "Redirect"},
      {8, "Echo Request"},    {11, "Time Exceeded"},   {12, "Parameter Problem"},   {13, "Timestamp"},
      {14, "Timestamp Reply"}, {15, "Information Request"}, {16, "Information Reply"},
  };
  auto it = names.find(t);
  return it == names.end() ? nullptr : it->second;
}

ip_status parse_ip_status(const std::string& shown) {
  ip_status s;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < shown.size();) {
    std::size_t eol = shown.find("\r\n", at);
    if (eol == std::string::npos) {
      ADD_FAILURE() << "unterminated line in: " << shown;
      break;
    }
    lines.push_back(shown.substr(at, eol - at));
    at = eol + 2;
  }
  std::size_t i = 0;
  std::smatch m;
  static const std::regex ip_line(
      "IP: total (\\d+) runt (\\d+) len err (\\d+) vers err (\\d+) chksum err (\\d+) badproto (\\d+)");
  if (i >= lines.size() || !std::regex_match(lines[i], m, ip_line)) {
    ADD_FAILURE() << "no IP line in: " << shown;
    return s;
  }
  s.total = std::stoul(m[1]);
  s.runt = std::stoul(m[2]);
  s.len_err = std::stoul(m[3]);
  s.vers_err = std::stoul(m[4]);
  s.chksum_err = std::stoul(m[5]);
  s.badproto = std::stoul(m[6]);
  ++i;
  if (i < lines.size() && lines[i] == "Reassembly fragments:") {
    ++i;
    while (i < lines.size() && lines[i].rfind("ICMP:", 0) != 0) ++i;
  }
  static const std::regex icmp_line(
      "ICMP: chksum err (\\d+) no space (\\d+) icmp (\\d+) bdcsts (\\d+) limited (\\d+)");
  if (i >= lines.size() || !std::regex_match(lines[i], m, icmp_line)) {
    ADD_FAILURE() << "no ICMP line in: " << shown;
    return s;
  }
  s.icmp_chksum = std::stoul(m[1]);
  s.no_space = std::stoul(m[2]);
  s.icmp_not_sent = std::stoul(m[3]);
  s.bdcsts = std::stoul(m[4]);
  s.limited = std::stoul(m[5]);
  ++i;
  EXPECT_TRUE(i < lines.size() && lines[i] == "type  rcvd  sent") << shown;
  for (++i; i < lines.size(); ++i) {
    static const std::regex udp_line("UDP: rcvd (\\d+) sent (\\d+) chksum err (\\d+) len err (\\d+) no port (\\d+)");
    if (std::regex_match(lines[i], m, udp_line)) {
      s.udp_rcvd = std::stoul(m[1]);
      s.udp_sent = std::stoul(m[2]);
      s.udp_chksum = std::stoul(m[3]);
      s.udp_len_err = std::stoul(m[4]);
      s.udp_no_port = std::stoul(m[5]);
      s.udp_line = true;
      EXPECT_EQ(i + 1, lines.size()) << "the UDP line is the last: " << shown;
      break;
    }
    unsigned t = 0, in = 0, out = 0;
    if (std::sscanf(lines[i].c_str(), "%u %u %u", &t, &in, &out) != 3) {
      ADD_FAILURE() << "bad type line '" << lines[i] << "'";
      continue;
    }
    char expect[80];
    std::snprintf(expect, sizeof expect, "%-6u%-6u%-6u", t, in, out);
    std::string want = expect;
    if (const char* n = type_name(t)) want += std::string("  ") + n;
    EXPECT_EQ(lines[i], want);
    EXPECT_TRUE(in != 0 || out != 0) << lines[i];
    s.types[t] = {in, out};
  }
  EXPECT_TRUE(s.udp_line) << "no UDP line in: " << shown;
  return s;
}

unsigned rcvd(const ip_status& s, unsigned t) { return s.types.count(t) ? s.types.at(t).first : 0; }
unsigned sent(const ip_status& s, unsigned t) { return s.types.count(t) ? s.types.at(t).second : 0; }

// "N packets transmitted, M received" of the kernel's ping.
std::pair<int, int> ping_counts(const std::string& out) {
  std::smatch m;
  static const std::regex re("(\\d+) packets transmitted, (\\d+) received");
  if (!std::regex_search(out, m, re)) return {-1, -1};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// The minimum round trip in ms from ping's summary, or -1.
double ping_min_rtt(const std::string& out) {
  std::smatch m;
  static const std::regex re("rtt min/avg/max/mdev = ([0-9.]+)/");
  if (!std::regex_search(out, m, re)) return -1;
  return std::stod(m[1]);
}

// One ICMP error the kernel queued for a socket (IP_RECVERR).
struct queued_error {
  bool got = false;
  int err = 0;          // the error queue's errno
  int pending = 0;      // what the socket's next call reports
  unsigned type = 0, code = 0, info = 0;
  std::string offender;
};

queued_error wait_error(int fd, std::chrono::milliseconds timeout) {
  queued_error e;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLERR)) continue;
    int so = 0;
    socklen_t sl = sizeof so;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl);
    e.pending = so;
    char data[512], ctl[512];
    sockaddr_in from{};
    iovec iov{data, sizeof data};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    if (recvmsg(fd, &mh, MSG_ERRQUEUE) < 0) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      auto* ee = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
      if (ee->ee_origin != SO_EE_ORIGIN_ICMP) continue;
      e.got = true;
      e.err = static_cast<int>(ee->ee_errno);
      e.type = ee->ee_type;
      e.code = ee->ee_code;
      e.info = ee->ee_info;
      // The kernel queues the error before it sets the socket's own, so
      // a reading taken as soon as poll wakes may come too early: look
      // again for a moment (bounded) when it was still clear.
      for (int i = 0; i < 20 && e.pending == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        so = 0;
        sl = sizeof so;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl);
        e.pending = so;
      }
      auto* off = reinterpret_cast<sockaddr_in*>(SO_EE_OFFENDER(ee));
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &off->sin_addr, text, sizeof text);
      e.offender = text;
      return e;
    }
  }
  return e;
}

// Where the option of the given type starts in a raw header, or 0.
std::size_t find_option(const std::vector<uint8_t>& b, std::size_t header_length, uint8_t type) {
  for (std::size_t at = 20; at < header_length && at < b.size();) {
    if (b[at] == 0) break;
    if (b[at] == 1) {
      ++at;
      continue;
    }
    if (at + 1 >= b.size() || b[at + 1] < 2) break;
    if (b[at] == type && at + b[at + 1] <= header_length) return at;
    at += b[at + 1];
  }
  return 0;
}

sockaddr_in address_of(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

// A UDP socket of the kernel's with ICMP errors queued for it.
int udp_socket(PeerNet& net, int ttl) {
  int fd = net.socket_in_ns(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  return fd;
}

class IpPeerTest : public PeerTest {
 protected:
  ip_status status() { return parse_ip_status(tsy->command("ip status")); }
  void route_elsewhere_to_line() {
    ns_result r = net->run_in_ns({"ip", "route", "add", std::string(elsewhere) + "/32", "dev", net->tun_name()});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The line paced by the bridge at the baud, the terminal opened at it.
  void start_paced(long baud) {
    bridge_options b;
    b.baud = baud;
    tessary_options t;
    t.com_suffix = std::string(1, '@').append(std::to_string(baud));
    ASSERT_NO_FATAL_FAILURE(start_peer(b, t));
  }
};

// The kernel's ping, small, large (fragmented both ways over the 1006-byte
// line), with a record-route option, and with data that the line must
// escape: every request gets its reply.
TEST_F(IpPeerTest, kernel_ping_gets_every_reply) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  struct ping_case {
    const char* what;
    std::vector<std::string> args;
    int count;
    bool fragments;
    unsigned tos;  // of the requests, and so of the replies
  };
  const ping_case cases[] = {
      {"plain", {}, 5, false, 0},
      {"3000 data bytes", {"-s", "3000"}, 3, true, 0},
      {"record route", {"-R"}, 3, false, 0},
      {"data of END and ESC bytes", {"-p", "c0dbdcdd", "-s", "900"}, 3, false, 0},
      {"type of service", {"-Q", "0x10"}, 2, false, 0x10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineCapture cap(*net);
    ASSERT_TRUE(cap.ok());
    ip_status before = status();
    std::vector<std::string> argv = {"ping", "-n", "-c", std::to_string(c.count), "-i", "0.2", "-W", "3"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(tessary_address);
    ns_result r = net->run_in_ns(argv);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ping_counts(r.out), std::make_pair(c.count, c.count)) << r.out;
    cap.collect(100ms);

    int to_tsy = 0, from_tsy = 0;
    for (const auto& p : cap.packets()) {
      ip_view v(p.bytes);
      ASSERT_TRUE(v.valid());
      EXPECT_LE(v.total_length(), unsigned(peer_mtu));
      if (v.more_fragments() || v.fragment_offset() != 0) ++(p.from_kernel ? to_tsy : from_tsy);
      if (!p.from_kernel) {
        EXPECT_EQ(v.source(), tessary_address);
        EXPECT_EQ(unsigned{p.bytes[1]}, c.tos);
        std::vector<uint8_t> icmp = v.payload();
        if (v.protocol() == 1 && v.fragment_offset() == 0 && !icmp.empty()) {
          EXPECT_NE(icmp[0], 12) << "tessary sent a parameter problem";
        }
      }
    }
    if (c.fragments) {
      // 3008 ICMP bytes in 984-byte pieces: four fragments each way per ping.
      EXPECT_EQ(to_tsy, 4 * c.count);
      EXPECT_EQ(from_tsy, 4 * c.count);
    } else {
      EXPECT_EQ(to_tsy + from_tsy, 0);
    }

    ip_status after = status();
    EXPECT_EQ(rcvd(after, 8) - rcvd(before, 8), unsigned(c.count));
    EXPECT_EQ(sent(after, 0) - sent(before, 0), unsigned(c.count));
    EXPECT_EQ(after.chksum_err, 0u);
    EXPECT_EQ(after.icmp_chksum, 0u);
  }
}

// A datagram that tessary forwards (the kernel's ping to a host behind the
// line, which tessary's default route sends back) leaves with its time to
// live one lower and tessary's address in its record-route option.
TEST_F(IpPeerTest, forwarded_datagram_carries_tessary_in_record_route) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  ASSERT_NO_FATAL_FAILURE(route_elsewhere_to_line());
  LineCapture cap(*net);
  ASSERT_TRUE(cap.ok());
  ns_result r = net->run_in_ns({"ping", "-n", "-R", "-c", "1", "-W", "1", "-t", "30", elsewhere});
  auto is_echo_for_elsewhere = [](bool from_kernel) {
    return [from_kernel](const line_packet& p) {
      ip_view v(p.bytes);
      return p.from_kernel == from_kernel && v.valid() && v.dest() == elsewhere && v.protocol() == 1;
    };
  };
  const line_packet* out = cap.wait_for(is_echo_for_elsewhere(true), 2s);
  const line_packet* back = cap.wait_for(is_echo_for_elsewhere(false), 3s);
  ASSERT_TRUE(out) << r.out;
  ASSERT_TRUE(back) << "tessary did not forward the datagram; " << r.out;
  ip_view vo(out->bytes), vb(back->bytes);
  EXPECT_EQ(vo.ttl(), 30u);
  EXPECT_EQ(vb.ttl(), 29u);
  EXPECT_EQ(vb.source(), kernel_address);
  ASSERT_GE(vo.header_length(), 24u);
  ASSERT_EQ(vb.header_length(), vo.header_length());
  // The option: type 7, its length, the pointer, then the address slots.
  const auto& ob = out->bytes;
  const auto& bb = back->bytes;
  std::size_t at = find_option(ob, vo.header_length(), 7);
  ASSERT_NE(at, 0u) << "no record-route option in the kernel's datagram";
  ASSERT_EQ(find_option(bb, vb.header_length(), 7), at);
  unsigned len = ob[at + 1], ptr = ob[at + 2];
  ASSERT_LT(ptr, len) << "the kernel sent a full option";
  EXPECT_EQ(unsigned{bb[at + 2]}, ptr + 4);
  EXPECT_EQ(vb.dotted(at + ptr - 1), tessary_address);
  // What the kernel had recorded stays; the data is unchanged.
  auto from = static_cast<std::ptrdiff_t>(at + 3), to = static_cast<std::ptrdiff_t>(at + ptr - 1);
  EXPECT_TRUE(std::equal(ob.begin() + from, ob.begin() + to, bb.begin() + from));
  EXPECT_EQ(vo.payload(), vb.payload());
}

// UDP from the kernel: to a port of tessary's that nobody bound an
// unreachable (port) comes back and the socket fails with ECONNREFUSED;
// a full record-route option gets a parameter problem pointing at it; to a
// host behind the line the datagram is forwarded with its time to live
// lowered, or with a time to live of 1 answered with time exceeded; a loose
// source route through tessary is followed and carries tessary's address.
TEST_F(IpPeerTest, kernel_udp_gets_icmp_errors_or_is_forwarded) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  ASSERT_NO_FATAL_FAILURE(route_elsewhere_to_line());
  const std::vector<uint8_t> full_rr = {7, 7, 8, 0, 0, 0, 0, 0};  // pointer past its one slot
  const std::vector<uint8_t> lsrr = {131, 7, 4, 10, 0, 0, 2, 0};  // first hop tessary
  const std::vector<uint8_t> stamp = {68, 12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // two time slots
  struct udp_case {
    const char* what;
    const char* dest;
    int ttl;
    std::vector<uint8_t> options;
    const char* forwarded_to;  // where the datagram leaves tessary for, or nullptr
    unsigned type, code;       // the ICMP error expected (type 0: none)
    int err;
    unsigned info;  // the parameter problem's pointer
  };
  const udp_case cases[] = {
      {"to tessary", tessary_address, 64, {}, nullptr, 3, 3, ECONNREFUSED, 0},
      {"through tessary", elsewhere, 5, {}, elsewhere, 0, 0, 0, 0},
      {"through tessary, last hop", elsewhere, 1, {}, nullptr, 11, 0, EHOSTUNREACH, 0},
      {"full record route", tessary_address, 64, full_rr, nullptr, 12, 0, EPROTO, 20},
      {"loose source route", kernel_address, 9, lsrr, kernel_address, 0, 0, 0, 0},
      {"timestamp option", elsewhere, 9, stamp, elsewhere, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ip_status before = status();
    LineCapture cap(*net);
    ASSERT_TRUE(cap.ok());
    int fd = udp_socket(*net, c.ttl);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (!c.options.empty()) {
      ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_OPTIONS, c.options.data(), static_cast<socklen_t>(c.options.size())), 0)
          << std::strerror(errno);
    }
    sockaddr_in to = address_of(c.dest, 4000);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    const char msg[] = "datagram from the kernel";
    ASSERT_EQ(send(fd, msg, sizeof msg, 0), static_cast<ssize_t>(sizeof msg));

    queued_error e = wait_error(fd, c.type ? 3s : 500ms);
    const line_packet* fwd = cap.wait_for(
        [&](const line_packet& p) {
          ip_view v(p.bytes);
          return !p.from_kernel && v.valid() && v.protocol() == 17 && v.source() == kernel_address;
        },
        c.forwarded_to ? 3s : 300ms);
    if (c.type) {
      ASSERT_TRUE(e.got) << "no ICMP error reached the socket";
      EXPECT_EQ(e.type, c.type);
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.offender, tessary_address);
      EXPECT_EQ(e.err, c.err);
      EXPECT_EQ(e.pending, c.err) << "the socket's own error";
      EXPECT_EQ(e.info, c.info);
    } else {
      EXPECT_FALSE(e.got) << "unexpected ICMP type " << e.type << " code " << e.code;
    }
    if (c.forwarded_to) {
      ASSERT_TRUE(fwd) << "tessary did not forward the datagram";
      ip_view v(fwd->bytes);
      EXPECT_EQ(v.dest(), c.forwarded_to);
      EXPECT_EQ(v.ttl(), unsigned(c.ttl - 1));
      std::vector<uint8_t> p = v.payload();
      ASSERT_EQ(p.size(), 8 + sizeof msg);
      EXPECT_EQ(0, std::memcmp(p.data() + 8, msg, sizeof msg));
      if (c.options == lsrr) {
        // The route is used up: tessary's address in the slot, the pointer past it.
        ASSERT_EQ(v.header_length(), 28u);
        EXPECT_EQ(fwd->bytes[20], 131);
        EXPECT_EQ(fwd->bytes[22], 8);
        EXPECT_EQ(v.dotted(23), tessary_address);
      } else if (!c.options.empty()) {
        // Other options go on exactly as the kernel sent them.
        const line_packet* out = cap.wait_for(
            [](const line_packet& p) { return p.from_kernel && ip_view(p.bytes).protocol() == 17; }, 0ms);
        ASSERT_TRUE(out);
        ip_view o(out->bytes);
        ASSERT_GT(o.header_length(), 20u);
        ASSERT_EQ(o.header_length(), v.header_length());
        EXPECT_TRUE(std::equal(out->bytes.begin() + 20, out->bytes.begin() + o.header_length(), fwd->bytes.begin() + 20));
      }
    } else {
      EXPECT_FALSE(fwd) << "the datagram went on to " << ip_view(fwd->bytes).dest();
    }
    close(fd);

    ip_status after = status();
    EXPECT_EQ(after.badproto, before.badproto) << "UDP is a protocol of tessary's";
    EXPECT_EQ(after.udp_no_port - before.udp_no_port, c.type == 3 ? 1u : 0u);
    if (c.type) {
      EXPECT_EQ(sent(after, c.type) - sent(before, c.type), 1u);
    }
  }
}

// At 115200 baud the kernel sends 250 datagrams a second to closed ports
// for two seconds while it pings: the unreachables stay within the rate
// limit, every datagram is counted, the ones held are counted as limited,
// and every ping is answered. The round trips are printed for the record.
TEST_F(IpPeerTest, closed_port_flood_is_answered_within_the_rate_limit_and_ping_answers) {
  ASSERT_NO_FATAL_FAILURE(start_paced(115200));
  ns_result quiet = net->run_in_ns({"ping", "-n", "-c", "5", "-i", "0.2", "-W", "3", tessary_address});
  ASSERT_EQ(ping_counts(quiet.out), std::make_pair(5, 5)) << quiet.out;
  ip_status before = status();
  // Not connected and without IP_RECVERR: the unreachables coming back
  // are no errors of its sends.
  int fd = net->socket_in_ns(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  constexpr int flood_count = 500;
  int flood_sent = 0;
  std::thread flood([&] {
    const char msg[] = "closed";
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < flood_count; i++) {
      sockaddr_in to = address_of(tessary_address, static_cast<uint16_t>(5000 + i % 100));
      if (sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(sizeof msg))
        flood_sent++;
      next += std::chrono::milliseconds(4);
      std::this_thread::sleep_until(next);
    }
  });
  ns_result loaded = net->run_in_ns({"ping", "-n", "-c", "8", "-i", "0.2", "-W", "3", tessary_address});
  flood.join();
  close(fd);
  EXPECT_EQ(ping_counts(loaded.out), std::make_pair(8, 8)) << loaded.out;
  std::printf("quiet ping: %s\nping under the flood: %s\n",
              quiet.out.substr(quiet.out.rfind("rtt")).c_str(),
              loaded.out.rfind("rtt") == std::string::npos ? "none" : loaded.out.substr(loaded.out.rfind("rtt")).c_str());
  ASSERT_EQ(flood_sent, flood_count);
  // The last datagrams may still be on the line: wait for them all.
  ip_status after = status();
  for (int i = 0; i < 50 && after.udp_no_port - before.udp_no_port < unsigned{flood_count}; i++) {
    std::this_thread::sleep_for(100ms);
    after = status();
  }
  EXPECT_EQ(after.udp_no_port - before.udp_no_port, unsigned{flood_count});
  const unsigned unreachables = sent(after, 3) - sent(before, 3);
  // A burst of 10 and 40 a second, over the flood's two seconds and the
  // time its tail took: well under one for each datagram.
  EXPECT_GE(unreachables, 10u);
  EXPECT_LE(unreachables, 10u + 40u * 4);
  EXPECT_EQ(after.limited - before.limited, unsigned{flood_count} - unreachables);
}

// With the kernel's side of the line opened up to 1500 bytes, a datagram
// too big for tessary's 1006 is cut into fragments on the way through, or
// with don't-fragment set refused with an unreachable (fragmentation).
TEST_F(IpPeerTest, forwarded_datagram_fragments_to_the_line_mtu) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  ASSERT_NO_FATAL_FAILURE(route_elsewhere_to_line());
  ns_result r = net->run_in_ns({"ip", "link", "set", net->tun_name(), "mtu", "1500"});
  ASSERT_EQ(r.status, 0) << r.out;
  for (bool df : {false, true}) {
    SCOPED_TRACE(df ? "don't fragment" : "may fragment");
    LineCapture cap(*net);
    ASSERT_TRUE(cap.ok());
    int fd = udp_socket(*net, 20);
    ASSERT_GE(fd, 0);
    int pmtu = df ? IP_PMTUDISC_PROBE : IP_PMTUDISC_DONT;  // PROBE: DF set, no path MTU kept
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu), 0);
    sockaddr_in to = address_of(elsewhere, 4000);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::vector<uint8_t> data(1200);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    queued_error e = wait_error(fd, df ? 3s : 500ms);
    cap.collect(300ms);
    std::vector<const line_packet*> pieces;
    for (const auto& p : cap.packets()) {
      ip_view v(p.bytes);
      if (!p.from_kernel && v.valid() && v.dest() == elsewhere && v.protocol() == 17) pieces.push_back(&p);
    }
    close(fd);
    if (df) {
      ASSERT_TRUE(e.got);
      EXPECT_EQ(e.type, 3u);
      EXPECT_EQ(e.code, 4u);
      EXPECT_EQ(e.err, EMSGSIZE);
      EXPECT_TRUE(pieces.empty());
      continue;
    }
    EXPECT_FALSE(e.got);
    // 1208 UDP bytes: 984 with more-fragments set, then 224.
    ASSERT_EQ(pieces.size(), 2u);
    ip_view a(pieces[0]->bytes), b(pieces[1]->bytes);
    EXPECT_EQ(a.total_length(), 1004u);
    EXPECT_TRUE(a.more_fragments());
    EXPECT_EQ(a.fragment_offset(), 0u);
    EXPECT_EQ(b.total_length(), 244u);
    EXPECT_FALSE(b.more_fragments());
    EXPECT_EQ(b.fragment_offset(), 984u);
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.ttl(), 19u);
    std::vector<uint8_t> joined = a.payload(), rest = b.payload();
    joined.insert(joined.end(), rest.begin(), rest.end());
    ASSERT_EQ(joined.size(), 8 + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), joined.begin() + 8));
  }
}

// Waits for the whole reply line of a one-shot ping from host: the screen
// may get the line in pieces, and a piece that comes after the next command
// is typed would land in that command's output.
bool wait_one_shot_reply(PeerTessary& tsy, const std::string& host, std::chrono::milliseconds timeout) {
  return tsy.console().wait_for(host + ": echo reply id 0 seq ", timeout) && tsy.console().wait_for(" ms\r\n", 2s);
}

// tessary's own one-shot ping prints the reply line; the round trip is in
// whole clock ticks of 55 ms; the request carries the default time to live.
TEST_F(IpPeerTest, tessary_ping_prints_the_echo_reply) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  // Not within the first clock tick, so that the request is not the all-zero
  // one, whose reply carries the checksum 0000h (the other form of zero);
  // that reply is taken too, and has a test of its own.
  tsy->console().drain(150ms);
  for (const char* host : {"10.0.0.1", "kernel", "[10.0.0.1]"}) {
    SCOPED_TRACE(host);
    LineCapture cap(*net);
    EXPECT_EQ(tsy->command(std::string("ping ") + host), "");
    const line_packet* req = cap.wait_for([](const line_packet& p) { return !p.from_kernel; }, 3s);
    ASSERT_TRUE(req) << "no echo request reached the kernel";
    // Sent with the default time to live that ip ttl shows, none of it
    // used up on the way out; an 8-byte message with no data.
    ip_view v(req->bytes);
    EXPECT_EQ(v.ttl(), 255u);
    EXPECT_EQ(v.total_length(), 28u);
    ASSERT_TRUE(tsy->console().wait_for("10.0.0.1: echo reply id 0 seq ", 5s)) << tsy->console().screen();
    ASSERT_TRUE(tsy->console().wait_for(" ms\r\n", 2s));
    std::string s = tsy->console().screen();
    std::smatch m;
    // The reply is followed by the prompt, drawn again.
    static const std::regex line("10\\.0\\.0\\.1: echo reply id 0 seq (\\d+), (\\d+) ms\r\n(tessary> )?$");
    ASSERT_TRUE(std::regex_search(s, m, line)) << s;
    EXPECT_EQ(std::stoul(m[2]) % 55, 0u);
    EXPECT_LT(std::stoul(m[2]), 2000u);
  }
  ip_status s = status();
  EXPECT_EQ(sent(s, 8), 3u);
  EXPECT_EQ(rcvd(s, 0), 3u);
  EXPECT_EQ(tsy->command("ping 10.0.0.77"), "Host 10.0.0.77 unknown\r\n");

  // A time to live out of range is refused and changes nothing; one that
  // is set is the one the request leaves with.
  EXPECT_EQ(tsy->command("ip ttl 300"), "Bad value: 300 (1 to 255)\r\n");
  EXPECT_EQ(tsy->command("ip ttl"), "255\r\n");
  EXPECT_EQ(tsy->command("ip ttl 64"), "");
  EXPECT_EQ(tsy->command("ip ttl"), "64\r\n");
  LineCapture cap(*net);
  tsy->command("ping 10.0.0.1");
  const line_packet* req = cap.wait_for([](const line_packet& p) { return !p.from_kernel; }, 3s);
  ASSERT_TRUE(req);
  EXPECT_EQ(ip_view(req->bytes).ttl(), 64u);
  EXPECT_TRUE(wait_one_shot_reply(*tsy, "10.0.0.1", 5s));
}

// A one-shot ping whose network the kernel cannot reach is answered with
// the kernel's ICMP unreachable, and says so at once, as a Telnet call
// does: a route of type unreachable (Host) and no route at all (Network).
// The wait ends with it: no "No reply" follows.
TEST_F(IpPeerTest, one_shot_ping_to_an_unreachable_network_says_so) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  // The kernel answers for what it would forward.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/all/forwarding"},
        std::vector<std::string>{"ip", "route", "add", "unreachable", "10.9.9.0/24"}}) {
    ns_result r = net->run_in_ns(step);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  const std::pair<const char*, const char*> cases[] = {
      {"[10.9.9.9]", "10.9.9.9: Host unreachable (from 10.0.0.1)\r\n"},
      {"[10.7.7.7]", "10.7.7.7: Network unreachable (from 10.0.0.1)\r\n"},
  };
  for (const auto& [host, shown] : cases) {
    SCOPED_TRACE(host);
    LineCapture cap(*net);
    tsy->command(std::string("ping ") + host);
    EXPECT_TRUE(tsy->console().wait_for(shown, 10s)) << tsy->console().screen();
    const line_packet* icmp = cap.wait_for(
        [](const line_packet& p) { return p.from_kernel && ip_view(p.bytes).protocol() == 1; }, 3s);
    ASSERT_TRUE(icmp) << "the kernel sent no ICMP message";
    std::vector<uint8_t> message = ip_view(icmp->bytes).payload();
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message[0], 3) << "destination unreachable";
  }
  // Past the ten seconds of the last wait.
  tsy->console().drain(11s);
  EXPECT_EQ(tsy->console().screen().find("No reply from"), std::string::npos) << tsy->console().screen();
  EXPECT_EQ(tsy->command("hostname"), "\r\n");
}

// One line of the ping table, cut at its fixed columns.
struct ping_row {
  std::string host;
  unsigned long sent = 0, rcvd = 0, percent = 0, avg = 0, interval = 0;
};

std::vector<ping_row> ping_table(const std::string& shown) {
  static const std::string heading = "Host                Sent    Rcvd   %   Avg RTT  Interval\r\n";
  std::vector<ping_row> rows;
  if (shown.rfind(heading, 0) != 0) {
    ADD_FAILURE() << "no heading in: " << shown;
    return rows;
  }
  static const std::regex row("([0-9.]+) *( {0,7}\\d+)( {0,7}\\d+)( {0,3}\\d+)( {0,9}\\d+)( {0,9}\\d+)\r\n");
  for (std::size_t at = heading.size(); at < shown.size();) {
    std::size_t eol = shown.find("\r\n", at);
    std::string l = shown.substr(at, eol == std::string::npos ? std::string::npos : eol + 2 - at);
    at = eol == std::string::npos ? shown.size() : eol + 2;
    std::smatch m;
    // Columns: 16 + 8 + 8 + 4 + 10 + 10 characters.
    if (!std::regex_match(l, m, row) || l.size() != 58 || l.substr(0, 16).find_last_not_of(' ') + 1 != static_cast<std::size_t>(m[1].length())) {
      ADD_FAILURE() << "bad ping row '" << l << "'";
      continue;
    }
    rows.push_back({m[1], std::stoul(l.substr(16, 8)), std::stoul(l.substr(24, 8)), std::stoul(l.substr(32, 4)),
                    std::stoul(l.substr(36, 10)), std::stoul(l.substr(46, 10))});
  }
  return rows;
}

// "ping host 1" pings every second and counts quietly; the table shows
// Sent and Rcvd growing and the average round trip; "ping clear" empties it.
TEST_F(IpPeerTest, tessary_interval_ping_counts_replies) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  EXPECT_EQ(tsy->command("ping"), "Host                Sent    Rcvd   %   Avg RTT  Interval\r\n");
  EXPECT_EQ(tsy->command("ping 10.0.0.1 1"), "");
  unsigned long last_sent = 0, last_rcvd = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    tsy->console().drain(2200ms);
    std::vector<ping_row> rows = ping_table(tsy->command("ping"));
    ASSERT_EQ(rows.size(), 1u);
    const ping_row& r = rows[0];
    EXPECT_EQ(r.host, "10.0.0.1");
    EXPECT_GT(r.sent, last_sent + 1);
    EXPECT_GT(r.rcvd, last_rcvd);
    EXPECT_LE(r.rcvd, r.sent);
    EXPECT_GE(r.rcvd + 1, r.sent);  // at most the newest request still out
    EXPECT_EQ(r.percent, r.rcvd * 100 / r.sent);
    EXPECT_LT(r.avg, 1000u);
    EXPECT_EQ(r.interval, 1u);  // 18 ticks
    last_sent = r.sent;
    last_rcvd = r.rcvd;
  }
  // Counted replies print nothing; a one-shot ping to the same host does.
  EXPECT_EQ(tsy->console().screen().find("echo reply id 1"), std::string::npos);
  tsy->command("ping 10.0.0.1");
  EXPECT_TRUE(wait_one_shot_reply(*tsy, "10.0.0.1", 5s));
  EXPECT_EQ(tsy->command("ping clear"), "");
  EXPECT_EQ(tsy->command("ping"), "Host                Sent    Rcvd   %   Avg RTT  Interval\r\n");
}

// The status counts what the line brought and the ICMP table by type.
TEST_F(IpPeerTest, ip_status_counts_datagrams_and_icmp_types) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  ip_status before = status();
  ns_result r = net->run_in_ns({"ping", "-n", "-c", "3", "-i", "0.2", "-W", "3", tessary_address});
  ASSERT_EQ(ping_counts(r.out), std::make_pair(3, 3)) << r.out;
  ip_status after = status();
  // Each request in and each reply out pass through the input path.
  EXPECT_EQ(after.total - before.total, 6u);
  EXPECT_EQ(rcvd(after, 8) - rcvd(before, 8), 3u);
  EXPECT_EQ(sent(after, 0) - sent(before, 0), 3u);
  EXPECT_EQ(after.runt + after.len_err + after.vers_err + after.chksum_err + after.badproto, 0u);
  EXPECT_EQ(after.icmp_chksum + after.no_space + after.icmp_not_sent + after.bdcsts, 0u);
  std::string shown = tsy->command("ip status");
  EXPECT_NE(shown.find("\r\n8     " + std::to_string(rcvd(after, 8)) + std::string(6 - std::to_string(rcvd(after, 8)).size(), ' ') +
                           "0       Echo Request\r\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(tsy->command("ip address"), "10.0.0.2\r\n");
}

// Builds a raw IPv4 datagram (the kernel fills in the header checksum).
std::vector<uint8_t> raw_datagram(uint16_t id, uint16_t flags_offset, uint8_t protocol,
                                  const std::vector<uint8_t>& data) {
  std::size_t total = 20 + data.size();
  std::vector<uint8_t> d(total);
  d[0] = 0x45;
  d[2] = static_cast<uint8_t>(total >> 8);
  d[3] = static_cast<uint8_t>(total);
  d[4] = static_cast<uint8_t>(id >> 8);
  d[5] = static_cast<uint8_t>(id);
  d[6] = static_cast<uint8_t>(flags_offset >> 8);
  d[7] = static_cast<uint8_t>(flags_offset);
  d[8] = 64;
  d[9] = protocol;
  const uint8_t src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
  std::memcpy(&d[12], src, 4);
  std::memcpy(&d[16], dst, 4);
  std::copy(data.begin(), data.end(), d.begin() + 20);
  return d;
}

uint16_t internet_checksum(const std::vector<uint8_t>& b) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) sum += (unsigned{b[i]} << 8) | (i + 1 < b.size() ? b[i + 1] : 0u);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An echo request sent by the kernel in two fragments, the last one first:
// while it waits, "ip status" lists it with its run and the known length;
// the first fragment completes it and the reply comes back.
TEST_F(IpPeerTest, ip_status_lists_reassembly_and_completion_answers) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  int fd = net->socket_in_ns(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Echo request, id 0x4242 seq 7, 16 data bytes: 24 ICMP bytes in all.
  std::vector<uint8_t> icmp = {8, 0, 0, 0, 0x42, 0x42, 0, 7};
  for (int i = 0; i < 16; ++i) icmp.push_back(static_cast<uint8_t>('a' + i));
  uint16_t ck = internet_checksum(icmp);
  icmp[2] = static_cast<uint8_t>(ck >> 8);
  icmp[3] = static_cast<uint8_t>(ck);
  const uint16_t id = 0x5A5A;
  std::vector<uint8_t> first(icmp.begin(), icmp.begin() + 16), last(icmp.begin() + 16, icmp.end());
  sockaddr_in to = address_of(tessary_address, 0);
  auto send_raw = [&](const std::vector<uint8_t>& d) {
    return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  LineCapture cap(*net);
  ASSERT_TRUE(cap.ok());
  ASSERT_EQ(send_raw(raw_datagram(id, 2, 1, last)), 28);  // offset 16, last fragment
  ASSERT_TRUE(cap.wait_for([](const line_packet& p) { return p.from_kernel; }, 2s));

  // The fragment is on the line; tessary lists it once it has read it.
  std::string shown;
  std::smatch m;
  static const std::regex listing(
      "\r\nReassembly fragments:\r\nsrc 10\\.0\\.0\\.1 dest 10\\.0\\.0\\.2 id 23130 pctl 1 time (\\d+) len 24\r\n"
      " offset 16 last 24\r\nICMP: ");
  for (int i = 0; i < 50; ++i) {
    shown = tsy->command("ip status");
    if (std::regex_search(shown, m, listing)) break;
    tsy->console().drain(100ms);
  }
  ASSERT_TRUE(std::regex_search(shown, m, listing)) << shown;
  unsigned long left = std::stoul(m[1]);
  EXPECT_LE(left, 540u);  // 30 s from the latest fragment
  EXPECT_GE(left, 400u);

  ASSERT_EQ(send_raw(raw_datagram(id, 0x2000, 1, first)), 36);  // offset 0, more to come
  const line_packet* reply = cap.wait_for(
      [](const line_packet& p) {
        ip_view v(p.bytes);
        return !p.from_kernel && v.valid() && v.protocol() == 1 && v.payload().size() >= 8 && v.payload()[0] == 0;
      },
      3s);
  close(fd);
  ASSERT_TRUE(reply) << "no echo reply to the reassembled request";
  std::vector<uint8_t> answer = ip_view(reply->bytes).payload();
  ASSERT_EQ(answer.size(), icmp.size());
  EXPECT_EQ(internet_checksum(answer), 0);
  EXPECT_TRUE(std::equal(icmp.begin() + 4, icmp.end(), answer.begin() + 4)) << "id, sequence and data kept";
  EXPECT_EQ(tsy->command("ip status").find("Reassembly"), std::string::npos);
}

// A second tessary on the same line after the first has gone: the bridge
// keeps the line open, so the new one gets the link at once.
TEST_F(IpPeerTest, line_survives_tessary_restart) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  EXPECT_EQ(tsy->exit(), 0);
  tsy.reset();
  tsy = std::make_unique<PeerTessary>(*net);
  ASSERT_TRUE(tsy->ok()) << tsy->error();
  ns_result r = net->run_in_ns({"ping", "-n", "-c", "2", "-i", "0.2", "-W", "3", tessary_address});
  EXPECT_EQ(ping_counts(r.out), std::make_pair(2, 2)) << r.out;
}

// At 4800 baud (the line paced by the bridge, the terminal opened at that
// speed) pings still all come back, each taking at least the line time.
TEST_F(IpPeerTest, paced_line_carries_pings) {
  ASSERT_NO_FATAL_FAILURE(start_paced(4800));
  ns_result r = net->run_in_ns({"ping", "-n", "-c", "3", "-i", "0.3", "-s", "100", "-W", "5", tessary_address});
  EXPECT_EQ(ping_counts(r.out), std::make_pair(3, 3)) << r.out;
  // 128-byte datagrams, 130 line bytes of 10 bits each way.
  EXPECT_GE(ping_min_rtt(r.out), 2 * 130 * 10 * 1000.0 / 4800 * 0.9) << r.out;

  // tessary's own requests take 30 line bytes each way, 125 ms in all, so
  // every round trip spans at least two 55 ms ticks; the tick the reply
  // waits for may not have been counted yet, so at least one shows.
  tsy->command("ping 10.0.0.1");
  ASSERT_TRUE(tsy->console().wait_for("10.0.0.1: echo reply id 0 seq ", 5s));
  ASSERT_TRUE(tsy->console().wait_for(" ms\r\n", 2s));
  std::smatch m;
  std::string screen = tsy->console().screen();
  ASSERT_TRUE(std::regex_search(screen, m, std::regex(", (\\d+) ms\r\n(tessary> )?$"))) << screen;
  EXPECT_GE(std::stoul(m[1]), 55u);
  EXPECT_LE(std::stoul(m[1]), 1100u);
  EXPECT_EQ(tsy->command("ping 10.0.0.1 1"), "");
  tsy->console().drain(2500ms);
  std::vector<ping_row> rows = ping_table(tsy->command("ping"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GE(rows[0].rcvd, 2u);
  EXPECT_GE(rows[0].avg, 55u);
  EXPECT_LE(rows[0].avg, 1100u);
}

// Bytes lost and damaged on the line cost datagrams, never the program: the
// kernel still gets answers and tessary still takes commands.
TEST_F(IpPeerTest, damaged_line_loses_pings_but_not_tessary) {
  bridge_options b;
  b.drop_seed = 7;
  b.drop_rate = 0.001;
  b.corrupt_seed = 11;
  b.corrupt_rate = 0.001;
  tessary_options t;
  t.link_timeout = 15s;
  ASSERT_NO_FATAL_FAILURE(start_peer(b, t));
  ns_result r = net->run_in_ns({"ping", "-n", "-c", "40", "-i", "0.05", "-W", "1", "-s", "100", "-p", "c0db", tessary_address});
  auto [tx, rx] = ping_counts(r.out);
  EXPECT_EQ(tx, 40) << r.out;
  EXPECT_GT(rx, 0) << r.out;
  EXPECT_LT(rx, tx) << "the damage cost nothing";
  // A reply may be lost; one that comes is waited for whole, so that it
  // does not land in the status below.
  for (int i = 0; i < 3; ++i) {
    tsy->command("ping 10.0.0.1");
    wait_one_shot_reply(*tsy, "10.0.0.1", 3s);
  }
  // The damaged datagrams were refused by the checks, each counted.
  ip_status s = status();
  EXPECT_GE(s.total, static_cast<unsigned long>(rx));
  EXPECT_GT(s.runt + s.len_err + s.vers_err + s.chksum_err + s.icmp_chksum, 0u);
  std::string log = net->stop_bridge();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("bytes dropped (\\d+) corrupted (\\d+)"))) << log;
  EXPECT_GT(std::stoul(m[1]) + std::stoul(m[2]), 0u) << log;
  EXPECT_EQ(tsy->exit(), 0);
}

}  // namespace
}  // namespace tessary::test
