// The FTP server against real clients on the kernel's side of the line:
// inetutils-ftp, tnftp, lftp and curl in active mode, and a small scripted
// client for the ways a transfer can break.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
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
    "# peer tests\n"
    "joe secret \\pub 1 \\incoming 7\n"
    "anon * \\pub 1\n";

constexpr std::size_t big_size = 4 << 20;

class FtpdPeerTest : public PeerTest {
 protected:
  void start(const std::map<std::string, std::string>& files = {}) {
    tessary_options o;
    o.extra_lines = "start ftp\n";
    o.files["ftpusers"] = users;
    ASSERT_NO_FATAL_FAILURE(start_peer({}, o));
    std::filesystem::create_directories(tsy->root().file("pub"));
    std::filesystem::create_directories(tsy->root().file("incoming"));
    for (const auto& [name, content] : files) tsy->root().write(name, content);
  }
  std::string in_root(const std::string& rel) { return tsy->root().file(rel); }
  void put_root(const std::string& rel, const std::string& content) { tsy->root().write(rel, content); }

  // The arena's free total as memstat shows it.
  long memstat_total() { return static_cast<long>(tsy->memstat_total()); }
  // Descriptors of tessary's that name a file below the drive root.
  int open_files_in_root() {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(tsy->console().pid()) + "/fd";
    std::string root = std::filesystem::canonical(tsy->root().path()).string();
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path(), ec).string();
      if (!ec && target.rfind(root + "/", 0) == 0) ++n;
    }
    return n;
  }
  // Waits (bounded) until no FTP call or data connection is left but the
  // listener and connections waiting out TIME_WAIT.
  bool calls_gone(std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string s;
    while (std::chrono::steady_clock::now() < until) {
      s = tsy->command("tcp status");
      bool busy = false;
      std::size_t at = 0;
      for (std::size_t end; (end = s.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = s.substr(at, end - at);
        if ((line.find("10.0.0.2:21 ") != std::string::npos || line.find("10.0.0.2:20 ") != std::string::npos) &&
            line.find("Listen") == std::string::npos && line.find("LISTEN") == std::string::npos &&
            line.find("TIME_WAIT") == std::string::npos && line.find("Time wait") == std::string::npos)
          busy = true;
      }
      if (!busy) return true;
      usleep(200000);
    }
    ADD_FAILURE() << s;
    return false;
  }

  temp_dir work;
};

TEST_F(FtpdPeerTest, curl_fetches_and_stores_4_mib_byte_for_byte_and_manages_files) {
  std::string big = pattern_bytes(big_size, 1);
  ASSERT_NO_FATAL_FAILURE(start({{"pub/big.bin", big}}));
  auto t0 = std::chrono::steady_clock::now();
  ns_result r = net->run_in_ns({"curl", "-sS", "-v", "-P", kernel_address, "--user", "joe:secret", "-o",
                                work.file("big.out"), "ftp://10.0.0.2/%5Cpub/big.bin"},
                               std::chrono::seconds(60));
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r.status, 0) << r.out;
  std::printf("4 MiB fetched in %.1f s\n", secs);
  EXPECT_TRUE(read_file(work.file("big.out")) == big) << "the fetched file differs";
  work.write("up.bin", pattern_bytes(big_size, 2));
  r = net->run_in_ns({"curl", "-sS", "-P", kernel_address, "--user", "joe:secret", "-T", work.file("up.bin"),
                      "ftp://10.0.0.2/up.bin"},
                     std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(in_root("incoming/up.bin")) == pattern_bytes(big_size, 2)) << "the stored file differs";
  // Directories and deletion where the users file allows them, not elsewhere.
  r = net->run_in_ns({"curl", "-sS", "-v", "-P", kernel_address, "--user", "joe:secret", "-Q", "MKD \\incoming\\made",
                      "-Q", "DELE \\incoming\\up.bin", "ftp://10.0.0.2/"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::filesystem::is_directory(in_root("incoming/made")));
  EXPECT_FALSE(std::filesystem::exists(in_root("incoming/up.bin")));
  r = net->run_in_ns({"curl", "-sS", "-v", "-P", kernel_address, "--user", "joe:secret", "-Q", "RMD \\incoming\\made",
                      "ftp://10.0.0.2/"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(std::filesystem::exists(in_root("incoming/made")));
  r = net->run_in_ns({"curl", "-sS", "-v", "-P", kernel_address, "--user", "joe:secret", "-Q", "DELE \\pub\\big.bin",
                      "ftp://10.0.0.2/%5Cpub/"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("550 Permission denied"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(in_root("pub/big.bin")));
}

TEST_F(FtpdPeerTest, inetutils_ftp_logs_in_lists_moves_4_mib_and_is_refused_where_it_must_be) {
  std::string data = pattern_bytes(big_size, 3);
  ASSERT_NO_FATAL_FAILURE(start({{"pub/data.bin", data}, {"pub/notes.txt", "one\ntwo\n"}}));
  work.write("local.bin", pattern_bytes(big_size, 4));
  std::string script = "user joe secret\nbinary\nget /pub/data.bin " + work.file("got.bin") + "\nput " +
                       work.file("local.bin") + " stored.bin\nmkdir newdir\nrmdir newdir\nmkdir keep\n" +
                       "ascii\nget /pub/notes.txt " + work.file("notes.txt") + "\ncd /pub\ndir\nnlist\nquit\n";
  work.write("script", script);
  ns_result r = net->run_in_ns({"sh", "-c", "inetutils-ftp -n -v 10.0.0.2 < " + work.file("script")},
                               std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("230 Logged in"), std::string::npos) << r.out;
  EXPECT_TRUE(read_file(work.file("got.bin")) == data) << r.out;
  EXPECT_TRUE(read_file(in_root("incoming/stored.bin")) == pattern_bytes(big_size, 4)) << r.out;
  EXPECT_EQ(read_file(work.file("notes.txt")), "one\ntwo\n");
  EXPECT_TRUE(std::filesystem::is_directory(in_root("incoming/keep")));
  EXPECT_FALSE(std::filesystem::exists(in_root("incoming/newdir")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(data\.bin +4,194,304 )"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(2 files\. [0-9,]+ bytes free)"))) << r.out;
  EXPECT_NE(r.out.find("data.bin\nnotes.txt\n"), std::string::npos) << r.out;
  // A wrong password and an unknown user.
  for (const char* who : {"user joe guess\n", "user nobody secret\n"}) {
    work.write("bad", std::string(who) + "quit\n");
    r = net->run_in_ns({"sh", "-c", "inetutils-ftp -n -v 10.0.0.2 < " + work.file("bad")});
    EXPECT_NE(r.out.find("550 Permission denied"), std::string::npos) << who << r.out;
    EXPECT_EQ(r.out.find("230 "), std::string::npos) << who << r.out;
  }
}

TEST_F(FtpdPeerTest, tnftp_and_lftp_fetch_and_store_in_active_mode) {
  std::string data = pattern_bytes(big_size, 5);
  ASSERT_NO_FATAL_FAILURE(start({{"pub/data.bin", data}}));
  work.write("up1.bin", pattern_bytes(big_size, 6));
  work.write("up2.bin", pattern_bytes(big_size, 7));
  tsy->root().write("pub/data2.bin", pattern_bytes(big_size, 8));
  work.write("small", "small\n");
  work.write("tnftp.script", "user joe secret\nbinary\nget /pub/data.bin " + work.file("tn.bin") + "\nput " +
                                 work.file("up1.bin") + " up1.bin\nput " + work.file("small") + " gone\ndelete gone\nquit\n");
  ns_result r = net->run_in_ns({"sh", "-c", "tnftp -n -A -v 10.0.0.2 < " + work.file("tnftp.script")},
                               std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(work.file("tn.bin")) == data) << r.out;
  EXPECT_TRUE(read_file(in_root("incoming/up1.bin")) == pattern_bytes(big_size, 6)) << r.out;
  EXPECT_NE(r.out.find("250 File deleted"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(in_root("incoming/gone")));
  // lftp reads its data connection in bursts, and the kernel holds its
  // acknowledgments while data waits unread; with the default window of
  // 2048 bytes only two segments are ever in flight, so 4 MiB takes half
  // a minute on this unpaced line. A larger window is what a user on a fast
  // line sets.
  tsy->command("tcp window 16384");
  r = net->run_in_ns({"lftp", "-c",
                      "set ftp:passive-mode off; set ftp:use-feat off; set ftp:use-site-utime off; "
                      "set ftp:use-mdtm off; set ftp:use-size off; set net:max-retries 1; "
                      "open -u joe,secret 10.0.0.2; get /pub/data2.bin -o " + work.file("lf.bin") +
                          "; put " + work.file("up2.bin") + " -o up2.bin; ls /pub"},
                     std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(work.file("lf.bin")) == pattern_bytes(big_size, 8)) << r.out;
  EXPECT_TRUE(read_file(in_root("incoming/up2.bin")) == pattern_bytes(big_size, 7)) << r.out;
  EXPECT_NE(r.out.find("data.bin"), std::string::npos) << r.out;
}

// A client of the test's own on the kernel's side, for the ways a transfer
// can break: it logs in, names a data port with PORT and starts a
// transfer, then resets or vanishes. Every wait is bounded.
class RawClient {
 public:
  explicit RawClient(PeerNet& net) : net_(net) {}
  ~RawClient() {
    for (int fd : {control_, listener_, data_})
      if (fd >= 0) close(fd);
  }
  bool connect_server() {
    control_ = net_.socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (control_ < 0) return false;
    sockaddr_in to = ipv4_address(tessary_address, 21);
    return connect(control_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  // The next reply line, without its line end; empty after 10 s.
  std::string reply() {
    return read_line(control_, got_, std::chrono::seconds(10));
  }
  std::string say(const std::string& line) { return say_line(control_, got_, line, std::chrono::seconds(10)); }
  // USER, PASS, TYPE I and a PORT for a fresh listening port.
  bool log_in_and_listen() {
    if (reply().substr(0, 4) != "220 " || say("USER joe").substr(0, 4) != "331 " ||
        say("PASS secret").substr(0, 4) != "230 " || say("TYPE I").substr(0, 4) != "200 ")
      return false;
    listener_ = net_.socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in here = ipv4_address(kernel_address, 0);
    socklen_t len = sizeof here;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&here), &len) != 0)
      return false;
    unsigned port = ntohs(here.sin_port);
    return say("PORT 10,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 255)).substr(0, 4) ==
           "200 ";
  }
  // Waits for the server's data connection.
  bool accept_data() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    data_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return data_ >= 0;
  }
  std::size_t read_data(std::size_t at_least) {
    std::size_t total = 0;
    char buf[4096];
    for (int i = 0; i < 10000 && total < at_least; ++i) {
      pollfd p{data_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t n = read(data_, buf, sizeof buf);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    return total;
  }
  bool write_data(std::size_t n) {
    std::string bytes(n, 'x');
    return write(data_, bytes.data(), n) == static_cast<ssize_t>(n);
  }
  // Close with a reset instead of a FIN.
  void reset_data() { close_with_reset(data_); }
  void reset_control() { close_with_reset(control_); }

 private:
  PeerNet& net_;
  int control_ = -1, listener_ = -1, data_ = -1;
  std::string got_;
};

TEST_F(FtpdPeerTest, a_broken_transfer_is_answered_and_leaves_no_open_file_or_record) {
  ASSERT_NO_FATAL_FAILURE(start({{"pub/big.bin", pattern_bytes(1 << 20, 8)}}));
  ASSERT_TRUE(calls_gone());
  long before = memstat_total();
  ASSERT_GT(before, 0);
  {
    // The client resets the data connection of a RETR halfway.
    RawClient c(*net);
    ASSERT_TRUE(c.connect_server());
    ASSERT_TRUE(c.log_in_and_listen());
    EXPECT_EQ(c.say("RETR \\pub\\big.bin").substr(0, 4), "150 ");
    ASSERT_TRUE(c.accept_data());
    EXPECT_GE(c.read_data(20000), 20000u);
    c.reset_data();
    EXPECT_EQ(c.reply(), "425 Data connection reset");
    EXPECT_EQ(c.say("PWD"), "257 \"\\incoming\" is current directory") << "commands go on";
    c.reset_control();
  }
  EXPECT_TRUE(calls_gone());
  EXPECT_EQ(open_files_in_root(), 0);
  {
    // The client resets the data connection of a STOR halfway.
    RawClient c(*net);
    ASSERT_TRUE(c.connect_server());
    ASSERT_TRUE(c.log_in_and_listen());
    EXPECT_EQ(c.say("STOR part.bin").substr(0, 4), "150 ");
    ASSERT_TRUE(c.accept_data());
    EXPECT_TRUE(c.write_data(30000));
    usleep(300000);
    c.reset_data();
    EXPECT_EQ(c.reply(), "425 Data connection reset");
    EXPECT_EQ(c.say("PWD"), "257 \"\\incoming\" is current directory");
    EXPECT_EQ(open_files_in_root(), 0) << "the half-stored file is closed";
    c.reset_control();
  }
  EXPECT_TRUE(calls_gone());
  {
    // The client vanishes in the middle of a STOR: both its connections
    // are reset.
    RawClient c(*net);
    ASSERT_TRUE(c.connect_server());
    ASSERT_TRUE(c.log_in_and_listen());
    EXPECT_EQ(c.say("STOR gone.bin").substr(0, 4), "150 ");
    ASSERT_TRUE(c.accept_data());
    EXPECT_TRUE(c.write_data(30000));
    usleep(300000);
    c.reset_data();
    c.reset_control();
  }
  EXPECT_TRUE(calls_gone());
  EXPECT_EQ(open_files_in_root(), 0);
  // A broken STOR stores nothing: neither part of the file nor the hidden
  // one it was written into.
  for (const auto& e : std::filesystem::directory_iterator(in_root("incoming")))
    ADD_FAILURE() << "left in incoming: " << e.path().filename();
  // Every record and connection of the calls, all ended by resets, has
  // gone back to the arena.
  long after = -1;
  for (int i = 0; i < 50 && (after = memstat_total()) != before; ++i) usleep(100000);
  EXPECT_EQ(after, before) << tsy->command("tcp status");
}

TEST_F(FtpdPeerTest, sixteen_clients_fetching_at_once_all_finish_byte_for_byte) {
  std::string data = pattern_bytes(256 << 10, 9);
  ASSERT_NO_FATAL_FAILURE(start({{"pub/shared.bin", data}}));
  std::vector<pid_t> pids;
  for (int i = 0; i < 16; ++i) {
    pid_t p = net->spawn_in_ns({"curl", "-sS", "-P", kernel_address, "--user", "anon:guest@example", "-o",
                                work.file("c" + std::to_string(i)), "ftp://10.0.0.2/%5Cpub/shared.bin"},
                               work.file("log" + std::to_string(i)));
    ASSERT_GT(p, 0);
    pids.push_back(p);
  }
  for (int i = 0; i < 16; ++i) {
    int status = -1;
    EXPECT_TRUE(net->wait_pid(pids[i], std::chrono::seconds(90), &status)) << i;
    EXPECT_EQ(status, 0) << i << ": " << read_file(work.file("log" + std::to_string(i)));
    EXPECT_TRUE(read_file(work.file("c" + std::to_string(i))) == data) << "client " << i;
  }
  // The log shows each call and log-in, but not what was given as the
  // password.
  tsy->command("");
  const std::string& screen = tsy->console().screen();
  std::size_t opens = 0;
  for (std::size_t at = 0; (at = screen.find(" - anon logged in, anonymous", at)) != std::string::npos; ++at) ++opens;
  EXPECT_EQ(opens, 16u) << screen;
  EXPECT_NE(screen.find(" - RETR \\pub\\shared.bin"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("guest@example"), std::string::npos) << screen;
}

// curl uploads onto a disk that fills (a small tmpfs on \incoming, in a
// mount namespace the test makes; tessary, started after it, works in it):
// curl is told 452, not a network fault, and the old file stays whole.
TEST_F(FtpdPeerTest, curl_storing_onto_a_full_disk_is_told_452_and_the_old_file_stays) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace";
  ASSERT_NO_FATAL_FAILURE(start());
  std::string disk = in_root("incoming");
  ASSERT_EQ(mount("tessary-full", disk.c_str(), "tmpfs", 0, "size=64k"), 0);
  std::string old = pattern_bytes(16384, 3);
  put_root("incoming/old.bin", old);
  work.write("up.bin", pattern_bytes(200000, 4));
  for (const char* how : {"-T", "--append"}) {
    std::vector<std::string> argv{"curl", "-sS", "-v", "-P", kernel_address, "--user", "joe:secret", "-T", work.file("up.bin")};
    if (std::string(how) == "--append") argv.push_back("--append");
    argv.push_back("ftp://10.0.0.2/old.bin");
    ns_result r = net->run_in_ns(argv, std::chrono::seconds(60));
    EXPECT_NE(r.status, 0) << how << r.out;
    EXPECT_NE(r.out.find("< 452 Disk full; file not stored"), std::string::npos) << how << r.out;
    EXPECT_EQ(r.out.find("< 425"), std::string::npos) << how << r.out;
    EXPECT_TRUE(read_file(in_root("incoming/old.bin")) == old) << how << ": the old file changed";
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(disk)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"old.bin"}) << how;
  }
  umount2(disk.c_str(), MNT_DETACH);
}

// tessary's own client against tessary's own server, over the host's
// loopback: mget of a pattern in another directory fetches every file the
// NLST names, since each name comes with its path.
TEST_F(FtpdPeerTest, the_own_client_mgets_a_pattern_in_another_directory_from_the_own_server) {
  ASSERT_NO_FATAL_FAILURE(start({{"pub/a.txt", "first\n"}, {"pub/b.txt", "second\n"}, {"pub/c.doc", "not this"}}));
  std::filesystem::create_directories(in_root("got"));
  pty_session& con = tsy->console();
  auto say = [&](const std::string& line, const std::string& until) {
    con.mark();
    con.type_line(line);
    ASSERT_TRUE(con.wait_for(until, std::chrono::seconds(20))) << line << ": " << con.since_mark();
  };
  ASSERT_NO_FATAL_FAILURE(say("ftp 10.0.0.2", "Enter user name: "));
  ASSERT_NO_FATAL_FAILURE(say("joe", "Password: "));
  ASSERT_NO_FATAL_FAILURE(say("secret", "230 "));
  ASSERT_NO_FATAL_FAILURE(say("cd \\incoming", "257 "));
  ASSERT_NO_FATAL_FAILURE(say("lcd got", "Local directory /got"));
  con.mark();
  con.type_line("mget \\pub\\*.txt");
  ASSERT_TRUE(con.wait_for("b.txt", std::chrono::seconds(30))) << con.since_mark();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until && read_file(in_root("got/b.txt")) != "second\n") usleep(200000);
  std::string shown = con.since_mark();
  EXPECT_EQ(shown.find("550"), std::string::npos) << shown;
  EXPECT_EQ(read_file(in_root("got/a.txt")), "first\n") << shown;
  EXPECT_EQ(read_file(in_root("got/b.txt")), "second\n") << shown;
  EXPECT_FALSE(std::filesystem::exists(in_root("got/c.doc")));
}

}  // namespace
}  // namespace tessary::test
