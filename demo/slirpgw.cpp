// slirpgw: the demo peer of tessary. It speaks SLIP on its standard input
// and output (a terminal, a pair of pipes or a socket) and hands every
// datagram to libslirp, the user-mode network stack that emulators use, so
// that the SLIP host gets NAT to the services of the machine slirpgw runs on.
// Run it from tessary with TESSARY_COM1='exec:slirpgw ...'.
//
// Network plan (slirp's usual one):
//
//   10.0.2.0/24   the slirp network
//   10.0.2.2      the gateway: the machine itself; its 127.0.0.1 is reached
//                 here, so a server on the machine's loopback port P is
//                 10.0.2.2:P for the SLIP host
//   10.0.2.3      slirp's DNS forwarder (tessary's name server: "dns server 10.0.2.3")
//   10.0.2.15     the SLIP host (tessary: "ip address 10.0.2.15")
//
// --hostfwd tcp:HOSTPORT:GUESTPORT forwards 127.0.0.1:HOSTPORT of the
// machine (loopback only) to 10.0.2.15:GUESTPORT, e.g. tcp:2323:23 makes
// tessary's Telnet server reachable as `telnet 127.0.0.1 2323`.
//
// Framing. SLIP carries bare IPv4 datagrams; libslirp takes and gives
// Ethernet frames. Every datagram from the line is wrapped in an Ethernet
// header from a fixed, locally administered guest MAC to the gateway's MAC
// and fed to slirp_input; every IPv4 frame slirp sends loses its header and
// goes to the line SLIP-framed. Frames of any other type are not for the
// line. ARP is answered here, on the guest's behalf, and never reaches the
// line (SLIP has no link addresses):
//   - at start slirpgw feeds slirp an ARP request from the guest
//     (10.0.2.15, guest MAC) for 10.0.2.2. slirp enters the guest in its ARP
//     table from it, so its first datagrams to the guest go out at once, and
//     its reply tells the gateway's MAC, the destination of later frames;
//   - when slirp asks for an address of the slirp network that is not one of
//     its own (after its table entry went stale, or for a SLIP host that uses
//     another address of the network), slirpgw answers with the guest MAC:
//     everything on the network beyond slirp is the far end of the line.
//     The answer is fed back after the callback that carried the request
//     has returned, never from inside it.
//
// FTP data connections. An FTP client on the SLIP host names its own
// address in PORT ("PORT 10,0,2,15,P1,P2"), which a server on this machine
// cannot reach, and libslirp does not translate it. So a TCP segment from
// the line to 10.0.2.2 whose data begins with exactly that text gets the
// address rewritten in place to "127,0,0,1" (the same nine characters: no
// sequence number moves; the checksum is made anew), and 127.0.0.1:P of
// this machine is forwarded to 10.0.2.15:P for the server to call back.
// When P is taken here, another free port whose two numbers are written
// with as many digits is forwarded to 10.0.2.15:P instead and named in the
// PORT, so the text still keeps its length. The rewrite is made only when a
// forward could be set up, so a server is never pointed at a port of
// somebody else's. The last few of these forwards are kept, older ones
// removed.
//
// The other way round, tessary's own FTP server answers a client on this
// machine (through a --hostfwd of its control port) with "227 Entering
// Passive Mode (10,0,2,15,P1,P2)": a segment from the line to 10.0.2.2
// whose data begins with "227 " and names that address gets it rewritten in
// place to "127,0,0,1" the same way, so that the client calls this
// machine's 127.0.0.1:P, which a --hostfwd of the passive range carries to
// the server (scripts/run forwards the demo's range).
//
// One thread, one poll: the line, slirp's sockets and slirp's timers are
// waited for in ppoll with slirp's timeout, so an idle gateway sleeps. It ends
// cleanly (terminal modes restored, status 0) when its input ends or hangs
// up, or on SIGTERM, SIGHUP or SIGINT.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <slirp/libslirp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "demo/eth_wire.h"
#include "demo/slip_codec.h"

#ifndef SLIRPGW_VERSION
#define SLIRPGW_VERSION "0"
#endif

namespace tessary::gw {
namespace {

constexpr std::uint32_t net_address = 0x0A000200;    // 10.0.2.0
constexpr std::uint32_t net_mask = 0xFFFFFF00;       // /24
constexpr std::uint32_t host_address = 0x0A000202;   // 10.0.2.2
constexpr std::uint32_t dns_address = 0x0A000203;    // 10.0.2.3
constexpr std::uint32_t guest_address = 0x0A00020F;  // 10.0.2.15
constexpr std::uint32_t loopback = 0x7F000001;       // 127.0.0.1

// Locally administered (02h), the rest spells the guest's address.
constexpr std::array<std::uint8_t, mac_len> guest_mac = {0x02, 0x00, 0x0A, 0x00, 0x02, 0x0F};
constexpr std::array<std::uint8_t, mac_len> broadcast_mac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr std::size_t default_mtu = 1006;
constexpr std::size_t min_mtu = 68;      // the smallest MTU IPv4 allows
constexpr std::size_t max_mtu = 65521;   // the largest slirp takes
constexpr std::size_t read_chunk = 16384;
constexpr int reads_per_pass = 16;       // the line cannot starve slirp's sockets
constexpr int feed_rounds = 16;          // bounds ARP answers chained inside one pass
constexpr std::size_t ftp_forwards_kept = 4;
constexpr int ftp_forward_tries = 64;    // free ports tried when the one named is taken

struct hostfwd_spec {
  bool udp = false;
  int host_port = 0;
  int guest_port = 0;
  std::string text;
};

struct options {
  std::size_t mtu = default_mtu;
  std::vector<hostfwd_spec> forwards;
  const char* log_path = nullptr;
};

// One of slirp's timers. `armed` with `expire_ms` on the monotonic clock in
// milliseconds; `by_id` timers are fired through slirp_handle_timer.
struct gw_timer {
  SlirpTimerCb cb = nullptr;
  void* cb_opaque = nullptr;
  SlirpTimerId id = SLIRP_TIMER_RA;
  bool by_id = false;
  bool armed = false;
  std::int64_t expire_ms = 0;
};

struct gw_counters {
  unsigned long line_frames = 0;   // datagrams from the line given to slirp
  unsigned long net_frames = 0;    // datagrams from slirp sent to the line
  unsigned long not_ipv4 = 0;      // line frames that were not IPv4, dropped
  unsigned long too_big = 0;       // slirp datagrams above the MTU, dropped
  unsigned long out_full = 0;      // datagrams dropped while the line was backed up
  unsigned long arp_answered = 0;  // slirp's ARP requests answered for the guest
  unsigned long ftp_ports = 0;     // FTP PORT commands rewritten for this machine
  unsigned long ftp_pasv = 0;      // FTP server's 227 replies rewritten for this machine
};

// 127.0.0.1:host_port of this machine carries an FTP data connection to
// the guest's guest_port.
struct ftp_forward_entry {
  int host_port = 0;
  int guest_port = 0;
};

// Everything the loop and the callbacks share; one per process.
struct gateway {
  Slirp* slirp = nullptr;
  std::size_t mtu = default_mtu;
  FILE* log = nullptr;
  int in_fd = 0;
  int out_fd = 1;
  // Bytes waiting for the line: out[out_head..] are not written yet.
  std::vector<std::uint8_t> out;
  std::size_t out_head = 0;
  std::size_t out_limit = 0;
  // A line frame is decoded behind room for the Ethernet header.
  std::vector<std::uint8_t> rx_frame;
  slip_decoder rx;
  std::array<std::uint8_t, mac_len> host_mac = broadcast_mac;
  // Frames for slirp made inside a callback, fed once it has returned.
  std::vector<std::vector<std::uint8_t>> to_slirp;
  std::vector<std::unique_ptr<gw_timer>> timers;
  std::vector<pollfd> pfds;
  // Ports forwarded for FTP data connections, oldest first.
  std::vector<ftp_forward_entry> ftp_forwards;
  gw_counters count;
  bool line_gone = false;
  std::int64_t start_ms = 0;
};

volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig) { stop_signal = sig; }

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::int64_t now_ms() { return now_ns() / 1000000; }

void trace(gateway& gw, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void trace(gateway& gw, const char* fmt, ...) {
  if (gw.log == nullptr) return;
  std::int64_t t = now_ms() - gw.start_ms;
  std::fprintf(gw.log, "%6lld.%03lld ", static_cast<long long>(t / 1000),
               static_cast<long long>(t % 1000));
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(gw.log, fmt, ap);
  va_end(ap);
  std::fputc('\n', gw.log);
}

std::string dotted(std::uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
  return b;
}

in_addr to_in_addr(std::uint32_t a) {
  in_addr r{};
  r.s_addr = htonl(a);
  return r;
}

const char* proto_name(std::uint8_t p) {
  switch (p) {
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    default: return "ip";
  }
}

void trace_datagram(gateway& gw, const char* dir, std::span<const std::uint8_t> d) {
  if (gw.log == nullptr || d.size() < ip_min_header) return;
  trace(gw, "%s %zu %s %s -> %s", dir, d.size(), proto_name(d[ip_proto]),
        dotted(get32(&d[ip_src])).c_str(), dotted(get32(&d[ip_dst])).c_str());
}

// --- the line ------------------------------------------------------------

// Writes what the line takes now; a peer that went away ends the gateway.
void flush_line(gateway& gw) {
  while (gw.out_head < gw.out.size()) {
    ssize_t n = write(gw.out_fd, gw.out.data() + gw.out_head, gw.out.size() - gw.out_head);
    if (n > 0) {
      gw.out_head += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    trace(gw, "line output ended: %s", n < 0 ? std::strerror(errno) : "no progress");
    gw.line_gone = true;
    gw.out.clear();
    gw.out_head = 0;
    return;
  }
  if (gw.out_head == gw.out.size()) {
    gw.out.clear();
    gw.out_head = 0;
  } else if (gw.out_head > gw.out.size() / 2) {
    gw.out.erase(gw.out.begin(), gw.out.begin() + static_cast<std::ptrdiff_t>(gw.out_head));
    gw.out_head = 0;
  }
}

void send_to_line(gateway& gw, std::span<const std::uint8_t> datagram) {
  if (gw.line_gone) return;
  // A frame can grow to twice its size plus the two ENDs.
  if (gw.out.size() - gw.out_head + 2 * datagram.size() + 2 > gw.out_limit) {
    ++gw.count.out_full;
    trace(gw, "line backed up: datagram of %zu dropped", datagram.size());
    return;
  }
  trace_datagram(gw, "<", datagram);
  slip_encode(datagram, gw.out);
  ++gw.count.net_frames;
}

void put_eth_header(std::uint8_t* f, const std::array<std::uint8_t, mac_len>& dst,
                    const std::array<std::uint8_t, mac_len>& src, std::uint16_t type) {
  std::memcpy(f + eth_dst, dst.data(), mac_len);
  std::memcpy(f + eth_src, src.data(), mac_len);
  put16(f + eth_type, type);
}

// --- FTP PORT for servers on this machine ------------------------------------

// The Internet checksum of the TCP segment with its pseudo header.
std::uint16_t tcp_sum(const std::uint8_t* ip, const std::uint8_t* seg, std::size_t seg_len) {
  std::uint32_t s = 0;
  for (std::size_t i = ip_src; i < ip_src + 8; i += 2) s += get16(ip + i);
  s += ip_proto_tcp;
  s += static_cast<std::uint32_t>(seg_len);
  for (std::size_t i = 0; i + 1 < seg_len; i += 2) s += get16(seg + i);
  if (seg_len & 1) s += std::uint32_t{seg[seg_len - 1]} << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

// A decimal 0..255 at text[at..], ended by `stop`; advances past it.
bool port_byte(const std::uint8_t* text, std::size_t len, std::size_t& at, char stop, int& out) {
  int v = 0, digits = 0;
  while (at < len && text[at] >= '0' && text[at] <= '9' && digits < 3) {
    v = v * 10 + (text[at++] - '0');
    ++digits;
  }
  if (digits == 0 || v > 255 || at >= len || text[at] != stop) return false;
  ++at;
  out = v;
  return true;
}

int decimal_width(int v) { return v < 10 ? 1 : v < 100 ? 2 : 3; }

// True when the two port numbers of a and b are written with as many digits.
bool same_widths(int a, int b) {
  return decimal_width(a >> 8) == decimal_width(b >> 8) && decimal_width(a & 0xFF) == decimal_width(b & 0xFF);
}

// Forwards a port of 127.0.0.1 to the guest's port and returns it, keeping
// the last few forwards: the guest's own number when it is free here, else
// the next free one written with as many digits; 0 when none could be had.
int ftp_forward(gateway& gw, int guest_port) {
  for (const ftp_forward_entry& e : gw.ftp_forwards)
    if (e.guest_port == guest_port) return e.host_port;
  int host_port = 0;
  int candidate = guest_port;
  for (int tries = 0, step = 0; tries < ftp_forward_tries && step < 65536; ++step) {
    if (step > 0) candidate = candidate == 65535 ? 1024 : candidate + 1;
    if (!same_widths(candidate, guest_port)) continue;
    ++tries;
    if (slirp_add_hostfwd(gw.slirp, 0, to_in_addr(loopback), candidate, to_in_addr(guest_address), guest_port) == 0) {
      host_port = candidate;
      break;
    }
    if (tries == 1) trace(gw, "ftp: 127.0.0.1:%d is in use here", candidate);
  }
  if (host_port == 0) {
    trace(gw, "ftp: no free port here for the guest's %d: PORT left as it is", guest_port);
    return 0;
  }
  gw.ftp_forwards.push_back({host_port, guest_port});
  if (gw.ftp_forwards.size() > ftp_forwards_kept) {
    slirp_remove_hostfwd(gw.slirp, 0, to_in_addr(loopback), gw.ftp_forwards.front().host_port);
    gw.ftp_forwards.erase(gw.ftp_forwards.begin());
  }
  return host_port;
}

// The TCP data of a datagram d (len bytes, a checked IPv4 header) from the
// line to this machine (10.0.2.2), unfragmented; false for any other.
bool segment_to_host(std::uint8_t* d, std::size_t len, std::uint8_t*& seg, std::size_t& seg_len, std::uint8_t*& text,
                     std::size_t& text_len) {
  std::size_t ihl = std::size_t{d[ip_vhl] & 0x0Fu} * 4;
  std::size_t total = get16(d + ip_total_len);
  if (d[ip_proto] != ip_proto_tcp || get32(d + ip_dst) != host_address || ihl < ip_min_header ||
      total > len || total < ihl + tcp_min_header ||
      (get16(d + ip_frag) & (ip_more_frags | ip_offset_mask)) != 0)
    return false;
  seg = d + ihl;
  seg_len = total - ihl;
  std::size_t doff = static_cast<std::size_t>(seg[tcp_offset] >> 4) * 4;
  if (doff < tcp_min_header || doff > seg_len) return false;
  text = seg + doff;
  text_len = seg_len - doff;
  return true;
}

// See the top: the datagram d (len bytes, a checked IPv4 header) may carry
// the guest's PORT command to a server on this machine.
void ftp_port_rewrite(gateway& gw, std::uint8_t* d, std::size_t len) {
  static constexpr char command[] = "PORT 10,0,2,15,";
  static constexpr char here[] = "127,0,0,1";
  constexpr std::size_t command_len = sizeof command - 1;
  std::uint8_t *seg = nullptr, *text = nullptr;
  std::size_t seg_len = 0, text_len = 0;
  if (!segment_to_host(d, len, seg, seg_len, text, text_len)) return;
  if (text_len < command_len) return;
  for (std::size_t i = 0; i < command_len; ++i) {
    char c = static_cast<char>(text[i]);
    if (i < 4 ? (c & ~0x20) != command[i] : c != command[i]) return;
  }
  std::size_t at = command_len;
  int hi = 0, lo = 0;
  if (!port_byte(text, text_len, at, ',', hi) || !port_byte(text, text_len, at, '\r', lo)) return;
  int port = hi * 256 + lo;
  if (port == 0) return;
  int host_port = ftp_forward(gw, port);
  if (host_port == 0) return;
  std::memcpy(text + 5, here, sizeof here - 1);
  // Same widths: the two numbers and the comma between them fill what they
  // did, and the line end stays where it was.
  char numbers[8];
  std::snprintf(numbers, sizeof numbers, "%u,%u", (static_cast<unsigned>(host_port) >> 8) & 0xFFu,
                static_cast<unsigned>(host_port) & 0xFFu);
  std::memcpy(text + command_len, numbers, at - 1 - command_len);
  put16(seg + tcp_checksum, 0);
  put16(seg + tcp_checksum, tcp_sum(d, seg, seg_len));
  ++gw.count.ftp_ports;
  trace(gw, "ftp: PORT to %s:%u names 127.0.0.1:%d, forwarded to the guest's %d", dotted(host_address).c_str(),
        get16(seg + tcp_dst_port), host_port, port);
}

// See the top: the datagram may carry the guest's FTP server's answer to
// PASV for a client on this machine; its address becomes this machine's.
void ftp_pasv_rewrite(gateway& gw, std::uint8_t* d, std::size_t len) {
  static constexpr char reply[] = "227 ";
  static constexpr char guest[] = "(10,0,2,15,";
  static constexpr char here[] = "127,0,0,1";
  std::uint8_t *seg = nullptr, *text = nullptr;
  std::size_t seg_len = 0, text_len = 0;
  if (!segment_to_host(d, len, seg, seg_len, text, text_len)) return;
  if (text_len < sizeof reply - 1 || std::memcmp(text, reply, sizeof reply - 1) != 0) return;
  std::size_t end = 0;
  while (end < text_len && text[end] != '\n') ++end;
  std::uint8_t* at = std::search(text, text + end, guest, guest + sizeof guest - 1);
  if (at == text + end) return;
  std::size_t after = static_cast<std::size_t>(at - text) + sizeof guest - 1;
  int hi = 0, lo = 0;
  if (!port_byte(text, text_len, after, ',', hi) || !port_byte(text, text_len, after, ')', lo)) return;
  std::memcpy(at + 1, here, sizeof here - 1);
  put16(seg + tcp_checksum, 0);
  put16(seg + tcp_checksum, tcp_sum(d, seg, seg_len));
  ++gw.count.ftp_pasv;
  trace(gw, "ftp: 227 to %s:%u names 127.0.0.1:%d", dotted(host_address).c_str(), get16(seg + tcp_dst_port),
        hi * 256 + lo);
}

// A complete datagram from the line sits at rx_frame[eth_header_len..+len).
void line_datagram(gateway& gw, std::size_t len) {
  std::uint8_t* d = gw.rx_frame.data() + eth_header_len;
  if (len < ip_min_header || d[ip_vhl] >> 4 != 4) {
    ++gw.count.not_ipv4;
    trace(gw, "line frame of %zu bytes is not IPv4: dropped", len);
    return;
  }
  trace_datagram(gw, ">", {d, len});
  ftp_port_rewrite(gw, d, len);
  ftp_pasv_rewrite(gw, d, len);
  put_eth_header(gw.rx_frame.data(), gw.host_mac, guest_mac, ethertype_ipv4);
  ++gw.count.line_frames;
  slirp_input(gw.slirp, gw.rx_frame.data(), static_cast<int>(eth_header_len + len));
}

// Reads what the line has; end of file or a hang-up ends the gateway.
void read_line(gateway& gw) {
  std::array<std::uint8_t, read_chunk> buf;
  for (int i = 0; i < reads_per_pass; ++i) {
    ssize_t n = read(gw.in_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      trace(gw, "line input ended: %s", n < 0 ? std::strerror(errno) : "end of file");
      gw.line_gone = true;
      return;
    }
    for (ssize_t k = 0; k < n; ++k) {
      std::size_t len = slip_rx_byte(gw.rx, buf[static_cast<std::size_t>(k)]);
      if (len > 0) line_datagram(gw, len);
    }
  }
}

// --- ARP on the guest's behalf -----------------------------------------------

std::vector<std::uint8_t> make_arp(std::uint16_t op, const std::array<std::uint8_t, mac_len>& eth_to,
                                   const std::array<std::uint8_t, mac_len>& sha, std::uint32_t spa,
                                   const std::uint8_t* tha, std::uint32_t tpa) {
  std::vector<std::uint8_t> f(eth_min_frame, 0);
  put_eth_header(f.data(), eth_to, sha, ethertype_arp);
  std::uint8_t* a = f.data() + eth_header_len;
  put16(a + arp_htype, arp_hw_ethernet);
  put16(a + arp_ptype, ethertype_ipv4);
  a[arp_hlen] = mac_len;
  a[arp_plen] = 4;
  put16(a + arp_op, op);
  std::memcpy(a + arp_sha, sha.data(), mac_len);
  put32(a + arp_spa, spa);
  if (tha != nullptr) std::memcpy(a + arp_tha, tha, mac_len);
  put32(a + arp_tpa, tpa);
  return f;
}

// Addresses of the slirp network that stand for the far end of the line.
bool guest_side(std::uint32_t a) {
  return (a & net_mask) == net_address && a != net_address && a != (net_address | ~net_mask) &&
         a != host_address && a != dns_address;
}

void slirp_arp(gateway& gw, std::span<const std::uint8_t> f) {
  if (f.size() < eth_header_len + arp_len) return;
  const std::uint8_t* a = f.data() + eth_header_len;
  if (get16(a + arp_htype) != arp_hw_ethernet || get16(a + arp_ptype) != ethertype_ipv4 ||
      a[arp_hlen] != mac_len || a[arp_plen] != 4)
    return;
  std::uint32_t spa = get32(a + arp_spa);
  std::uint32_t tpa = get32(a + arp_tpa);
  std::uint16_t op = get16(a + arp_op);
  if (spa == host_address) std::memcpy(gw.host_mac.data(), a + arp_sha, mac_len);
  if (op == arp_op_request && guest_side(tpa)) {
    std::array<std::uint8_t, mac_len> asker;
    std::memcpy(asker.data(), a + arp_sha, mac_len);
    gw.to_slirp.push_back(make_arp(arp_op_reply, asker, guest_mac, tpa, a + arp_sha, spa));
    ++gw.count.arp_answered;
    trace(gw, "arp: %s asks for %s, answered with the guest", dotted(spa).c_str(),
          dotted(tpa).c_str());
  } else if (op == arp_op_reply) {
    trace(gw, "arp: %s is at %02x:%02x:%02x:%02x:%02x:%02x", dotted(spa).c_str(), a[arp_sha],
          a[arp_sha + 1], a[arp_sha + 2], a[arp_sha + 3], a[arp_sha + 4], a[arp_sha + 5]);
  }
}

// Feeds slirp the frames made inside its callbacks.
void feed_slirp(gateway& gw) {
  for (int round = 0; round < feed_rounds && !gw.to_slirp.empty(); ++round) {
    std::vector<std::vector<std::uint8_t>> batch;
    batch.swap(gw.to_slirp);
    for (auto& f : batch) slirp_input(gw.slirp, f.data(), static_cast<int>(f.size()));
  }
  gw.to_slirp.clear();
}

// --- slirp's callbacks -------------------------------------------------------

gateway& gw_of(void* opaque) { return *static_cast<gateway*>(opaque); }

ssize_t cb_send_packet(const void* buf, size_t len, void* opaque) {
  gateway& gw = gw_of(opaque);
  std::span<const std::uint8_t> f{static_cast<const std::uint8_t*>(buf), len};
  if (f.size() < eth_header_len) return static_cast<ssize_t>(len);
  std::uint16_t type = get16(&f[eth_type]);
  if (type == ethertype_arp) {
    slirp_arp(gw, f);
  } else if (type == ethertype_ipv4) {
    std::span<const std::uint8_t> d = f.subspan(eth_header_len);
    if (d.size() < ip_min_header) return static_cast<ssize_t>(len);
    // Ethernet may pad a short frame: the datagram is what its header says.
    std::size_t total = get16(&d[ip_total_len]);
    if (total >= ip_min_header && total < d.size()) d = d.first(total);
    if (d.size() > gw.mtu) {
      ++gw.count.too_big;
      trace(gw, "datagram of %zu bytes exceeds the MTU %zu: dropped", d.size(), gw.mtu);
    } else {
      send_to_line(gw, d);
    }
  }
  return static_cast<ssize_t>(len);
}

void cb_guest_error(const char* msg, void* opaque) { trace(gw_of(opaque), "slirp: %s", msg); }

int64_t cb_clock_get_ns(void*) { return now_ns(); }

void* cb_timer_new(SlirpTimerCb cb, void* cb_opaque, void* opaque) {
  gateway& gw = gw_of(opaque);
  auto t = std::make_unique<gw_timer>();
  t->cb = cb;
  t->cb_opaque = cb_opaque;
  gw.timers.push_back(std::move(t));
  return gw.timers.back().get();
}

void* cb_timer_new_opaque(SlirpTimerId id, void* cb_opaque, void* opaque) {
  gateway& gw = gw_of(opaque);
  auto t = std::make_unique<gw_timer>();
  t->id = id;
  t->cb_opaque = cb_opaque;
  t->by_id = true;
  gw.timers.push_back(std::move(t));
  return gw.timers.back().get();
}

void cb_timer_free(void* timer, void* opaque) {
  gateway& gw = gw_of(opaque);
  for (auto it = gw.timers.begin(); it != gw.timers.end(); ++it) {
    if (it->get() == timer) {
      gw.timers.erase(it);
      return;
    }
  }
}

void cb_timer_mod(void* timer, int64_t expire_ms, void*) {
  auto* t = static_cast<gw_timer*>(timer);
  t->expire_ms = expire_ms;
  t->armed = true;
}

void cb_register_poll_fd(int, void*) {}
void cb_unregister_poll_fd(int, void*) {}
void cb_notify(void*) {}

int cb_add_poll(int fd, int events, void* opaque) {
  gateway& gw = gw_of(opaque);
  pollfd p{};
  p.fd = fd;
  if (events & SLIRP_POLL_IN) p.events |= POLLIN;
  if (events & SLIRP_POLL_OUT) p.events |= POLLOUT;
  if (events & SLIRP_POLL_PRI) p.events |= POLLPRI;
  gw.pfds.push_back(p);
  return static_cast<int>(gw.pfds.size() - 1);
}

int cb_get_revents(int idx, void* opaque) {
  gateway& gw = gw_of(opaque);
  if (idx < 0 || static_cast<std::size_t>(idx) >= gw.pfds.size()) return 0;
  short r = gw.pfds[static_cast<std::size_t>(idx)].revents;
  int e = 0;
  if (r & POLLIN) e |= SLIRP_POLL_IN;
  if (r & POLLOUT) e |= SLIRP_POLL_OUT;
  if (r & POLLPRI) e |= SLIRP_POLL_PRI;
  if (r & (POLLERR | POLLNVAL)) e |= SLIRP_POLL_ERR;
  if (r & POLLHUP) e |= SLIRP_POLL_HUP;
  return e;
}

// Milliseconds until the next armed timer, or UINT32_MAX.
std::uint32_t timer_timeout(gateway& gw) {
  std::uint32_t t = UINT32_MAX;
  std::int64_t now = now_ms();
  for (auto& tm : gw.timers) {
    if (!tm->armed) continue;
    std::int64_t left = tm->expire_ms - now;
    if (left < 0) left = 0;
    if (left < static_cast<std::int64_t>(t)) t = static_cast<std::uint32_t>(left);
  }
  return t;
}

void run_timers(gateway& gw) {
  std::int64_t now = now_ms();
  std::vector<gw_timer*> due;
  for (auto& tm : gw.timers)
    if (tm->armed && tm->expire_ms <= now) due.push_back(tm.get());
  for (gw_timer* t : due) {
    // A callback may free or re-arm timers: fire only those still there.
    bool live = false;
    for (auto& tm : gw.timers) live = live || tm.get() == t;
    if (!live || !t->armed) continue;
    t->armed = false;
    if (t->by_id) {
      slirp_handle_timer(gw.slirp, t->id, t->cb_opaque);
    } else if (t->cb != nullptr) {
      t->cb(t->cb_opaque);
    }
  }
}

// --- terminal and descriptor state ---------------------------------------------

// What start-up changed on one descriptor, put back at the end.
struct fd_saved {
  int fd = -1;
  bool tty = false;
  termios modes{};
  int flags = -1;
};

bool same_file(int a, int b) {
  struct stat sa{}, sb{};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
         sa.st_rdev == sb.st_rdev;
}

// Raw 8-bit terminal, no echo, no signals, no flow control; non-blocking.
bool prepare_fd(int fd, fd_saved& s, bool set_modes) {
  s.fd = fd;
  s.flags = fcntl(fd, F_GETFL);
  if (s.flags < 0) return false;
  if (set_modes && isatty(fd) && tcgetattr(fd, &s.modes) == 0) {
    s.tty = true;
    termios raw = s.modes;
    cfmakeraw(&raw);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) s.tty = false;
  }
  return fcntl(fd, F_SETFL, s.flags | O_NONBLOCK) == 0;
}

void restore_fd(const fd_saved& s) {
  if (s.fd < 0) return;
  if (s.tty) tcsetattr(s.fd, TCSANOW, &s.modes);
  if (s.flags >= 0) fcntl(s.fd, F_SETFL, s.flags);
}

// --- options ---------------------------------------------------------------------

void print_help() {
  std::printf(
      "Usage: slirpgw [OPTION]...\n"
      "SLIP on standard input and output, NAT to this machine through libslirp:\n"
      "the demo peer of tessary (TESSARY_COM1='exec:slirpgw ...').\n"
      "\n"
      "Network plan:\n"
      "  10.0.2.0/24  the slirp network\n"
      "  10.0.2.2     gateway: this machine; its 127.0.0.1 is reached at 10.0.2.2\n"
      "  10.0.2.3     DNS forwarder (tessary: \"dns server 10.0.2.3\")\n"
      "  10.0.2.15    the SLIP host (tessary: \"ip address 10.0.2.15\")\n"
      "An FTP PORT from the SLIP host to 10.0.2.2 is rewritten to name\n"
      "127.0.0.1, whose port is then forwarded back, so that active FTP works\n"
      "with servers on this machine. The SLIP host's FTP answer to PASV\n"
      "(227, naming 10,0,2,15) to a client here is rewritten to name\n"
      "127,0,0,1, for a --hostfwd of its passive range.\n"
      "\n"
      "Options:\n"
      "  --hostfwd tcp:HOSTPORT:GUESTPORT\n"
      "                 forward 127.0.0.1:HOSTPORT of this machine to\n"
      "                 10.0.2.15:GUESTPORT (udp: likewise); repeatable,\n"
      "                 e.g. --hostfwd tcp:2323:23\n"
      "  --mtu N        largest datagram on the line, %zu to %zu (default %zu,\n"
      "                 tessary's usual \"attach port 1 1006\")\n"
      "  --log FILE     append a trace of datagrams and events to FILE\n"
      "  --help         show this help and exit\n"
      "  --version      show the version and exit\n"
      "\n"
      "A terminal on standard input/output is put in raw mode and restored at\n"
      "the end. slirpgw ends when its input ends or hangs up, or on SIGTERM,\n"
      "SIGHUP or SIGINT.\n",
      min_mtu, max_mtu, default_mtu);
}

int usage_error(const char* fmt, const char* what) {
  std::fprintf(stderr, "slirpgw: ");
  std::fprintf(stderr, fmt, what);
  std::fprintf(stderr, "\nTry 'slirpgw --help'.\n");
  return 2;
}

// Decimal in [lo, hi], the whole text.
bool parse_number(const char* s, long lo, long hi, long& out) {
  if (s == nullptr || *s < '0' || *s > '9') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parse_hostfwd(const char* text, hostfwd_spec& f) {
  std::string s = text;
  f.text = s;
  if (s.rfind("tcp:", 0) == 0) {
    f.udp = false;
  } else if (s.rfind("udp:", 0) == 0) {
    f.udp = true;
  } else {
    return false;
  }
  std::string rest = s.substr(4);
  std::size_t colon = rest.find(':');
  if (colon == std::string::npos) return false;
  std::string hp = rest.substr(0, colon);
  std::string gp = rest.substr(colon + 1);
  long h = 0, g = 0;
  if (!parse_number(hp.c_str(), 1, 65535, h) || !parse_number(gp.c_str(), 1, 65535, g)) return false;
  f.host_port = static_cast<int>(h);
  f.guest_port = static_cast<int>(g);
  return true;
}

// Returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    std::size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto take_value = [&](const char*& out) -> bool {
      if (has_value) {
        out = argv[i] + (eq + 1);
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (arg == "--help" && !has_value) {
      print_help();
      return 0;
    } else if (arg == "--version" && !has_value) {
      std::printf("slirpgw %s (tessary demo gateway), libslirp %s\n", SLIRPGW_VERSION,
                  slirp_version_string());
      return 0;
    } else if (arg == "--mtu") {
      if (!take_value(v)) return usage_error("option '%s' needs a value", "--mtu");
      long n = 0;
      if (!parse_number(v, static_cast<long>(min_mtu), static_cast<long>(max_mtu), n))
        return usage_error("bad MTU '%s' (68 to 65521)", v);
      o.mtu = static_cast<std::size_t>(n);
    } else if (arg == "--hostfwd") {
      if (!take_value(v)) return usage_error("option '%s' needs a value", "--hostfwd");
      hostfwd_spec f;
      if (!parse_hostfwd(v, f))
        return usage_error("bad forward '%s' (tcp:HOSTPORT:GUESTPORT, ports 1 to 65535)", v);
      o.forwards.push_back(f);
    } else if (arg == "--log") {
      if (!take_value(v) || *v == '\0') return usage_error("option '%s' needs a file name", "--log");
      o.log_path = v;
    } else {
      return usage_error("unknown argument '%s'", argv[i]);
    }
  }
  return -1;
}

// --- the gateway -------------------------------------------------------------------

// Tells slirp who the guest is before the first datagram (see the top).
void announce_guest(gateway& gw) {
  gw.to_slirp.push_back(
      make_arp(arp_op_request, broadcast_mac, guest_mac, guest_address, nullptr, host_address));
  feed_slirp(gw);
}

int run(gateway& gw, const sigset_t& wait_mask) {
  announce_guest(gw);
  while (stop_signal == 0 && !gw.line_gone) {
    flush_line(gw);
    if (gw.line_gone) break;

    gw.pfds.clear();
    pollfd in{};
    in.fd = gw.in_fd;
    in.events = POLLIN;
    gw.pfds.push_back(in);
    bool want_out = gw.out_head < gw.out.size();
    if (want_out) {
      pollfd o{};
      o.fd = gw.out_fd;
      o.events = POLLOUT;
      gw.pfds.push_back(o);
    }
    std::uint32_t timeout = timer_timeout(gw);
    slirp_pollfds_fill(gw.slirp, &timeout, cb_add_poll, &gw);

    timespec ts{};
    timespec* tp = nullptr;
    if (timeout != UINT32_MAX) {
      ts.tv_sec = timeout / 1000;
      ts.tv_nsec = static_cast<long>(timeout % 1000) * 1000000;
      tp = &ts;
    }
    int rc = ppoll(gw.pfds.data(), gw.pfds.size(), tp, &wait_mask);
    int poll_error = 0;
    if (rc < 0) {
      if (errno != EINTR) {
        trace(gw, "poll: %s", std::strerror(errno));
        return 1;
      }
      poll_error = 1;
      for (auto& p : gw.pfds) p.revents = 0;
    }
    if (stop_signal != 0) break;

    short in_rev = gw.pfds[0].revents;
    if (in_rev & POLLNVAL) {
      trace(gw, "line input is not open");
      gw.line_gone = true;
    } else if (in_rev & (POLLIN | POLLHUP | POLLERR)) {
      read_line(gw);
      feed_slirp(gw);
    }
    if (want_out && (gw.pfds[1].revents & (POLLOUT | POLLERR | POLLHUP))) flush_line(gw);

    slirp_pollfds_poll(gw.slirp, poll_error, cb_get_revents, &gw);
    feed_slirp(gw);
    run_timers(gw);
    feed_slirp(gw);
  }
  if (stop_signal != 0) trace(gw, "signal %d: ending", static_cast<int>(stop_signal));
  return 0;
}

int gateway_main(int argc, char** argv) {
  options opt;
  int status = parse_options(argc, argv, opt);
  if (status >= 0) return status;

  gateway gw;
  gw.start_ms = now_ms();
  gw.mtu = opt.mtu;
  gw.out_limit = std::max<std::size_t>(256 * 1024, 8 * (2 * opt.mtu + 2));
  gw.rx_frame.assign(eth_header_len + opt.mtu, 0);
  gw.rx.frame = gw.rx_frame.data() + eth_header_len;
  gw.rx.capacity = opt.mtu;

  if (opt.log_path != nullptr) {
    gw.log = std::fopen(opt.log_path, "a");
    if (gw.log == nullptr) {
      std::fprintf(stderr, "slirpgw: cannot open log %s: %s\n", opt.log_path, std::strerror(errno));
      return 1;
    }
    setvbuf(gw.log, nullptr, _IOLBF, 0);
  }

  // The stop signals are taken only inside ppoll, so none is lost between
  // the test of the flag and the wait.
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);   // a closed line shows as EPIPE
  signal(SIGTTOU, SIG_IGN);   // setting modes of a terminal we do not lead
  sigset_t stops, wait_mask;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGHUP);
  sigdelset(&wait_mask, SIGINT);

  SlirpConfig cfg{};
  cfg.version = 4;
  cfg.restricted = 0;
  cfg.in_enabled = true;
  cfg.vnetwork = to_in_addr(net_address);
  cfg.vnetmask = to_in_addr(net_mask);
  cfg.vhost = to_in_addr(host_address);
  cfg.in6_enabled = false;
  cfg.vdhcp_start = to_in_addr(guest_address);
  cfg.vnameserver = to_in_addr(dns_address);
  cfg.if_mtu = opt.mtu;
  cfg.if_mru = opt.mtu;
  cfg.disable_host_loopback = false;
  cfg.enable_emu = false;
  cfg.disable_dhcp = true;   // the SLIP host's address is fixed

  SlirpCb cbs{};
  cbs.send_packet = cb_send_packet;
  cbs.guest_error = cb_guest_error;
  cbs.clock_get_ns = cb_clock_get_ns;
  cbs.timer_new = cb_timer_new;
  cbs.timer_free = cb_timer_free;
  cbs.timer_mod = cb_timer_mod;
  cbs.register_poll_fd = cb_register_poll_fd;
  cbs.unregister_poll_fd = cb_unregister_poll_fd;
  cbs.notify = cb_notify;
  cbs.timer_new_opaque = cb_timer_new_opaque;

  gw.slirp = slirp_new(&cfg, &cbs, &gw);
  if (gw.slirp == nullptr) {
    std::fprintf(stderr, "slirpgw: libslirp refused the network set-up\n");
    if (gw.log != nullptr) std::fclose(gw.log);
    return 1;
  }
  for (const hostfwd_spec& f : opt.forwards) {
    if (slirp_add_hostfwd(gw.slirp, f.udp ? 1 : 0, to_in_addr(loopback), f.host_port,
                          to_in_addr(guest_address), f.guest_port) != 0) {
      std::fprintf(stderr, "slirpgw: cannot forward %s: 127.0.0.1:%d is in use or not allowed\n",
                   f.text.c_str(), f.host_port);
      slirp_cleanup(gw.slirp);
      if (gw.log != nullptr) std::fclose(gw.log);
      return 1;
    }
    trace(gw, "forwarding 127.0.0.1:%d to %s:%d (%s)", f.host_port, dotted(guest_address).c_str(),
          f.guest_port, f.udp ? "udp" : "tcp");
  }

  fd_saved in_state, out_state;
  bool ok = prepare_fd(gw.in_fd, in_state, true);
  if (ok) ok = prepare_fd(gw.out_fd, out_state, !same_file(gw.in_fd, gw.out_fd));
  if (!ok) {
    std::fprintf(stderr, "slirpgw: standard input/output unusable: %s\n", std::strerror(errno));
    status = 1;
  } else {
    trace(gw, "ready: mtu %zu, libslirp %s", gw.mtu, slirp_version_string());
    status = run(gw, wait_mask);
  }
  // Output first, then input: when both are one file, the first modes
  // saved are the ones put back last.
  restore_fd(out_state);
  restore_fd(in_state);

  trace(gw, "end: %lu datagrams from the line, %lu to it; dropped: %lu not IPv4, %lu over MTU, "
            "%lu line backed up, %lu overlong, %lu bad escapes; %lu ARP answers, %lu FTP PORTs, %lu FTP 227s",
        gw.count.line_frames, gw.count.net_frames, gw.count.not_ipv4, gw.count.too_big,
        gw.count.out_full, gw.rx.overruns, gw.rx.bad_escapes, gw.count.arp_answered,
        gw.count.ftp_ports, gw.count.ftp_pasv);
  slirp_cleanup(gw.slirp);
  if (gw.log != nullptr) std::fclose(gw.log);
  return status;
}

}  // namespace
}  // namespace tessary::gw

int main(int argc, char** argv) { return tessary::gw::gateway_main(argc, argv); }
