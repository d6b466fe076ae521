// tessary's FTP client against real servers over the SLIP line: vsftpd
// (active mode, anonymous log-in, a drive of its own) for log-in, dir,
// binary transfers both ways and ASCII conversion, refused transfers that
// leave every local file as it was, passive mode after a refusal before
// log-in, and a server killed mid-get on a lossy line; and a server played
// by the test on the kernel's own sockets for the connections that end
// badly (a data connection reset, a server that vanishes mid-transfer).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/kernel_socket.h"
#include "tests/peer/peer_net.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

// A fixed seed gives the same bytes in each run, so a failure can be repeated. The values cover
// the whole byte range, CR, LF and 0 included, and any conversion in a binary transfer would show
// up in the comparison.
std::string random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Unix text of many lines of different lengths.
std::string unix_text(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), '.') + "\n";
  return s;
}

// Expects text with bare LFs: "a\n" becomes "a\r\n", but a line that already ended in CR LF would
// get a second CR.
std::string with_crlf(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c == '\n') s += '\r';
    s += c;
  }
  return s;
}

void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement. The
  // chmod after it sets the mode without regard to the umask, so that the server's user can read
  // the file.
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

// Whether a process holds the file open.
bool holds_open(pid_t pid, const std::string& path) {
  // The links in /proc/<pid>/fd name resolved paths, so the wanted path is resolved first. A
  // descriptor closed during the walk is skipped through its own error code. When the process is
  // gone the walk is empty and the answer is false.
  std::error_code ec;
  std::string want = std::filesystem::weakly_canonical(path, ec).string();
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.string() == want) return true;
  }
  return false;
}

class FtpClientPeerTest : public PeerTest {
 protected:
  // The server was spawned through net, so it is stopped before the base class takes down what it
  // owns. Either may be absent, when the peer did not start or the test was skipped.
  void TearDown() override {
    if (net && vsftpd_ > 0) net->stop(vsftpd_);
    PeerTest::TearDown();
  }

  // vsftpd on 10.0.0.1:21 in the foreground: anonymous log-in with a
  // password asked for, the drive its temporary directory (not writable
  // itself; "pub" takes uploads), active mode from port 20, ASCII
  // conversion on downloads only, so that an ASCII upload is stored as
  // it crossed the wire.
  void start_vsftpd(const std::string& data_modes = "port_enable=YES\nconnect_from_port_20=YES\npasv_enable=NO\n") {
    // A skip or a failed assertion leaves this function but not the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE and ask IsSkipped() afterwards. A uid of
    // 0 is ftp_uid's way of saying that there is no such user.
    if (access("/usr/sbin/vsftpd", X_OK) != 0 || ftp_uid() == 0)
      GTEST_SKIP() << "vsftpd and its user ftp are needed";
    ::chmod(ftp_root_.path().c_str(), 0755);
    std::filesystem::create_directory(ftp_root_.file("pub"));
    // Anonymous sessions act as the user ftp, so uploads need a directory that user owns. A group
    // of -1 leaves the group as it is.
    ASSERT_EQ(::chown(ftp_root_.file("pub").c_str(), ftp_uid(), static_cast<gid_t>(-1)), 0);
    std::string conf = work_.file("vsftpd.conf");
    // data_modes is placed in the middle of the file, so it has to consist of whole lines and end
    // with a line end. The stream closes with the statement, before the server reads the file.
    std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=10.0.0.1\nbackground=NO\n"
                           "anonymous_enable=YES\nno_anon_password=NO\nlocal_enable=NO\n"
                           "anon_root=" << ftp_root_.path() << "\n"
                           "write_enable=YES\nanon_upload_enable=YES\nanon_umask=022\n"
                        << data_modes <<
                           "ascii_download_enable=YES\nascii_upload_enable=NO\n"
                           "dirmessage_enable=NO\nhide_ids=YES\n"
                           // Every command the server is given, for the
                           // tests to read back.
                           "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
                           "vsftpd_log_file=" << work_.file("vsftpd.log") << "\n"
                           "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                           // A session left behind by a failed test ends by itself.
                           "idle_session_timeout=30\ndata_connection_timeout=30\n";
    vsftpd_ = net->spawn_in_ns({"/usr/sbin/vsftpd", conf}, work_.file("vsftpd.out"));
    ASSERT_GT(vsftpd_, 0);
    // Spawning returns before the server has bound its port. Without the wait a test could call
    // too early and be refused.
    ASSERT_TRUE(net->wait_listening(21, 5s)) << "vsftpd did not listen: " << read_file(work_.file("vsftpd.out"));
  }

  static uid_t ftp_uid() {
    std::ifstream in("/etc/passwd");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("ftp:", 0) == 0) {
        // The search from position 4 finds the colon after the password field. For
        // "ftp:x:107:65534:" a is 5 and b is 9, so the three characters from 6 on, "107", are the
        // uid.
        std::size_t a = line.find(':', 4), b = line.find(':', a + 1);
        return static_cast<uid_t>(std::stoul(line.substr(a + 1, b - a - 1)));
      }
    return 0;
  }

  pty_session& con() { return tsy->console(); }

  // The commands vsftpd was given, as its protocol log shows them.
  std::vector<std::string> server_commands() {
    // The log is read afresh on each call, so the result grows as the session goes on. A line
    // holds the client's address and then the command, both in quotes; the 4 steps over the quote,
    // comma, blank and quote between them, and the closing quote is dropped.
    std::vector<std::string> out;
    std::ifstream in(work_.file("vsftpd.log"));
    for (std::string line; std::getline(in, line);) {
      std::size_t at = line.find("FTP command: Client \"");
      if (at == std::string::npos) continue;
      std::size_t start = line.find("\", \"", at);
      if (start == std::string::npos) continue;
      std::string command = line.substr(start + 4);
      if (!command.empty() && command.back() == '"') command.pop_back();
      out.push_back(command);
    }
    return out;
  }
  bool server_was_given(const std::string& prefix) {
    for (const std::string& c : server_commands())
      if (c.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  // Types a line in the session and waits for a text that follows it;
  // shown_ is what the screen showed from the line on.
  void say(const std::string& line, const std::string& until, std::chrono::milliseconds timeout = 10s) {
    // The start and the mark are taken before the line is typed, so text from earlier commands
    // cannot satisfy the wait. A failed wait ends say() only: a test that must not go on has to
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    std::size_t start = con().screen().size();
    con().mark();
    con().type_line(line);
    bool seen = con().wait_for(until, timeout);
    shown_ = con().screen().substr(start);
    ASSERT_TRUE(seen) << "after '" << line << "' no '" << until << "' in: " << shown_;
  }

  std::size_t memstat_total() { return tsy->memstat_total(); }

  // Every file under tessary's drive root, by its path there, with its
  // bytes.
  std::map<std::string, std::string> local_files() {
    std::map<std::string, std::string> files;
    const std::filesystem::path root = tsy->root().path();
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file()) files[std::filesystem::relative(e.path(), root).string()] = read_file(e.path());
    return files;
  }
  // The temporary file a get receives into, while there is one.
  std::string receiving_file() {
    for (const auto& e : std::filesystem::directory_iterator(tsy->root().path()))
      if (e.path().filename().string().rfind("~tsy", 0) == 0) return e.path().string();
    return "";
  }
  // The byte count of the last progress line drawn ("\rN bytes, ..." or
  // "\rN of M bytes, ..."), or 0.
  std::uintmax_t progress_count() {
    const std::string& s = con().screen();
    std::size_t at = s.size();
    for (int i = 0; i < 100000 && at > 0; ++i) {
      at = s.rfind('\r', at - 1);
      if (at == std::string::npos) return 0;
      if (at + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[at + 1])))
        return std::strtoull(s.c_str() + at + 1, nullptr, 10);
    }
    return 0;
  }
  // Waits until a get has received at least n bytes: its temporary file is
  // there and its progress line counts them (the file holds them only once
  // the client's write buffer is flushed).
  bool wait_received(std::uintmax_t n, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::string temp = receiving_file();
      if (!temp.empty() && progress_count() >= n) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      con().drain(50ms);
    }
  }

  void log_in_anonymously() {
    say("ftp kernel", "Enter user name: ");
    say("anonymous", "Password: ");
    // Typed without say(), whose failure message would repeat the password. The check after the
    // log-in covers the whole screen, not just the part since the mark.
    con().mark();
    con().type_line("secret-word");
    ASSERT_TRUE(con().wait_for("230 ", 10s)) << con().since_mark();
    EXPECT_EQ(con().screen().find("secret-word"), std::string::npos) << "the password is never shown";
  }

  // The served tree is kept apart from the server's configuration, log and output, so those never
  // turn up in a listing or match a pattern.
  temp_dir ftp_root_, work_;
  pid_t vsftpd_ = -1;
  std::string shown_;
};

TEST_F(FtpClientPeerTest, log_in_list_and_move_four_mebibytes_each_way_byte_for_byte) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  constexpr std::size_t size = 4u << 20;
  const std::string down = random_bytes(size, 1), up = random_bytes(size, 2);
  write_file(ftp_root_.file("big.bin"), down);
  tsy->root().write("up.bin", up);
  ASSERT_NO_FATAL_FAILURE(start_vsftpd());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(log_in_anonymously());

  say("dir", "Get complete, ");
  EXPECT_NE(shown_.find("big.bin\r\n"), std::string::npos) << shown_;
  say("type i", "200 ");

  auto t0 = std::chrono::steady_clock::now();
  say("get big.bin", "Get complete, " + std::to_string(size) + " bytes received, binary\r\n", 90s);
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(read_file(tsy->root().file("big.bin")) == down) << "the fetched file differs";

  say("put up.bin pub/up.bin", "Put complete, " + std::to_string(size) + " bytes sent, binary\r\n", 90s);
  auto t2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(con().wait_for("226 ", 10s)) << con().since_mark();
  EXPECT_TRUE(read_file(ftp_root_.file("pub/up.bin")) == up) << "the stored file differs";
  std::printf("4 MiB get %.1f s, put %.1f s\n", std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());

  say("quit", "221 ");
  ASSERT_TRUE(con().wait_for("Closed (Normal)\r\ntessary> ", 10s)) << con().since_mark();
}

TEST_F(FtpClientPeerTest, ascii_type_sends_unix_text_as_crlf_lines_and_stores_it_back_as_unix_text) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  const std::string text = unix_text(3000);
  const std::string wire = with_crlf(text);
  write_file(ftp_root_.file("unix.txt"), text);
  tsy->root().write("local.txt", text);
  ASSERT_NO_FATAL_FAILURE(start_vsftpd());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(log_in_anonymously());
  say("type", "Ascii\r\n");

  // Down: the server turns each LF into CR LF, the client drops the CRs.
  say("get unix.txt fetched.txt", "Get complete, " + std::to_string(wire.size()) + " bytes received, ascii\r\n", 30s);
  EXPECT_TRUE(read_file(tsy->root().file("fetched.txt")) == text);

  // Up: the server stores what came over the wire.
  say("put local.txt pub/stored.txt", "Put complete, " + std::to_string(wire.size()) + " bytes sent, ascii\r\n", 30s);
  ASSERT_TRUE(con().wait_for("226 ", 10s)) << con().since_mark();
  EXPECT_TRUE(read_file(ftp_root_.file("pub/stored.txt")) == wire);
  say("quit", "Closed (Normal)");
}

// vsftpd's data modes: passive only (PORT refused), active only.
const char* const passive_only = "port_enable=NO\npasv_enable=YES\npasv_min_port=30000\npasv_max_port=30100\n";
const char* const active_only = "port_enable=YES\nconnect_from_port_20=YES\npasv_enable=NO\n";

// Occurrences are counted without overlap: "aa" is found twice in "aaaa". The text looked for must
// not be empty, as an empty one is found again at the same place and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class FtpClientModesPeerTest : public FtpClientPeerTest {
 protected:
  // Waits until the screen since the mark shows the text n times.
  bool wait_count(const std::string& text, std::size_t n, std::chrono::seconds timeout) {
    // The caller sets the mark first, since the count starts there. The count is tested before the
    // clock, and more than n occurrences are accepted as well. drain() takes in new output,
    // without which the screen would not change.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count_of(con().since_mark(), text) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      con().drain(100ms);
    }
    return true;
  }

  // Looks anywhere in a logged command, while server_was_given() compares its beginning. That
  // makes it the stronger check when a word must not have reached the server at all.
  bool server_line_holds(const std::string& part) {
    for (const std::string& c : server_commands())
      if (c.find(part) != std::string::npos) return true;
    return false;
  }

  // Twenty files of different sizes go up with mput and come back with
  // mget, each byte for byte, with the data connections the mode asks for.
  void twenty_files_both_ways(const char* server_modes, const char* client_mode, const char* asked,
                              const char* never) {
    ASSERT_NO_FATAL_FAILURE(start_peer());
    std::filesystem::create_directory(tsy->root().file("out"));
    std::filesystem::create_directory(tsy->root().file("back"));
    std::vector<std::string> contents;
    for (int i = 0; i < 20; ++i) {
      // The sizes run from 700 bytes for f0 to 700 + 19 * 1531 = 29789 for f19, and each file has
      // its own seed, so contents that ended up under the wrong name would not match.
      contents.push_back(random_bytes(700 + static_cast<std::size_t>(i) * 1531, 50 + static_cast<uint32_t>(i)));
      tsy->root().write("out/f" + std::to_string(i) + ".bin", contents.back());
    }
    // Lies in the same directory but does not fit *.bin, so it shows that mput applies the
    // pattern.
    tsy->root().write("out/skip.txt", "not a .bin");
    ASSERT_NO_FATAL_FAILURE(start_vsftpd(server_modes));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(log_in_anonymously());
    say(client_mode, "Passive mode ");
    say("type i", "200 ");
    say("cd pub", "250 ");
    say("lcd out", "Local directory /out\r\n");

    // Marked by hand and not sent with say(), because the counts below must begin at the mput line
    // and one text to wait for would not cover twenty files.
    con().mark();
    con().type_line("mput *.bin");
    ASSERT_TRUE(wait_count("Put complete, ", 20, 90s)) << con().since_mark();
    // Each stored file has its own 226. Waiting for the last of them makes sure that the server is
    // done before its files are read, and that the batch is over before the next command.
    ASSERT_TRUE(wait_count("226 ", 20, 10s)) << con().since_mark();
    EXPECT_EQ(con().since_mark().find("skip.txt"), std::string::npos);
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(read_file(ftp_root_.file("pub/f" + std::to_string(i) + ".bin")) == contents[static_cast<std::size_t>(i)])
          << "stored f" << i;

    // The leading slash counts from the client's root. A plain "back" would be looked for under
    // /out.
    say("lcd /back", "Local directory /back\r\n");
    con().mark();
    con().type_line("mget *.bin");
    ASSERT_TRUE(wait_count("Get complete, ", 20, 90s)) << con().since_mark();
    ASSERT_TRUE(wait_count("226 ", 21, 10s)) << con().since_mark();  // the names, then each file
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(read_file(tsy->root().file("back/f" + std::to_string(i) + ".bin")) == contents[static_cast<std::size_t>(i)])
          << "fetched f" << i;
    // An answered pwd shows that the batch has ended and lines go to the server again.
    say("pwd", "257 ");
    // The server's log proves which way was used; the screen alone would not show a first try that
    // was refused and then replaced.
    EXPECT_TRUE(server_was_given(asked)) << "the data connections were asked for with " << asked;
    EXPECT_FALSE(server_was_given(never)) << never << " was never sent";
    say("quit", "Closed (Normal)");
  }
};

TEST_F(FtpClientModesPeerTest, passive_mode_moves_twenty_files_each_way_where_the_server_refuses_port) {
  // With PORT refused by the server a finished transfer must have used a passive connection. That
  // PORT is missing from the log also shows that the client did not try it first.
  twenty_files_both_ways(passive_only, "passive on", "EPSV", "PORT");
}

TEST_F(FtpClientModesPeerTest, active_mode_moves_twenty_files_each_way_where_the_server_refuses_passive) {
  // The reverse case: with passive mode switched off the client has to go straight to PORT,
  // without asking for EPSV first.
  twenty_files_both_ways(active_only, "passive off", "PORT", "EPSV");
}

TEST_F(FtpClientModesPeerTest, abort_at_9600_baud_ends_a_get_with_one_closing_line_and_refused_lines_stay_here) {
  bridge_options slow;
  slow.baud = 9600;
  ASSERT_NO_FATAL_FAILURE(start_peer(slow));
  constexpr std::size_t size = 60000;
  write_file(ftp_root_.file("big.bin"), random_bytes(size, 9));
  ASSERT_NO_FATAL_FAILURE(start_vsftpd(passive_only));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(log_in_anonymously());
  say("type i", "200 ", 20s);
  say("get", "Usage: get remotefile [localfile]\r\n");
  tsy->root().write("big.bin", "the old big.bin");

  con().mark();
  con().type_line("get big.bin");
  ASSERT_TRUE(con().wait_for("150 ", 30s)) << con().since_mark();
  ASSERT_TRUE(wait_received(2000, 30s)) << con().since_mark();
  const std::string temp = receiving_file();
  say("dir", "Transfer in progress; only ABORT is acceptable\r\n");
  EXPECT_EQ(shown_.find("Only valid"), std::string::npos) << "one refusal: " << shown_;

  con().mark();
  const std::size_t abort_at = con().screen().size();
  con().type_line("abort");
  ASSERT_TRUE(con().wait_for("Get aborted\r\n", 20s)) << con().since_mark();
  EXPECT_FALSE(holds_open(con().pid(), temp));
  // The server answers the transfer and ABOR; then it takes commands again.
  con().type_line("pwd");
  ASSERT_TRUE(con().wait_for("257 ", 30s)) << con().since_mark();
  std::string after = con().screen().substr(abort_at);
  EXPECT_EQ(count_of(after, "Get aborted"), 1u) << after;
  EXPECT_EQ(after.find("Get complete"), std::string::npos) << after;
  EXPECT_EQ(after.find("226 "), std::string::npos) << "no line says the transfer completed: " << after;
  EXPECT_EQ(after.find("426 "), std::string::npos) << after;
  EXPECT_EQ(read_file(tsy->root().file("big.bin")), "the old big.bin") << "an aborted get replaces nothing";
  EXPECT_EQ(receiving_file(), "") << "and leaves no file of its own";

  EXPECT_TRUE(server_line_holds("ABOR")) << "ABOR reached the server";
  EXPECT_FALSE(server_line_holds("get")) << "the refused get stayed here";
  EXPECT_FALSE(server_line_holds("dir")) << "the refused dir stayed here";
  EXPECT_FALSE(server_line_holds("LIST"));
  say("quit", "Closed (Normal)", 30s);
}

TEST_F(FtpClientModesPeerTest, at_9600_baud_the_progress_line_moves_and_the_rate_line_agrees_with_its_figures) {
  bridge_options slow;
  slow.baud = 9600;
  ASSERT_NO_FATAL_FAILURE(start_peer(slow));
  constexpr std::size_t size = 30000;
  const std::string content = random_bytes(size, 11);
  write_file(ftp_root_.file("big.bin"), content);
  ASSERT_NO_FATAL_FAILURE(start_vsftpd(passive_only));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(log_in_anonymously());
  say("type i", "200 ", 20s);
  // The session's record file, from here on.
  con().f10();
  ASSERT_TRUE(con().wait_for("tessary> "));
  EXPECT_NE(tsy->command("record rec.txt").find("Recording into rec.txt"), std::string::npos);
  con().type_line("");

  con().mark();
  const std::size_t get_at = con().screen().size();
  con().type_line("get big.bin");
  ASSERT_TRUE(con().wait_for("(30000 bytes)", 30s)) << con().since_mark();
  EXPECT_TRUE(con().wait_for(" of 30000 bytes, ", 2s)) << "a progress line within 2 s of the 150: " << con().since_mark();
  ASSERT_TRUE(con().wait_for("Get complete, 30000 bytes received, binary\r\n", 90s)) << con().since_mark();
  ASSERT_TRUE(con().wait_for(" bytes/s\r\n", 5s)) << con().since_mark();
  std::string shown = con().screen().substr(get_at);
  EXPECT_GE(count_of(shown, " of 30000 bytes, "), 3u) << "the line moves: " << shown;

  std::smatch m;
  const std::regex rate_line("\n([0-9]+) bytes in ([0-9]+)\\.([0-9]{3}) s, ([0-9]+) bytes/s\r\n");
  ASSERT_TRUE(std::regex_search(shown, m, rate_line)) << shown;
  double bytes = std::stod(m[1]), seconds = std::stod(m[2]) + std::stod(m[3]) / 1000, rate = std::stod(m[4]);
  EXPECT_EQ(bytes, static_cast<double>(size));
  ASSERT_GT(seconds, 0);
  EXPECT_NEAR(bytes / seconds, rate, rate * 0.05) << m[0];
  std::printf("9600 baud get: %s", m[0].str().substr(1).c_str());
  EXPECT_TRUE(read_file(tsy->root().file("big.bin")) == content);

  con().f10();
  ASSERT_TRUE(con().wait_for("tessary> "));
  EXPECT_NE(tsy->command("record off").find("Recording off"), std::string::npos);
  std::string record = read_file(tsy->root().file("rec.txt"));
  EXPECT_EQ(record.find("bytes/s"), std::string::npos) << record;
  EXPECT_EQ(record.find('\r'), std::string::npos) << record;
  con().type_line("");
  say("quit", "Closed (Normal)", 30s);
}

// The processes whose parent, or parent's parent and so on, is pid.
std::vector<pid_t> descendants(pid_t pid) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path().string() + "/stat");
    std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2)
      parent[static_cast<pid_t>(std::stol(name))] = static_cast<pid_t>(ppid);
  }
  std::vector<pid_t> out;
  for (const auto& [child, up] : parent) {
    pid_t p = up;
    for (int depth = 0; depth < 16 && p > 1; ++depth) {
      if (p == pid) {
        out.push_back(child);
        break;
      }
      auto it = parent.find(p);
      p = it == parent.end() ? 0 : it->second;
    }
  }
  return out;
}

class FtpClientRefusalPeerTest : public FtpClientModesPeerTest {};

TEST_F(FtpClientRefusalPeerTest, refused_gets_recv_mget_and_puts_leave_every_local_file_byte_for_byte) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  tsy->root().write("readme.txt", "the old readme\n");
  tsy->root().write("secret.txt", "the local secret\n");
  tsy->root().write("up.txt", "to be stored\n");
  std::filesystem::create_directory(tsy->root().file("sub"));
  tsy->root().write("sub/keep.txt", "kept\n");
  write_file(ftp_root_.file("a.txt"), "the server's a\n");
  // Owned by root and readable by no one else: the anonymous user's RETR
  // of it is refused.
  write_file(ftp_root_.file("secret.txt"), "the server's secret\n", 0600);
  ASSERT_NO_FATAL_FAILURE(start_vsftpd(passive_only));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(log_in_anonymously());
  const auto before = local_files();
  ASSERT_EQ(before.count("hosts.net"), 1u);

  struct {
    const char* line;
    const char* until;
    const char* reply;  // the server's refusal, none when nothing is sent
  } cases[] = {
      {"get nosuch.txt readme.txt", "Get aborted\r\n", "550 "},
      {"get nosuch.txt \\hosts.net", "Get aborted\r\n", "550 "},
      {"recv nosuch.txt readme.txt", "Get aborted\r\n", "550 "},
      {"get pub", "Get aborted\r\n", "550 "},  // a directory on the server
      {"get secret.txt", "Get aborted\r\n", "550 "},
      {"type i", "200 ", nullptr},
      {"get secret.txt sub/keep.txt", "Get aborted\r\n", "550 "},
      {"put up.txt", "Put aborted\r\n", "553 "},  // the server's root takes no uploads
      {"put missing.txt pub/missing.txt", "Can't read missing.txt\r\n", nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(say(c.line, c.until, 30s));
    if (c.reply) {
      EXPECT_NE(shown_.find(c.reply), std::string::npos) << c.line << ": " << shown_;
    }
    EXPECT_TRUE(local_files() == before) << c.line << ": a local file changed: " << shown_;
  }
  EXPECT_FALSE(server_line_holds("missing.txt")) << "a put whose file cannot be read sends nothing";

  // An mget of one file that can be read and one that cannot: the first is
  // fetched, the second leaves the local file of its name as it was.
  ASSERT_NO_FATAL_FAILURE(say("mget *.txt", "get secret.txt\r\n", 30s));
  ASSERT_TRUE(con().wait_for("Get aborted\r\n", 30s)) << con().since_mark();
  ASSERT_NO_FATAL_FAILURE(say("pwd", "257 ", 30s));
  auto after = local_files();
  EXPECT_EQ(after["a.txt"], "the server's a\n");
  after.erase("a.txt");
  EXPECT_TRUE(after == before) << "only a.txt is new";
  say("quit", "Closed (Normal)", 30s);
}

TEST_F(FtpClientRefusalPeerTest, after_a_dir_refused_before_log_in_the_next_transfers_are_still_passive) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  write_file(ftp_root_.file("a.txt"), "the server's a\n");
  ASSERT_NO_FATAL_FAILURE(start_vsftpd(passive_only));
  if (IsSkipped()) return;
  say("ftp kernel", "Enter user name: ");
  // Not a user this server takes: the session is at its commands, not
  // logged in.
  say("nobody", "530 ", 20s);
  ASSERT_NO_FATAL_FAILURE(say("dir", "Get aborted\r\n", 20s));
  EXPECT_NE(shown_.find("530 "), std::string::npos) << shown_;
  ASSERT_NO_FATAL_FAILURE(say("passive", "Passive mode on\r\n"));
  say("user anonymous", "331 ", 20s);
  say("pass secret-word", "230 ", 20s);
  ASSERT_NO_FATAL_FAILURE(say("dir", "Get complete, ", 30s));
  EXPECT_NE(shown_.find("229 Entering Extended Passive Mode"), std::string::npos) << shown_;
  EXPECT_NE(shown_.find("a.txt"), std::string::npos) << shown_;
  // In ASCII type vsftpd sends the line with its CR.
  ASSERT_NO_FATAL_FAILURE(say("get a.txt", "Get complete, 16 bytes received, ascii\r\n", 30s));
  EXPECT_EQ(read_file(tsy->root().file("a.txt")), "the server's a\n");
  say("pwd", "257 ", 20s);
  EXPECT_FALSE(server_was_given("PORT")) << "the session never fell back to PORT";
  EXPECT_FALSE(server_was_given("PASV")) << "nor to PASV";
  EXPECT_GE(count_of([&] {
              std::string all;
              for (const std::string& command : server_commands()) all += command + "\n";
              return all;
            }(), "EPSV\n"),
            3u);
  say("quit", "Closed (Normal)", 30s);
}

TEST_F(FtpClientRefusalPeerTest, a_server_killed_mid_get_on_a_lossy_line_leaves_the_old_file_as_it_was) {
  bridge_options lossy;
  lossy.baud = 19200;
  lossy.drop_rate = 1e-4;
  lossy.drop_seed = 18;
  ASSERT_NO_FATAL_FAILURE(start_peer(lossy));
  constexpr std::size_t size = 200000;
  write_file(ftp_root_.file("big.bin"), random_bytes(size, 18));
  tsy->root().write("big.bin", "the old big.bin");
  ASSERT_NO_FATAL_FAILURE(start_vsftpd(passive_only));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(log_in_anonymously());
  say("type i", "200 ", 30s);
  con().mark();
  con().type_line("get big.bin");
  ASSERT_TRUE(wait_received(20000, 90s)) << con().since_mark();
  const std::string temp = receiving_file();
  // The session's processes go at once; the kernel ends their connections
  // with what it still holds to send, then a FIN.
  std::vector<pid_t> session = descendants(vsftpd_);
  ASSERT_FALSE(session.empty());
  for (pid_t p : session) kill(p, SIGKILL);
  ASSERT_TRUE(con().wait_for("Get aborted\r\n", 120s)) << con().since_mark();
  ASSERT_TRUE(con().wait_for("tessary> ", 60s)) << con().since_mark();
  EXPECT_EQ(con().since_mark().find("Get complete"), std::string::npos) << con().since_mark();
  EXPECT_EQ(read_file(tsy->root().file("big.bin")), "the old big.bin") << "the old file is intact";
  EXPECT_FALSE(std::filesystem::exists(temp)) << "the temporary file is gone";
  EXPECT_EQ(receiving_file(), "");
}

// A server played on the kernel's sockets: the control connection on
// 10.0.0.1:2121, data connections to where PORT says.
class ScriptedServer {
 public:
  // Nothing can be reported from a constructor except through ok_, so a test has to check ok()
  // before it uses the server. The socket is made inside the peer's namespace, where the kernel's
  // address exists. If that failed, bind and listen are not tried.
  ScriptedServer(PeerNet& net) : net_(net) {
    listener_ = net.socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = ipv4_address(kernel_address, 2121);
    ok_ = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 1) == 0;
  }
  // Closes what is still open. close_data() and close_control() set their descriptor to -1, so it
  // is not closed a second time here.
  ~ScriptedServer() {
    for (int fd : {listener_, control_, data_})
      if (fd >= 0) close(fd);
  }
  bool ok() const { return ok_; }

  bool accept_control() {
    // Bounded to 10 s, so a client that never calls makes the test fail instead of hanging it.
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    control_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return control_ >= 0;
  }
  void send(const std::string& text) { send_all(control_, text); }
  // The next control line without its CR LF; empty after the time limit.
  std::string line() {
    // The limit holds for the whole line, not for each read. Bytes behind the line stay in
    // buffered_: when PORT and RETR come in one read, the first call returns PORT and the next
    // returns RETR without touching the socket. A closed connection also gives an empty string.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::size_t eol = buffered_.find("\r\n");
      if (eol != std::string::npos) {
        std::string l = buffered_.substr(0, eol);
        buffered_.erase(0, eol + 2);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{control_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
      char buf[512];
      ssize_t n = read(control_, buf, sizeof buf);
      if (n <= 0) return "";
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Connects to the socket a PORT line names; a receive buffer size other
  // than 0 keeps the window small, so that a sender cannot run ahead.
  bool connect_data(const std::string& port_line, int rcvbuf = 0) {
    sockaddr_in a;
    if (!port_address(port_line, a)) return false;
    data_ = net_.socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The buffer size has to be set before connect(), because the window is offered during the
    // handshake. The two time limits after it keep a silent client from blocking the test for
    // good.
    if (rcvbuf) setsockopt(data_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{10, 0};
    setsockopt(data_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(data_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return connect(data_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Starts a connection to the socket a PORT line names from another
  // address of the kernel's; returns the socket at once (not waiting for
  // an answer), or -1.
  int call_from(const char* from, const std::string& port_line) {
    sockaddr_in a;
    if (!port_address(port_line, a)) return -1;
    int fd = net_.socket_in_ns(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Binding before the connect fixes the source address; port 0 lets the kernel choose a free
    // one. The socket does not block, so connect() returns before there is an answer. The
    // descriptor belongs to the caller, who closes it.
    sockaddr_in me = ipv4_address(from, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // EINPROGRESS
    return fd;
  }
  void send_data(const std::string& bytes) { send_all(data_, bytes); }
  // An ordinary close sends a FIN, which is how a get learns in stream mode that the file is
  // complete.
  void close_data() {
    close(data_);
    data_ = -1;
  }
  // Reads at least n bytes from the data connection (bounded by its
  // receive time limit); returns how many came.
  std::size_t read_data(std::size_t n) {
    // Can return more than n, as each read takes up to 4096 bytes. A result below n means that the
    // connection ended or the time limit passed.
    std::size_t got = 0;
    char buf[4096];
    while (got < n) {
      ssize_t r = read(data_, buf, sizeof buf);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }
  // End a connection with a reset rather than a FIN.
  void reset_data() { close_with_reset(data_); }
  void reset_control() { close_with_reset(control_); }
  void close_control() {
    close(control_);
    control_ = -1;
  }

 private:
  // The socket a PORT line names; false when the line is no PORT line.
  static bool port_address(const std::string& port_line, sockaddr_in& a) {
    unsigned h[4], p[2];
    // All six numbers must be there. The last two are the high and the low byte of the port:
    // "16,226" gives 16 << 8 | 226 = 4322.
    if (std::sscanf(port_line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6)
      return false;
    std::string host = std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." + std::to_string(h[3]);
    a = ipv4_address(host.c_str(), static_cast<uint16_t>(p[0] << 8 | p[1]));
    return true;
  }
  static void send_all(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      // A send may take only part of the bytes, so the loop goes on from where it stopped.
      // MSG_NOSIGNAL turns writing to a connection the client has closed into an error instead of
      // a signal that would kill the test program. Errors end the loop quietly.
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // A reference: the server must not outlive the peer net. The tests keep it as a local variable,
  // which is gone before TearDown.
  PeerNet& net_;
  int listener_ = -1, control_ = -1, data_ = -1;
  bool ok_ = false;
  std::string buffered_;
};

class FtpClientEndingsTest : public FtpClientPeerTest {
 protected:
  // Opens a session to the scripted server and logs in; the session name
  // is an address, so the host cache keeps nothing of it.
  void log_in(ScriptedServer& server) {
    // Client and server move in step: each line is read from the control connection before its
    // reply goes out, and each reply is seen on the screen before the next line is typed. That
    // keeps the later line() calls from picking up a leftover of the log-in.
    con().mark();
    con().type_line("ftp [10.0.0.1 2121");
    ASSERT_TRUE(server.accept_control());
    server.send("220 scripted\r\n");
    ASSERT_TRUE(con().wait_for("Enter user name: "));
    con().type_line("u");
    EXPECT_EQ(server.line(), "USER u");
    server.send("331 password\r\n");
    ASSERT_TRUE(con().wait_for("Password: "));
    con().type_line("pw");
    EXPECT_EQ(server.line(), "PASS pw");
    server.send("230 in\r\n");
    ASSERT_TRUE(con().wait_for("230 in\r\n"));
    // This server plays active mode: the client offers PORT.
    con().type_line("passive off");
    ASSERT_TRUE(con().wait_for("Passive mode off\r\n"));
    con().type_line("type i");
    EXPECT_EQ(server.line(), "TYPE I");
    server.send("200 binary\r\n");
    ASSERT_TRUE(con().wait_for("200 binary\r\n"));
  }
};

TEST_F(FtpClientEndingsTest, a_data_connection_reset_mid_get_closes_the_file_and_the_session_goes_back_to_commands) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  ScriptedServer server(*net);
  ASSERT_TRUE(server.ok());
  std::size_t before = memstat_total();
  ASSERT_NO_FATAL_FAILURE(log_in(server));

  tsy->root().write("part.bin", "the old part.bin");
  con().mark();
  con().type_line("get remote.bin part.bin");
  std::string port = server.line();
  EXPECT_EQ(server.line(), "RETR remote.bin");
  ASSERT_TRUE(server.connect_data(port)) << port;
  server.send("150 here it comes\r\n");
  server.send_data(random_bytes(20000, 3));
  ASSERT_TRUE(con().wait_for("150 here it comes\r\n"));
  // Let some of it arrive before the reset.
  ASSERT_TRUE(wait_received(1, 10s)) << con().since_mark();
  const std::string temp = receiving_file();
  server.reset_data();
  ASSERT_TRUE(con().wait_for("Get aborted\r\n")) << con().since_mark();
  EXPECT_FALSE(holds_open(con().pid(), temp)) << "the local file is closed";
  EXPECT_EQ(read_file(tsy->root().file("part.bin")), "the old part.bin") << "a get cut short replaces nothing";
  EXPECT_EQ(receiving_file(), "");

  server.send("426 connection broken\r\n");
  ASSERT_TRUE(con().wait_for("426 connection broken\r\n"));
  con().type_line("pwd");
  EXPECT_EQ(server.line(), "pwd") << "the session takes commands again";
  server.send("257 \"/\"\r\n");
  ASSERT_TRUE(con().wait_for("257 \"/\"\r\n"));

  con().type_line("quit");
  EXPECT_EQ(server.line(), "QUIT");
  server.send("221 bye\r\n");
  server.close_control();
  ASSERT_TRUE(con().wait_for("Closed (Normal)\r\ntessary> ")) << con().since_mark();
  EXPECT_EQ(memstat_total(), before) << "the record, the session and both connections are gone";
}

TEST_F(FtpClientEndingsTest, a_server_that_vanishes_mid_put_leaves_no_open_file_and_no_record) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  tsy->root().write("up.bin", random_bytes(1u << 20, 4));
  ScriptedServer server(*net);
  ASSERT_TRUE(server.ok());
  std::size_t before = memstat_total();
  ASSERT_NO_FATAL_FAILURE(log_in(server));

  con().mark();
  con().type_line("put up.bin");
  std::string port = server.line();
  EXPECT_EQ(server.line(), "STOR up.bin");
  // With a small receive buffer the client can send only as fast as the test reads. Most of the
  // mebibyte is then still unsent when the connections are reset.
  ASSERT_TRUE(server.connect_data(port, 4096)) << port;
  server.send("150 send it\r\n");
  EXPECT_GE(server.read_data(8192), 8192u);
  // Makes sure that the file is open at this point; without it the later check that it is closed
  // would prove nothing.
  ASSERT_TRUE(holds_open(con().pid(), tsy->root().file("up.bin"))) << "the put is under way";
  // Both connections go down with a reset, the data connection first, so the session loses its
  // transfer and then its control connection in quick succession.
  server.reset_data();
  server.reset_control();
  ASSERT_TRUE(con().wait_for("Closed (Reset)\r\ntessary> ")) << con().since_mark();
  EXPECT_FALSE(holds_open(con().pid(), tsy->root().file("up.bin")));
  std::string sessions = tsy->command("session");
  EXPECT_EQ(sessions.find("FTP"), std::string::npos) << sessions;
  EXPECT_EQ(memstat_total(), before) << "the record, the session and both connections are gone";
}

TEST_F(FtpClientEndingsTest, a_caller_other_than_the_server_gets_no_data_connection) {
  ASSERT_NO_FATAL_FAILURE(start_peer());
  ns_result r = net->run_in_ns({"ip", "address", "add", "10.0.0.3/32", "dev", net->tun_name()});
  ASSERT_EQ(r.status, 0) << r.out;
  ScriptedServer server(*net);
  ASSERT_TRUE(server.ok());
  ASSERT_NO_FATAL_FAILURE(log_in(server));

  con().type_line("get remote.txt got.txt");
  std::string port = server.line();
  EXPECT_EQ(server.line(), "RETR remote.txt");
  int stranger = server.call_from("10.0.0.3", port);
  ASSERT_GE(stranger, 0);
  pollfd p{stranger, POLLOUT, 0};
  EXPECT_EQ(poll(&p, 1, 500), 0) << "the stranger's call is never answered";
  close(stranger);

  ASSERT_TRUE(server.connect_data(port)) << "the server still reaches the port";
  server.send("200 PORT ok\r\n150 here\r\n");
  server.send_data("hello\n");
  server.close_data();
  server.send("226 sent\r\n");
  ASSERT_TRUE(con().wait_for("Get complete, 6 bytes received, binary\r\n")) << con().since_mark();
  EXPECT_EQ(read_file(tsy->root().file("got.txt")), "hello\n");
}

}  // namespace
}  // namespace tessary::test
