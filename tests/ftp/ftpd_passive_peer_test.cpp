// The FTP server against today's clients on the kernel's side of the line:
// curl in its three modes, lftp's defaults and mirror, tnftp and
// inetutils-ftp in passive and active mode with the commands they send
// for append, resume and rename; and a scripted client for the passive
// port's guard, the refused data ports, a thousand PASV in a row and
// listings of 10,000 entries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/kernel_socket.h"
#include "tests/harness/pattern_bytes.h"
#include "tests/peer/peer_net.h"

namespace tessary::test {
namespace {

const char* const users =
    "joe secret \\pub 1 \\incoming 7\n"
    "anon * \\pub 1\n";

// Many times the 16384-byte window set in start, so one transfer needs the window to move about 18
// times. The lossy test's listing check spells this size out as 300,000 and must change with it.
constexpr std::size_t file_size = 300000;

class FtpdPassivePeerTest : public PeerTest {
 protected:
  // The words are glued straight onto "start ftp", so they need a leading blank, as in " passive
  // 40000 ports 3". A fatal failure in here returns from this helper alone, so callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void start(const std::map<std::string, std::string>& files = {}, const std::string& words = "",
             const bridge_options& line = {}) {
    tessary_options o;
    o.extra_lines = "tcp window 16384\nstart ftp" + words + "\n";
    o.files["ftpusers"] = users;
    ASSERT_NO_FATAL_FAILURE(start_peer(line, o));
    std::filesystem::create_directories(tsy->root().file("pub"));
    std::filesystem::create_directories(tsy->root().file("incoming"));
    for (const auto& [name, content] : files) {
      // A name may lie several levels deep, such as pub/tree/one/two/f35.bin, so its parent
      // directories are made before the write.
      std::filesystem::create_directories(std::filesystem::path(tsy->root().file(name)).parent_path());
      tsy->root().write(name, content);
    }
  }
  std::string in_root(const std::string& rel) { return tsy->root().file(rel); }
  ns_result run(const std::vector<std::string>& argv, int seconds = 60) {
    return net->run_in_ns(argv, std::chrono::seconds(seconds));
  }
  // Feeds the lines to the program's standard input through a shell redirection. The program
  // string goes to the shell unquoted, so it can carry its own options; each call overwrites the
  // previous script file.
  ns_result script(const std::string& program, const std::string& lines) {
    work.write("script", lines);
    return run({"sh", "-c", program + " < " + work.file("script")});
  }
  // The clients' side of the disk: scripts, files to upload and fetched copies live here, while
  // in_root names files the server sees.
  temp_dir work;
};

// curl asks for EPSV first, PASV with --disable-epsv, and with -P - it
// names its own port (EPRT, then PORT).
TEST_F(FtpdPassivePeerTest, curl_fetches_lists_and_stores_in_every_mode) {
  std::string data = pattern_bytes(file_size, 1);
  ASSERT_NO_FATAL_FAILURE(start({{"pub/data.bin", data}}));
  struct mode_case {
    std::vector<std::string> options;
    const char* seen;  // in curl's trace
  };
  // Each expected text is a server reply that shows the wanted mode was really used, since curl
  // could fetch the file just as well by another. curl writes its -v trace to standard error, so
  // the check needs that stream in r.out too.
  const mode_case cases[] = {
      {{}, "229 Entering Extended Passive Mode"},
      {{"--disable-epsv"}, "227 Entering Passive Mode (10,0,0,2,"},
      {{"-P", "-"}, "200 EPRT command okay"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Counting from 1 gives each mode its own upload name and its own seed, 11 to 13, so neither
    // the stored file nor the listing check can be satisfied by an earlier round.
    ++n;
    std::vector<std::string> get = {"curl", "-sS", "-v", "--user", "joe:secret", "-o", work.file("got.bin")};
    get.insert(get.end(), c.options.begin(), c.options.end());
    // %5C is an encoded backslash, so curl asks for \pub from the root; without it the path would
    // be taken relative to joe's login directory.
    get.push_back("ftp://10.0.0.2/%5Cpub/data.bin");
    ns_result r = run(get);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.seen), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(work.file("got.bin")) == data) << "the fetched file differs";
    std::string name = "up" + std::to_string(n) + ".bin";
    work.write(name, pattern_bytes(file_size, 10 + n));
    std::vector<std::string> put = {"curl", "-sS", "--user", "joe:secret", "-T", work.file(name)};
    put.insert(put.end(), c.options.begin(), c.options.end());
    put.push_back("ftp://10.0.0.2/" + name);
    r = run(put);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(in_root("incoming/" + name)) == pattern_bytes(file_size, 10 + n)) << name;
    std::vector<std::string> list = {"curl", "-sS", "--user", "joe:secret", "--list-only"};
    list.insert(list.end(), c.options.begin(), c.options.end());
    // The bare URL lists the login directory, which is where the upload just before was stored.
    list.push_back("ftp://10.0.0.2/");
    r = run(list);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(name), std::string::npos) << "[" << r.out << "]";
  }
  // A cut download goes on where it stopped (SIZE and REST).
  work.write("part.bin", data.substr(0, 123457));
  // With -C - curl takes the offset from the size of the local file, 123457 bytes. The 350 reply
  // proves that the transfer really resumed, as a full second download would leave the same file.
  ns_result r = run({"curl", "-sS", "-v", "--user", "joe:secret", "-C", "-", "-o", work.file("part.bin"),
                     "ftp://10.0.0.2/%5Cpub/data.bin"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("350 Restarting at 123457"), std::string::npos) << r.out;
  EXPECT_TRUE(read_file(work.file("part.bin")) == data) << "the resumed file differs";
}

// Passive transfers and the listings over them arrive whole on a line
// that drops and corrupts bytes.
TEST_F(FtpdPassivePeerTest, passive_transfers_on_a_lossy_line_arrive_whole) {
  std::string data = pattern_bytes(file_size, 7);
  bridge_options lossy;
  lossy.drop_rate = lossy.corrupt_rate = 0.0001;
  ASSERT_NO_FATAL_FAILURE(start({{"pub/data.bin", data}}, "", lossy));
  for (const char* mode : {"--ftp-pasv", "--disable-epsv"}) {
    // The limit is 120 seconds instead of the default 60, as lost or damaged data has to be sent
    // again.
    ns_result r = run({"curl", "-sS", mode, "--user", "joe:secret", "-o", work.file("got.bin"),
                       "ftp://10.0.0.2/%5Cpub/data.bin"},
                      120);
    ASSERT_EQ(r.status, 0) << mode << r.out;
    std::string got = read_file(work.file("got.bin"));
    EXPECT_TRUE(got == data) << mode << ": the fetched file differs: " << describe_difference(got, data);
    work.write("up.bin", pattern_bytes(file_size, 8));
    r = run({"curl", "-sS", mode, "--user", "joe:secret", "-T", work.file("up.bin"), "ftp://10.0.0.2/up.bin"}, 120);
    ASSERT_EQ(r.status, 0) << mode << r.out;
    std::string stored = read_file(in_root("incoming/up.bin"));
    EXPECT_TRUE(stored == pattern_bytes(file_size, 8))
        << mode << ": the stored file differs: " << describe_difference(stored, pattern_bytes(file_size, 8)) << "\n"
        << r.out;
    r = run({"curl", "-sS", mode, "--user", "joe:secret", "ftp://10.0.0.2/%5Cpub/"}, 120);
    ASSERT_EQ(r.status, 0) << mode << r.out;
    // The server's listing puts the name first and groups the size with commas, so 300000 bytes
    // show as 300,000.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(data\.bin +300,000 )"))) << r.out;
  }
}

// lftp with its defaults (passive mode, FEAT, MLSD, SIZE, MDTM) mirrors a
// tree of 50 files in 3 levels byte for byte, and stores one.
TEST_F(FtpdPassivePeerTest, lftp_mirrors_a_tree_of_50_files_byte_for_byte) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 50; ++i) {
    // Files 0 to 19 go to the top level, 20 to 34 one level down and 35 to 49 two levels down: 20,
    // 15 and 15.
    std::string dir = i < 20 ? "pub/tree/" : i < 35 ? "pub/tree/one/" : "pub/tree/one/two/";
    // The sizes run from 0 for f0.bin, an empty file, through 998 for f1.bin to 48854 for f49.bin
    // (49 * 997 + 1). Each file has its own seed, so swapped contents would show.
    files[dir + "f" + std::to_string(i) + ".bin"] = pattern_bytes(static_cast<std::size_t>(i) * 997 + (i % 3), 100 + i);
  }
  ASSERT_NO_FATAL_FAILURE(start(files));
  ns_result r = run({"lftp", "-c",
                     "set net:max-retries 1; set net:timeout 20; open -u joe,secret 10.0.0.2; mirror /pub/tree " +
                         work.file("copy")},
                    120);
  ASSERT_EQ(r.status, 0) << r.out;
  int compared = 0;
  for (const auto& [rel, content] : files) {
    // Cuts off the mirrored root: pub/tree/one/f20.bin is looked for at copy/one/f20.bin.
    std::string local = work.file("copy/" + rel.substr(std::string("pub/tree/").size()));
    EXPECT_TRUE(std::filesystem::exists(local)) << local;
    EXPECT_TRUE(read_file(local) == content) << rel;
    ++compared;
  }
  EXPECT_EQ(compared, 50);
  // The loop above finds missing or wrong files; this count over the copy finds surplus ones.
  int found = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(work.file("copy")))
    if (e.is_regular_file()) ++found;
  EXPECT_EQ(found, 50) << "nothing more was made";
  work.write("up.bin", pattern_bytes(file_size, 3));
  r = run({"lftp", "-c",
           "set net:max-retries 1; open -u joe,secret 10.0.0.2; put " + work.file("up.bin") + " -o /incoming/up.bin"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(in_root("incoming/up.bin")) == pattern_bytes(file_size, 3));
}

// tnftp and inetutils-ftp, passive and active: list, get, put, append,
// resume a cut download, rename and delete.
TEST_F(FtpdPassivePeerTest, tnftp_and_inetutils_ftp_in_passive_and_active_mode) {
  std::string data = pattern_bytes(file_size, 4);
  ASSERT_NO_FATAL_FAILURE(start({{"pub/data.bin", data}}));
  struct client_case {
    const char* name;
    std::string program;
    const char* mode_line;  // typed first
  };
  const client_case cases[] = {
      {"tnftp passive", "tnftp -n -p -v 10.0.0.2", ""},
      {"tnftp active", "tnftp -n -A -v 10.0.0.2", ""},
      {"inetutils-ftp passive", "inetutils-ftp -n -v -p 10.0.0.2", ""},
      {"inetutils-ftp active", "inetutils-ftp -n -v -A 10.0.0.2", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    std::string tag = std::to_string(n);
    work.write("put" + tag, pattern_bytes(5000, 20 + n));
    work.write("more" + tag, pattern_bytes(3000, 30 + n));
    // The cut file has a different length for each client, 100001 to 100004, so the 350 reply
    // expected below names that client's own offset.
    work.write("part" + tag, data.substr(0, 100000 + n));
    // The order matters: append needs the put before it, dir must follow the rename to show the
    // new name, and reget continues the part file written above. All clients run with -n, which
    // turns off automatic login, hence the user line; binary keeps the pattern bytes from being
    // translated as text.
    std::string lines = std::string(c.mode_line) + "user joe secret\nbinary\ncd /incoming\n" + "put " +
                        work.file("put" + tag) + " p" + tag + "\nappend " + work.file("more" + tag) + " p" + tag +
                        "\nrename p" + tag + " r" + tag + "\nput " + work.file("more" + tag) + " gone" + tag +
                        "\ndelete gone" + tag + "\ndir\nget /pub/data.bin " + work.file("got" + tag) +
                        "\nreget /pub/data.bin " + work.file("part" + tag) + "\nquit\n";
    ns_result r = script(c.program, lines);
    // Checks in this loop don't abort the test, so one failing client still leaves the others to
    // be tried.
    EXPECT_EQ(r.status, 0) << c.name << r.out;
    EXPECT_TRUE(read_file(in_root("incoming/r" + tag)) == pattern_bytes(5000, 20 + n) + pattern_bytes(3000, 30 + n))
        << c.name << ": put, append and rename" << r.out;
    EXPECT_FALSE(std::filesystem::exists(in_root("incoming/p" + tag))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(in_root("incoming/gone" + tag))) << c.name;
    EXPECT_TRUE(read_file(work.file("got" + tag)) == data) << c.name << ": get" << r.out;
    EXPECT_TRUE(read_file(work.file("part" + tag)) == data) << c.name << ": reget" << r.out;
    EXPECT_NE(r.out.find("350 Restarting at " + std::to_string(100000 + n)), std::string::npos) << c.name << r.out;
    // 5000 bytes put and 3000 appended make the 8,000 in the listing, under the name given by the
    // rename.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("r" + tag + " +8,000 "))) << c.name << ": dir" << r.out;
    bool passive = std::string(c.name).find("passive") != std::string::npos;
    // Both passive replies, 227 and 229, contain "Entering". It must show up for the passive
    // clients and be absent for the active ones, which catches a client that silently falls back
    // to the other mode.
    EXPECT_EQ(r.out.find("Entering") != std::string::npos, passive) << c.name << r.out;
  }
}

// A scripted client on the kernel's side, for what no ordinary client
// does: a second address connecting to a passive port first, data ports
// naming other hosts, and a thousand PASV in a row.
class ControlClient {
 public:
  explicit ControlClient(PeerNet& net) : net_(net) {}
  ~ControlClient() {
    for (int fd : {control_, data_})
      if (fd >= 0) close(fd);
  }
  // From the given local port, or one the kernel picks.
  bool log_in(uint16_t from_port = 0) {
    control_ = net_.socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in here = ipv4_address(kernel_address, from_port);
    sockaddr_in to = ipv4_address(tessary_address, 21);
    if (control_ < 0 || (from_port && bind(control_, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) ||
        connect(control_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      return false;
    return reply().substr(0, 4) == "220 " && say("USER joe").substr(0, 4) == "331 " &&
           say("PASS secret").substr(0, 4) == "230 " && say("TYPE I").substr(0, 4) == "200 ";
  }
  std::string reply() {
    return read_line(control_, got_, std::chrono::seconds(10));
  }
  std::string say(const std::string& line) { return say_line(control_, got_, line, std::chrono::seconds(10)); }
  // The port of a 229 reply; 0 for any other.
  static uint16_t epsv_port(const std::string& r) {
    std::smatch m;
    if (!std::regex_match(r, m, std::regex(R"(229 Entering Extended Passive Mode \(\|\|\|([0-9]+)\|\))"))) return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
  }
  // A data call to tessary's port from the given local address, waited
  // for at most the time; the socket, or -1 when it was not taken.
  int dial(const char* from, uint16_t port, int timeout_ms) {
    int fd = net_.socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in here = ipv4_address(from, 0);
    sockaddr_in to = ipv4_address(tessary_address, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) {
      close(fd);
      return -1;
    }
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    if (poll(&p, 1, timeout_ms) <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Everything until the peer closes, bounded.
  static std::string read_all(int fd) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  PeerNet& net_;
  int control_ = -1, data_ = -1;
  std::string got_;
};

TEST_F(FtpdPassivePeerTest, a_passive_port_gives_another_address_nothing) {
  std::string data = pattern_bytes(20000, 5);
  ASSERT_NO_FATAL_FAILURE(start({{"pub/data.bin", data}}, " passive 40000 ports 3"));
  // A second address on the kernel's side of the line.
  ns_result r = run({"ip", "addr", "add", "10.0.0.3/32", "dev", net->tun_name()});
  // Without this address the bind in dial would fail and return -1, which the check below would
  // mistake for a call that was not taken.
  ASSERT_EQ(r.status, 0) << r.out;
  ControlClient c(*net);
  ASSERT_TRUE(c.log_in());
  uint16_t port = ControlClient::epsv_port(c.say("EPSV"));
  // Three ports from 40000 are 40000 to 40002. The lower bound also catches the 0 that epsv_port
  // gives for a wrong reply.
  ASSERT_GE(port, 40000);
  ASSERT_LE(port, 40002);
  // The transfer is requested before anyone dials, so the file is already waiting for a data call
  // when the intruder comes.
  ASSERT_EQ(c.say("RETR \\pub\\data.bin").substr(0, 4), "150 ");
  // The intruder calls first: the call is not taken and gets no data.
  int intruder = c.dial("10.0.0.3", port, 3000);
  EXPECT_LT(intruder, 0) << "a call from another address is not taken";
  if (intruder >= 0) {
    EXPECT_EQ(ControlClient::read_all(intruder), "");
    close(intruder);
  }
  // The caller's own call gets the file.
  int own = c.dial(kernel_address, port, 10000);
  ASSERT_GE(own, 0);
  EXPECT_TRUE(ControlClient::read_all(own) == data);
  close(own);
  // Has to be read here; left unread, it would be taken for the answer to the first PORT below and
  // shift all later replies by one.
  EXPECT_EQ(c.reply(), "226 File sent OK");
  tsy->command("tcp status");
  EXPECT_NE(tsy->console().screen().find("data call from 10.0.0.3:"), std::string::npos) << tsy->console().screen();
  EXPECT_NE(tsy->console().screen().find("refused: not the caller's address"), std::string::npos);
  // Data ports naming anything but the caller are refused.
  struct refusal_case {
    const char* line;
    const char* reply;
  };
  const refusal_case refusals[] = {
      {"PORT 10,0,0,3,4,1", "504 Data go only to your own address"},
      {"PORT 127,0,0,1,4,1", "504 Data go only to your own address"},
      {"PORT 10,0,0,1,0,25", "504 Data port below 1024 refused"},
      {"EPRT |1|10.0.0.3|1025|", "504 Data go only to your own address"},
      {"EPRT |1|10.0.0.1|22|", "504 Data port below 1024 refused"},
      {"EPRT |2|::1|1025|", "522 Network protocol not supported, use (1)"},
  };
  for (const auto& f : refusals) EXPECT_EQ(c.say(f.line), f.reply) << f.line;
  EXPECT_EQ(c.say("QUIT"), "221 Goodbye!");
}

// An ended call holds no passive port, also while its control connection
// waits out TIME_WAIT: ten times more quick calls than the range has ports
// each get one.
TEST_F(FtpdPassivePeerTest, quick_pasv_log_ins_ten_times_the_range_leave_it_free) {
  ASSERT_NO_FATAL_FAILURE(start({}, " passive 40000 ports 20"));
  for (int i = 0; i < 200; ++i) {
    ControlClient c(*net);
    // A port of its own for each call: the 4-tuple of an ended call is in
    // TIME_WAIT on tessary's side.
    uint16_t port = static_cast<uint16_t>(21000 + i);
    ASSERT_TRUE(c.log_in(port)) << i;
    // Each call's log line is read off the console as it comes: tessary's
    // writes to its terminal block once the terminal's buffer is full (about
    // 130 calls' lines), and with them the whole program, line and timers.
    ASSERT_TRUE(tsy->console().wait_for("10.0.0.1:" + std::to_string(port) + " - joe logged in")) << i;
    std::string r = c.say(i % 2 ? "PASV" : "EPSV");
    ASSERT_TRUE(r.substr(0, 4) == "227 " || ControlClient::epsv_port(r) != 0) << i << ": " << r;
    ASSERT_EQ(c.say("QUIT"), "221 Goodbye!") << i;
  }
  ControlClient last(*net);
  ASSERT_TRUE(last.log_in());
  EXPECT_EQ(last.say("PASV").substr(0, 4), "227 ");
  int listening = 0;
  for (const auto& l : tsy->tcb_lines())
    if (l.find("10.0.0.2:400") != std::string::npos && (l.find("Listen") != std::string::npos || l.find("LISTEN") != std::string::npos))
      ++listening;
  EXPECT_EQ(listening, 1) << "only the last call's listener";
}

TEST_F(FtpdPassivePeerTest, a_thousand_pasv_in_a_row_leave_memstat_where_it_was) {
  ASSERT_NO_FATAL_FAILURE(start());
  unsigned long before = tsy->settled_memstat_total();
  // A nonzero start also means that the initial 0 of after can't pass for a match.
  ASSERT_GT(before, 0u);
  {
    // The inner block ends the client's life, and with it the control socket, before memory is
    // measured again.
    ControlClient c(*net);
    ASSERT_TRUE(c.log_in());
    std::regex form(R"(227 Entering Passive Mode \(10,0,0,2,[0-9]+,[0-9]+\))");
    for (int i = 0; i < 1000; ++i) {
      // Even rounds send EPSV and odd ones PASV, 500 of each, with no data call made to any of the
      // ports.
      std::string r = c.say(i % 2 ? "PASV" : "EPSV");
      ASSERT_TRUE(std::regex_match(r, form) || ControlClient::epsv_port(r) != 0) << i << ": " << r;
    }
    std::vector<std::string> lines = tsy->tcb_lines();
    int listening = 0;
    for (const auto& l : lines)
      if (l.find("10.0.0.2:5") != std::string::npos && (l.find("Listen") != std::string::npos || l.find("LISTEN") != std::string::npos))
        ++listening;
    EXPECT_EQ(listening, 1) << "one listener for the call";
    EXPECT_EQ(c.say("QUIT"), "221 Goodbye!");
  }
  // The call waits out its closing wait before its record goes.
  unsigned long after = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until && (after = tsy->settled_memstat_total()) != before) usleep(500000);
  // The loop looks about every half second and stops at the first match or after 60 seconds; after
  // then holds the last reading, so a leak shows as the two totals.
  EXPECT_EQ(after, before);
}

// Listings of 10,000 entries stream whole and well formed in both types
// (each line ends in one CR LF, the count is right) while the kernel's
// pings, ten a second's hundredth apart, are answered throughout; a LIST
// of a 4096-byte path is answered and the call goes on.
TEST_F(FtpdPassivePeerTest, listings_of_ten_thousand_entries_stream_whole_while_pings_are_answered) {
  constexpr int entries = 10000;
  ASSERT_NO_FATAL_FAILURE(start());
  std::filesystem::create_directories(in_root("pub/many"));
  for (int i = 0; i < entries; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "pub/many/entry-%05d.txt", i);
    tsy->root().write(name, "x");
  }
  ControlClient c(*net);
  ASSERT_TRUE(c.log_in());
  struct listing_case {
    const char* type;
    const char* command;
  };
  const listing_case cases[] = {{"TYPE A", "MLSD"}, {"TYPE I", "MLSD"}, {"TYPE A", "LIST"}, {"TYPE I", "LIST"}};
  std::regex fact(R"(type=file;size=1;modify=[0-9]{14}; entry-[0-9]{5}\.txt)");
  const std::string entry = R"(entry-[0-9]{5}\.txt +1 +[ 0-9]{2}:[0-9]{2} [ 0-9]{2}/[0-9]{2}/[0-9]{2})";
  std::regex pair(entry + "   " + entry);
  for (const listing_case& lc : cases) {
    SCOPED_TRACE(std::string(lc.type) + " " + lc.command);
    ASSERT_EQ(c.say(lc.type).substr(0, 4), "200 ");
    uint16_t port = ControlClient::epsv_port(c.say("EPSV"));
    ASSERT_NE(port, 0);
    int data = c.dial(kernel_address, port, 10000);
    ASSERT_GE(data, 0);
    pid_t ping = net->spawn_in_ns({"ping", "-n", "-q", "-c", "300", "-i", "0.01", "-W", "2", tessary_address},
                                  work.file("ping.txt"));
    ASSERT_EQ(c.say(std::string(lc.command) + " \\pub\\many").substr(0, 4), "150 ");
    std::string listing = ControlClient::read_all(data);
    close(data);
    EXPECT_EQ(c.reply(), "226 File sent OK");
    int status = -1;
    ASSERT_TRUE(net->wait_pid(ping, std::chrono::seconds(30), &status));
    std::string pinged = read_file(work.file("ping.txt"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pinged, m, std::regex(R"(300 packets transmitted, ([0-9]+) received)"))) << pinged;
    EXPECT_GE(std::stoi(m[1]), 290) << pinged;
    ASSERT_TRUE(std::regex_search(pinged, m, std::regex(R"(= [0-9.]+/[0-9.]+/([0-9.]+)/)"))) << pinged;
    EXPECT_LT(std::stod(m[1]), 1000.0) << "a ping waited a second behind the listing: " << pinged;
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = listing.find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(listing.substr(at, end - at));
    EXPECT_EQ(at, listing.size()) << "the listing ends in CR LF";
    std::size_t bad = 0;
    std::string first_bad;
    bool mlsd = lc.command[0] == 'M';
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      bool ok = l.find_first_of("\r\n") == std::string::npos;
      if (mlsd) {
        ok = ok && std::regex_match(l, fact);
      } else if (i + 1 < lines.size()) {
        // Two entries to a line.
        ok = ok && std::regex_match(l, pair);
      }
      if (!ok && bad++ == 0) first_bad = l;
    }
    EXPECT_EQ(bad, 0u) << "first: [" << first_bad << "]";
    ASSERT_EQ(lines.size(), mlsd ? std::size_t{entries} : std::size_t{entries / 2 + 1});
    if (!mlsd) {
      EXPECT_EQ(lines.back().substr(0, 13), "10000 files. ") << lines.back();
    }
  }
  // A path longer than any buffer: an answer, and the call goes on.
  uint16_t port = ControlClient::epsv_port(c.say("EPSV"));
  ASSERT_NE(port, 0);
  int data = c.dial(kernel_address, port, 10000);
  std::string r = c.say("LIST " + std::string(4096, 'a'));
  if (r.substr(0, 4) == "150 ") {
    ASSERT_GE(data, 0);
    ControlClient::read_all(data);
    EXPECT_EQ(c.reply().substr(0, 4), "226 ");
  } else {
    EXPECT_EQ(r[0], '5') << r;
  }
  if (data >= 0) close(data);
  EXPECT_EQ(c.say("NOOP").substr(0, 4), "200 ");
}

}  // namespace
}  // namespace tessary::test
