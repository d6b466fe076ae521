// tessary against a Linux guest in QEMU: the guest's own kernel SLIP
// driver (slattach -p slip, cslip or adaptive), busybox's ping, telnet,
// telnetd, ftpget, ftpput and nc, and vsftpd. Each test boots a guest of
// its own. Files cross the line in both directions and are compared by
// their MD5 sums, the guest's printed by its md5sum on the console. Over
// compressed headers the same exchanges run for each pairing of modes, and
// both ends' counters show compressed frames each way and no checksum
// error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/guest/guest_bed.h"
#include "tests/harness/pattern_bytes.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t mebibyte = 1u << 20;

// The guest's files: one MiB of random bytes made on the guest, for the
// transfers towards tessary.
const char* const guest_file = "dd if=/dev/urandom of=/tmp/guest.bin bs=1024 count=1024 2>/dev/null\n";

// A user for busybox's telnetd and login.
const char* const guest_user =
    "echo 'tester:x:1000:1000:tester:/tmp:/bin/sh' >>/etc/passwd\n"
    "echo \"tester:$(mkpasswd -m sha512 guest-secret):1:0:99999:7:::\" >>/etc/shadow\n"
    "telnetd -l /bin/login\n"
    "wait_listening 23\n";

// tessary's FTP server's users: joe reads \pub and writes \incoming.
const char* const tessary_users = "joe secret \\pub 1 \\incoming 7\n";

// The MD5 sum of a host file, as md5sum prints it (empty when it fails).
std::string host_md5(const std::string& path) {
  std::string out;
  if (FILE* p = ::popen(("md5sum < '" + path + "'").c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.substr(0, out.find(' '));
}

// The sum of the counters that follow the given labels in a status text
// ("chksum err 3 ..."), every time each label appears.
unsigned long counted(const std::string& text, std::initializer_list<const char*> labels) {
  unsigned long sum = 0;
  for (const char* label : labels) {
    std::string l = std::string(" ") + label + " ";
    for (std::size_t at = text.find(l); at != std::string::npos; at = text.find(l, at + 1))
      sum += std::strtoul(text.c_str() + at + l.size(), nullptr, 10);
  }
  return sum;
}

class GuestPeerTest : public GuestTest {
 protected:
  pty_session& con() { return tsy->console(); }

  // The guest's MD5 sum of one of its files; fails the test when md5sum does.
  std::string guest_md5(const std::string& path) {
    guest_result r = guest->run("md5sum " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out.substr(0, r.out.find(' '));
  }

  // Waits until the screen since the mark shows text; fails the test with
  // the screen otherwise.
  void expect_shown(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::string before = con().since_mark();
    EXPECT_TRUE(con().wait_for(text, timeout)) << "waiting for '" << text << "'; screen: " << before
                                               << con().since_mark();
  }

  // Types a line and waits for a text that follows it.
  void say(const std::string& line, const std::string& until, std::chrono::milliseconds timeout = 10s) {
    con().mark();
    con().type_line(line);
    ASSERT_TRUE(con().wait_for(until, timeout)) << "after '" << line << "' no '" << until << "' in: " << con().since_mark();
  }

  // F10 and the prompt it brings.
  void to_prompt() {
    con().mark();
    con().f10();
    expect_shown("tessary> ");
  }

  // The exchanges, each on a line already up with what it needs started.

  // Pings both ways, up to full-MTU datagrams.
  void pings_both_ways() {
    guest_result r = guest->run("ping -c 3 10.0.0.2");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("3 packets transmitted, 3 packets received"), std::string::npos) << r.out;
    // A full-sized ping: one datagram of the line's MTU each way.
    r = guest->run("ping -c 2 -s 978 10.0.0.2");
    EXPECT_NE(r.out.find("2 packets transmitted, 2 packets received"), std::string::npos) << r.out;
    con().drain(100ms);
    con().mark();
    EXPECT_EQ(tsy->command("ping 10.0.0.1"), "");
    expect_shown("10.0.0.1: echo reply id 0 seq ", 5s);
  }

  // The guest's telnet calls tessary's server (started) and both sides talk.
  void guest_telnet_to_tessary() {
    // The guest's client reads its keys from a FIFO, held open by a sleep,
    // and writes what it gets to a file.
    guest_result r = guest->run("mkfifo /tmp/keys; (sleep 600 >/tmp/keys &); "
                                "(setsid telnet 10.0.0.2 </tmp/keys >/tmp/telnet.out 2>&1 &)");
    ASSERT_EQ(r.status, 0) << r.out;
    con().mark();
    expect_shown("Incoming Telnet session 0 from 10.0.0.1:");
    ASSERT_EQ(guest->run("echo 'hello from the guest' >/tmp/keys").status, 0);
    say("session 0", "hello from the guest");
    con().type_line("and hello from tessary");
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i)
      seen = guest->run("grep -q 'and hello from tessary' /tmp/telnet.out || { sleep 0.2; false; }").status == 0;
    EXPECT_TRUE(seen) << guest->run("cat /tmp/telnet.out").out;
    // Tessary ends the call; the guest's client sees the close.
    to_prompt();
    say("close 0", "Time wait\r\n", 20s);
    seen = false;
    for (int i = 0; i < 50 && !seen; ++i)
      seen = guest->run("grep -q 'Connection closed' /tmp/telnet.out || { sleep 0.2; false; }").status == 0;
    EXPECT_TRUE(seen) << guest->run("cat /tmp/telnet.out").out << guest->console_log();
  }

  // Tessary logs in to the guest's telnetd (guest_user) and runs a command.
  void tessary_telnet_login() {
    say("telnet 10.0.0.1", "login: ", 20s);
    say("tester", "Password: ");
    say("guest-secret", "$ ", 20s);
    say("echo sum=$((6 * 7))", "sum=42", 10s);
    EXPECT_EQ(con().screen().find("guest-secret"), std::string::npos) << "the password is never shown";
    say("exit", "Closed (Normal)\r\ntessary> ", 20s);
  }

  // busybox ftpget and ftpput of a mebibyte (guest_file) through tessary's
  // server (started, with tessary_users).
  void busybox_ftp_to_tessary() {
    std::filesystem::create_directories(tsy->root().file("pub"));
    std::filesystem::create_directories(tsy->root().file("incoming"));
    tsy->root().write("pub/big.bin", pattern_bytes(mebibyte, 21));
    guest_result r = guest->run("ftpget -u joe -p secret 10.0.0.2 /tmp/got.bin /pub/big.bin", 120s);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(guest_md5("/tmp/got.bin"), host_md5(tsy->root().file("pub/big.bin")));
    r = guest->run("ftpput -u joe -p secret 10.0.0.2 up.bin /tmp/guest.bin", 120s);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string stored = tsy->root().file("incoming/up.bin");
    EXPECT_EQ(std::filesystem::file_size(stored), mebibyte);
    EXPECT_EQ(host_md5(stored), guest_md5("/tmp/guest.bin"));
  }

  // Tessary's get and put of a mebibyte at the guest's vsftpd (guest_vsftpd
  // with /srv/ftp/big.bin).
  void tessary_ftp_to_vsftpd() {
    tsy->root().write("up.bin", pattern_bytes(mebibyte, 22));
    say("ftp 10.0.0.1", "Enter user name: ", 20s);
    say("anonymous", "Password: ");
    say("guest@", "230 ");
    say("type i", "200 ");
    say("get big.bin", "Get complete, " + std::to_string(mebibyte) + " bytes received, binary\r\n", 120s);
    EXPECT_EQ(host_md5(tsy->root().file("big.bin")), guest_md5("/srv/ftp/big.bin"));
    say("put up.bin pub/up.bin", "Put complete, " + std::to_string(mebibyte) + " bytes sent, binary\r\n", 120s);
    expect_shown("226 ");
    EXPECT_EQ(guest_md5("/srv/ftp/pub/up.bin"), host_md5(tsy->root().file("up.bin")));
    say("quit", "Closed (Normal)\r\ntessary> ", 20s);
  }

  // Raw TCP with nc, a mebibyte of text (tessary's up.txt, from
  // raw_text()) each way.
  void raw_tcp_both_ways() {
    const std::string text = raw_text();
    // Towards the guest: tessary's upload into nc, which stores what comes.
    ASSERT_EQ(guest->run("(sleep 600 | setsid nc -l -p 7000 >/tmp/from_tessary.txt &)").status, 0);
    ASSERT_EQ(guest->run("wait_listening 7000").status, 0);
    say("telnet 10.0.0.1 7000", "Established\r\n", 20s);
    to_prompt();
    EXPECT_EQ(tsy->command("upload up.txt"), "Uploading up.txt\r\n");
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + 120s; !ended && std::chrono::steady_clock::now() < until;) {
      ended = tsy->command("upload", 5s) == "Uploading off\r\n";
      if (!ended) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(ended);
    say("close", "Time wait\r\n", 60s);
    EXPECT_EQ(guest_md5("/tmp/from_tessary.txt"), host_md5(tsy->root().file("up.txt")));

    // From the guest: nc serves a copy once tessary records; a FIFO holds
    // the data back until then.
    ASSERT_EQ(guest->run("cp /tmp/from_tessary.txt /tmp/to_tessary.txt; mkfifo /tmp/go; "
                         "((cat /tmp/go >/dev/null; cat /tmp/to_tessary.txt) | setsid nc -l -p 7001 &)")
                  .status,
              0);
    ASSERT_EQ(guest->run("wait_listening 7001").status, 0);
    say("telnet 10.0.0.1 7001", "Established\r\n", 20s);
    to_prompt();
    EXPECT_EQ(tsy->command("record rec.txt"), "Recording into rec.txt\r\n");
    ASSERT_EQ(guest->run("echo go >/tmp/go").status, 0);
    con().mark();
    con().type_line("");
    expect_shown("Closed (Normal)\r\ntessary> ", 120s);
    std::string got = read_file(tsy->root().file("rec.txt"));
    EXPECT_TRUE(got == text) << describe_difference(got, text);
  }

  // Printable lines, which a Telnet session carries unchanged.
  static const std::string& raw_text() {
    static const std::string text = printable_lines(mebibyte - 64, 23);
    return text;
  }
};

TEST_F(GuestPeerTest, pings_cross_the_line_both_ways) {
  ASSERT_NO_FATAL_FAILURE(start_guest());
  pings_both_ways();
}

TEST_F(GuestPeerTest, guest_telnet_calls_tessarys_server_and_both_sides_talk) {
  tessary_options t;
  t.extra_lines = "start telnet\n";
  ASSERT_NO_FATAL_FAILURE(start_guest("line_up slip\n", t));
  guest_telnet_to_tessary();
}

TEST_F(GuestPeerTest, tessary_logs_in_to_the_guests_telnetd_and_runs_a_command) {
  ASSERT_NO_FATAL_FAILURE(start_guest(std::string("line_up slip\n") + guest_user));
  tessary_telnet_login();
}

TEST_F(GuestPeerTest, busybox_ftpget_and_ftpput_move_a_mebibyte_through_tessarys_server) {
  tessary_options t;
  t.extra_lines = "start ftp\n";
  t.files["ftpusers"] = tessary_users;
  ASSERT_NO_FATAL_FAILURE(start_guest(std::string("line_up slip\n") + guest_file, t));
  busybox_ftp_to_tessary();
}

TEST_F(GuestPeerTest, tessary_gets_and_puts_a_mebibyte_at_the_guests_vsftpd) {
  ASSERT_NO_FATAL_FAILURE(
      start_guest(std::string("line_up slip\n") + guest_file + guest_vsftpd + "cp /tmp/guest.bin /srv/ftp/big.bin\n"));
  tessary_ftp_to_vsftpd();
}

TEST_F(GuestPeerTest, raw_tcp_carries_a_mebibyte_of_text_each_way_with_nc) {
  tessary_options t;
  t.files["up.txt"] = raw_text();
  ASSERT_NO_FATAL_FAILURE(start_guest("line_up slip\n", t));
  raw_tcp_both_ways();
}

// One frame in a thousand each way loses a byte or has one changed, in
// rounds of a get and a put of 256 KiB until each way has had at least two
// frames damaged (eight rounds at most): every file arrives whole. Returns
// tessary's "ip status", "tcp status" and "line" texts, and the relay's
// counts.
struct damaged_run {
  std::string status;
  relay_counts up, down;
};

class DamagedLineTest : public GuestPeerTest {
 protected:
  damaged_run run_damaged(const std::string& mode, const tessary_options& t) {
    damaged_run d;
    constexpr std::size_t size = 256 * 1024;
    relay_options damaged;
    damaged.damage_one_in = 1000;
    damaged.seed = 1021;
    start_guest("line_up " + mode + "\n" + guest_vsftpd +
                    "dd if=/dev/urandom of=/srv/ftp/big.bin bs=1024 count=256 2>/dev/null\n",
                t, &damaged);
    if (HasFatalFailure()) return d;
    tsy->root().write("up.bin", pattern_bytes(size, 24));
    std::string want_get = guest_md5("/srv/ftp/big.bin"), want_put = host_md5(tsy->root().file("up.bin"));
    say("ftp 10.0.0.1", "Enter user name: ", 30s);
    say("anonymous", "Password: ", 20s);
    say("guest@", "230 ", 20s);
    say("type i", "200 ", 20s);
    int rounds = 0;
    for (; rounds < 8 && (relay->to_guest().damaged() < 2 || relay->to_tessary().damaged() < 2); ++rounds) {
      SCOPED_TRACE(::testing::Message() << "round " << rounds);
      std::string put_name = "pub/up" + std::to_string(rounds) + ".bin";
      say("get big.bin", "Get complete, " + std::to_string(size) + " bytes received, binary\r\n", 120s);
      EXPECT_EQ(host_md5(tsy->root().file("big.bin")), want_get);
      say("put up.bin " + put_name, "Put complete, " + std::to_string(size) + " bytes sent, binary\r\n", 120s);
      expect_shown("226 ", 30s);
      EXPECT_EQ(guest_md5("/srv/ftp/" + put_name), want_put);
      std::filesystem::remove(tsy->root().file("big.bin"));
      if (HasFatalFailure()) return d;
    }
    say("quit", "Closed (Normal)\r\ntessary> ", 30s);
    d.up = relay->to_guest();
    d.down = relay->to_tessary();
    std::printf("%s, %d rounds; towards the guest %lu frames, %lu dropped a byte, %lu changed; "
                "towards tessary %lu, %lu, %lu\n",
                mode.c_str(), rounds, d.up.frames, d.up.dropped, d.up.changed, d.down.frames, d.down.dropped,
                d.down.changed);
    EXPECT_GE(d.up.damaged(), 2u);
    EXPECT_GE(d.down.damaged(), 2u);
    d.status = tsy->command("ip status") + tsy->command("tcp status");
    return d;
  }
};

// Every damaged frame is one that IP, ICMP or TCP throws away; a frame that
// lost an escape's second byte may run into the next one, so two damaged
// frames can make one bad frame.
TEST_F(DamagedLineTest, plain_slip_moves_files_whole_and_counts_each_bad_frame_once) {
  damaged_run d = run_damaged("slip", {});
  if (HasFatalFailure()) return;
  unsigned long bad = counted(d.status, {"runt", "len err", "vers err", "chksum err", "badproto"});
  EXPECT_GE(bad, 1u) << d.status;
  EXPECT_LE(bad, d.down.damaged()) << d.status;
}

// A number in text after label (the first digits that follow it), or -1.
long number_after(const std::string& text, const std::string& label) {
  std::size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  at = text.find_first_of("0123456789", at + label.size());
  return at == std::string::npos ? -1 : std::stol(text.substr(at));
}

// Compressed headers on both ends: a damaged frame fails the TCP checksum
// of the datagram it decodes to, so the line drops it as undecodable and
// tosses the compressed frames after it until the sender's resend names
// the slot again; the frames tessary throws away may outnumber the damaged
// ones, and the line's status shows both kinds.
TEST_F(DamagedLineTest, compressed_headers_move_files_whole_and_the_line_shows_what_it_threw_away) {
  tessary_options t;
  t.attach_word = "cslip";
  damaged_run d = run_damaged("cslip", t);
  if (HasFatalFailure()) return;
  const std::string line = tsy->command("line");
  std::printf("%s", line.c_str());
  EXPECT_NE(line.find("mode cslip: sending compressed headers"), std::string::npos) << line;
  EXPECT_GT(number_after(line, "In  compressed"), 100) << line;
  long lost = number_after(line, "Errors:"), undecodable = number_after(line, "too long),"),
       tossed = number_after(line, "Tossed:");
  ASSERT_GE(lost, 0) << line;
  ASSERT_GE(undecodable, 0) << line;
  ASSERT_GE(tossed, 0) << line;
  EXPECT_GE(lost + undecodable, 1) << line;
  EXPECT_GE(tossed, 1) << line;
}

// Compressed headers: which end compresses from the start.
struct header_modes {
  const char* name;
  const char* guest;    // slattach's protocol
  const char* tessary;  // attach's fourth word
};

void PrintTo(const header_modes& m, std::ostream* os) { *os << m.name; }

const header_modes compressed_modes[] = {
    {"both_cslip", "cslip", "cslip"},
    {"guest_adaptive", "adaptive", "cslip"},
    {"tessary_adaptive", "cslip", "adaptive"},
};

class GuestCslipTest : public GuestPeerTest, public ::testing::WithParamInterface<header_modes> {
 protected:
  void start(const std::string& script, tessary_options t) {
    t.attach_word = GetParam().tessary;
    ASSERT_NO_FATAL_FAILURE(start_guest(std::string("line_up ") + GetParam().guest + "\n" + script, t));
  }
  // Both ends compressed more than a hundred frames each way, and neither
  // counted a checksum error or a frame it could not decode.
  void expect_compressed_both_ways_without_errors() {
    const std::string line = tsy->command("line");
    EXPECT_NE(line.find("mode " + std::string(GetParam().tessary) + ": sending compressed headers"), std::string::npos)
        << line;
    EXPECT_GT(number_after(line, "In  compressed"), 100) << line;
    EXPECT_GT(number_after(line, "Out compressed"), 100) << line;
    EXPECT_EQ(number_after(line, "Errors:"), 0) << line;
    EXPECT_EQ(number_after(line, "too long),"), 0) << line;  // the frames that could not be decoded
    EXPECT_EQ(number_after(line, "Tossed:"), 0) << line;
    EXPECT_EQ(number_after(tsy->command("ip status"), "chksum err"), 0);
    EXPECT_EQ(number_after(tsy->command("tcp status"), "chksum err"), 0);
    // The guest's sl0: receive errors, compressed in, send errors,
    // compressed out; then its IP and TCP checksum errors by name.
    guest_result dev = guest->run("awk '/sl0:/ { sub(/.*sl0:/, \"\"); print $3, $7, $11, $16 }' /proc/net/dev");
    ASSERT_EQ(dev.status, 0) << dev.out;
    long rx_errors = -1, rx_compressed = -1, tx_errors = -1, tx_compressed = -1;
    ASSERT_EQ(std::sscanf(dev.out.c_str(), "%ld %ld %ld %ld", &rx_errors, &rx_compressed, &tx_errors, &tx_compressed), 4)
        << dev.out;
    EXPECT_EQ(rx_errors, 0);
    EXPECT_EQ(tx_errors, 0);
    EXPECT_GT(rx_compressed, 100);
    EXPECT_GT(tx_compressed, 100);
    guest_result snmp = guest->run(
        "awk '$1 == \"Ip:\" || $1 == \"Tcp:\" { if (!($1 in h)) { h[$1] = $0; next } split(h[$1], n);"
        " for (i = 2; i <= NF; i++) if (n[i] == \"InHdrErrors\" || n[i] == \"InCsumErrors\") print n[i], $i }'"
        " /proc/net/snmp");
    EXPECT_EQ(number_after(snmp.out, "InHdrErrors"), 0) << snmp.out;
    EXPECT_EQ(number_after(snmp.out, "InCsumErrors"), 0) << snmp.out;
  }
};

TEST_P(GuestCslipTest, pings_telnet_both_ways_and_raw_tcp_cross_compressed) {
  tessary_options t;
  t.extra_lines = "start telnet\n";
  t.files["up.txt"] = raw_text();
  ASSERT_NO_FATAL_FAILURE(start(guest_user, t));
  pings_both_ways();
  guest_telnet_to_tessary();
  tessary_telnet_login();
  raw_tcp_both_ways();
  expect_compressed_both_ways_without_errors();
}

TEST_P(GuestCslipTest, busybox_ftp_moves_mebibytes_compressed_through_tessarys_server) {
  tessary_options t;
  t.extra_lines = "start ftp\n";
  t.files["ftpusers"] = tessary_users;
  ASSERT_NO_FATAL_FAILURE(start(guest_file, t));
  busybox_ftp_to_tessary();
  expect_compressed_both_ways_without_errors();
}

TEST_P(GuestCslipTest, tessary_gets_and_puts_mebibytes_compressed_at_the_guests_vsftpd) {
  ASSERT_NO_FATAL_FAILURE(start(std::string(guest_file) + guest_vsftpd + "cp /tmp/guest.bin /srv/ftp/big.bin\n", {}));
  tessary_ftp_to_vsftpd();
  expect_compressed_both_ways_without_errors();
}

INSTANTIATE_TEST_SUITE_P(Modes, GuestCslipTest, ::testing::ValuesIn(compressed_modes),
                         [](const ::testing::TestParamInfo<header_modes>& i) { return std::string(i.param.name); });

TEST_F(GuestPeerTest, slip_line_says_once_that_a_compressing_peer_compresses) {
  // The guest compresses; tessary's line, in slip mode, cannot read it.
  tessary_options t;
  t.extra_lines = "start telnet\n";
  ASSERT_NO_FATAL_FAILURE(start_guest("line_up cslip\n", t));
  con().mark();
  // The guest's first TCP segment after the handshake goes uncompressed.
  guest->run("(setsid nc 10.0.0.2 23 </dev/null >/dev/null 2>&1 &)");
  expect_shown("compresses TCP/IP headers", 20s);
  expect_shown("(attach port 1 1006 cslip)");
  guest->run("(setsid nc 10.0.0.2 23 </dev/null >/dev/null 2>&1 &)");
  con().drain(3s);
  const std::string screen = con().screen();
  std::size_t first = screen.find("compresses TCP/IP headers");
  EXPECT_EQ(screen.find("compresses TCP/IP headers", first + 1), std::string::npos) << "said once";
  EXPECT_NE(tsy->command("line").find("mode slip: plain headers"), std::string::npos);
}
}  // namespace
}  // namespace tessary::test
