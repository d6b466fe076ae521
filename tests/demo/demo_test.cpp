// The demo end to end, without root or hardware: tessary runs on a drive
// root made from demo/root, its COM1 is slirpgw started through the exec:
// form, and the peers are sockets of this test on the machine's loopback.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/demo/demo_support.h"
#include "tests/harness/pty_session.h"

namespace tessary::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"brdslip.net", "hosts.net", "ftpusers"}) {
      std::string content = read_file(std::string(DEMO_ROOT_DIR) + "/" + f);
      ASSERT_FALSE(content.empty()) << "demo/root/" << f << " is missing";
      root.write(f, content);
    }
    telnet_port = free_loopback_port();
    ASSERT_GT(telnet_port, 0);
    pty_options o;
    o.argv = {TESSARY_BIN};
    o.env["TESSARY_ROOT"] = root.path();
    // The gateway leads the session of its pseudo-terminal, and tessary's
    // exit hangs that up: the read ends, the gateway exits, and the SIGCONT
    // of the hang-up can arrive while LeakSanitizer stops the process for
    // its check at exit, which then waits for ever. The gateway's own leak
    // checks run in the GatewayLine tests, off a terminal.
    o.env["TESSARY_COM1"] = std::string("exec:env ASAN_OPTIONS=detect_leaks=0 ") + SLIRPGW_BIN + " --hostfwd tcp:" +
                            std::to_string(telnet_port) + ":23" + more_forwards + " --log " + root.file("gw.log");
    tsy = std::make_unique<pty_session>(o);
    ASSERT_TRUE(tsy->started());
    ASSERT_TRUE(tsy->wait_for("tessary> ")) << tsy->screen();
    // The gateway answering a ping shows that it is up, its forward bound.
    tsy->type_line("ping gateway");
    ASSERT_TRUE(tsy->wait_for("10.0.2.2: echo reply id 0 seq ")) << tsy->screen();
  }

  void TearDown() override {
    if (!tsy) return;
    tsy->f10();
    tsy->type_line("exit");
    EXPECT_EQ(tsy->wait_exit(seconds(10)), 0) << tsy->screen();
  }

  std::string gateway_log() const { return read_file(root.file("gw.log")); }

  temp_dir root;
  int telnet_port = 0;
  std::string more_forwards;  // further gateway options, set before SetUp
  std::unique_ptr<pty_session> tsy;
};

// The startup file of the demo root gives the address the gateway expects
// and starts the Telnet server.
TEST_F(DemoTest, startup_file_sets_the_gateway_address_and_starts_telnet) {
  tsy->mark();
  tsy->type_line("ip address");
  EXPECT_TRUE(tsy->wait_for("10.0.2.15\r\n")) << tsy->screen();
  tsy->type_line("tcp status");
  // Local and remote sockets are left-aligned in 23 columns.
  EXPECT_TRUE(tsy->wait_for("10.0.2.15:23" + std::string(11, ' ') + "0.0.0.0:0" + std::string(14, ' ') +
                            "Listen (S)"))
      << tsy->screen();
}

TEST_F(DemoTest, telnet_to_a_loopback_listener_through_the_gateway) {
  loopback_listener service;
  ASSERT_GE(service.fd, 0);
  tsy->type_line("telnet gateway " + std::to_string(service.port));
  int call = service.accept_one(seconds(10));
  ASSERT_GE(call, 0) << "no call reached 127.0.0.1:" << service.port << "\n" << tsy->screen();

  tsy->mark();
  ASSERT_TRUE(write_all(call, "Welcome to the machine\r\n"));
  EXPECT_TRUE(tsy->wait_for("Welcome to the machine")) << tsy->screen();

  tsy->type_line("hello from tessary");
  std::string got = read_until(call, "\r\n", seconds(10));
  EXPECT_EQ(got, "hello from tessary\r\n");

  // The service hangs up: the session ends and the prompt comes back.
  tsy->mark();
  close(call);
  EXPECT_TRUE(tsy->wait_for("tessary> ", seconds(10))) << tsy->screen();
}

TEST_F(DemoTest, loopback_client_reaches_the_telnet_server_through_the_forward) {
  tsy->mark();
  int client = connect_loopback(telnet_port);
  ASSERT_GE(client, 0) << "nothing listens on 127.0.0.1:" << telnet_port;
  ASSERT_TRUE(tsy->wait_for("Incoming Telnet session 0 from 10.0.2.2:")) << tsy->screen();

  ASSERT_TRUE(write_all(client, "hello tessary\r\n"));
  tsy->type_line("session 0");
  EXPECT_TRUE(tsy->wait_for("hello tessary")) << tsy->screen();

  tsy->type_line("hello caller");
  std::string got = read_until(client, "\r\n", seconds(10));
  EXPECT_EQ(got, "hello caller\r\n");
  close(client);
}

// Binary data with every byte value, over several segments.
std::string every_byte(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

// tessary's FTP client names its own address in PORT; the gateway makes
// that reachable for a server on the machine's loopback.
TEST_F(DemoTest, ftp_get_and_put_with_a_server_on_loopback) {
  const std::string vsftpd = "/usr/sbin/vsftpd";
  if (access(vsftpd.c_str(), X_OK) != 0) GTEST_SKIP() << "vsftpd is not installed";
  temp_dir ftp;
  ASSERT_EQ(mkdir(ftp.file("pub").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(ftp.file("empty").c_str(), 0755), 0);
  chmod(ftp.file("pub").c_str(), 0777);
  int port = free_loopback_port();
  ftp.write("vsftpd.conf", "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
                               std::to_string(port) +
                               "\nbackground=NO\nrun_as_launching_user=YES\nanonymous_enable=YES\n"
                               "no_anon_password=YES\nanon_root=" + ftp.file("pub") +
                               "\nwrite_enable=YES\nanon_upload_enable=YES\nlocal_enable=NO\n"
                               "seccomp_sandbox=NO\nsecure_chroot_dir=" + ftp.file("empty") +
                               "\nxferlog_enable=NO\nsyslog_enable=NO\n");
  const std::string down = every_byte(5000), up = every_byte(3000).substr(1000);
  ftp.write("pub/down.bin", down);
  root.write("up.bin", up);
  int devnull = open("/dev/null", O_RDWR);
  pid_t server = spawn_on({vsftpd, ftp.file("vsftpd.conf")}, devnull, devnull, ftp.file("vsftpd.err"));
  close(devnull);
  ASSERT_GT(server, 0);
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    int c = connect_loopback(port);
    listening = c >= 0;
    if (c >= 0) close(c);
    else usleep(20000);
  }
  ASSERT_TRUE(listening) << read_file(ftp.file("vsftpd.err"));

  tsy->type_line("ftp gateway " + std::to_string(port));
  EXPECT_TRUE(tsy->wait_for("220 ")) << tsy->screen();
  tsy->type_line("anonymous");
  EXPECT_TRUE(tsy->wait_for("230 ")) << tsy->screen();
  tsy->type_line("type i");
  EXPECT_TRUE(tsy->wait_for("200 ")) << tsy->screen();
  // Active mode first: the gateway rewrites the PORT.
  tsy->mark();
  tsy->type_line("passive off");
  EXPECT_TRUE(tsy->wait_for("Passive mode off")) << tsy->screen();
  tsy->mark();
  tsy->type_line("get down.bin");
  EXPECT_TRUE(tsy->wait_for("226 ")) << tsy->screen() << gateway_log();
  tsy->mark();
  tsy->type_line("put up.bin");
  EXPECT_TRUE(tsy->wait_for("226 ")) << tsy->screen() << gateway_log();
  // Passive mode needs nothing of the gateway: tessary calls the server.
  tsy->mark();
  tsy->type_line("passive on");
  EXPECT_TRUE(tsy->wait_for("Passive mode on")) << tsy->screen();
  tsy->mark();
  tsy->type_line("get down.bin again.bin");
  EXPECT_TRUE(tsy->wait_for("Get complete, 5000 bytes received")) << tsy->screen();
  tsy->mark();
  tsy->type_line("quit");
  EXPECT_TRUE(tsy->wait_for("221 ")) << tsy->screen();
  stop_process(server);

  EXPECT_TRUE(read_file(root.file("down.bin")) == down) << "the file fetched differs";
  EXPECT_TRUE(read_file(root.file("again.bin")) == down) << "the file fetched in passive mode differs";
  EXPECT_TRUE(read_file(ftp.file("pub/up.bin")) == up) << "the file stored differs";
  std::string log = gateway_log();
  EXPECT_NE(log.find("ftp: PORT to 10.0.2.2:" + std::to_string(port) + " names 127.0.0.1:"), std::string::npos)
      << log;
}

// tessary's own FTP server for clients on the machine: its control port
// and its passive range forwarded from the loopback, as scripts/run does,
// and the users file as the README says to make it.
class DemoFtpTest : public DemoTest {
 protected:
  void SetUp() override {
    control_port = free_loopback_port();
    for (int i = 0; i < 20 && pasv_low == 0; ++i) {
      int p = free_loopback_port();
      if (p > 0 && p < 65535 && port_free(p + 1)) pasv_low = p;
    }
    ASSERT_GT(control_port, 0);
    ASSERT_GT(pasv_low, 0);
    more_forwards = " --hostfwd tcp:" + std::to_string(control_port) + ":21";
    for (int p = pasv_low; p < pasv_low + 2; ++p) more_forwards += " --hostfwd tcp:" + std::to_string(p) + ":" + std::to_string(p);
    ASSERT_NO_FATAL_FAILURE(DemoTest::SetUp());
    root.write("ftpusers", read_file(root.file("ftpusers")) + "guest choose-a-password \\pub 1 \\incoming 3\n");
    ASSERT_EQ(mkdir(root.file("incoming").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.file("pub").c_str(), 0755), 0);
    root.write("pub/readme.txt", read_file(std::string(DEMO_ROOT_DIR) + "/pub/readme.txt"));
    tsy->mark();
    tsy->type_line("start ftp passive " + std::to_string(pasv_low) + " ports 2");
    ASSERT_TRUE(tsy->wait_for("tessary> ")) << tsy->screen();
  }
  static bool port_free(int port) {
    int c = connect_loopback(port);
    if (c >= 0) close(c);
    return c < 0;
  }
  // Runs a client on the machine with the file as its input; its exit
  // status, with what it wrote in *out.
  int client(const std::vector<std::string>& argv, const std::string& input, std::string* out) {
    std::vector<std::string> full = argv;
    full[0] = "/usr/bin/" + full[0];  // the Debian programs, by their place
    if (access(full[0].c_str(), X_OK) != 0) {
      *out = full[0] + " is not installed";
      return -1;
    }
    root.write("client.in", input);
    int in = open(root.file("client.in").c_str(), O_RDONLY);
    int o = open(root.file("client.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = spawn_on(full, in, o, root.file("client.err"));
    close(in);
    close(o);
    int status = pid > 0 ? wait_process(pid, seconds(60)) : -1;
    *out = read_file(root.file("client.out")) + read_file(root.file("client.err"));
    return status;
  }
  std::string url(const std::string& path) {
    return "ftp://guest:choose-a-password@127.0.0.1:" + std::to_string(control_port) + path;
  }
  int control_port = 0, pasv_low = 0;
};

TEST_F(DemoFtpTest, clients_on_the_machine_use_the_server_in_passive_mode) {
  const std::string data = every_byte(40000);
  root.write("pub/data.bin", data);
  std::string out;
  // curl: EPSV, then PASV taking the reply's address (which the gateway
  // makes the machine's own), then a store.
  EXPECT_EQ(client({"curl", "-sS", "-v", "-o", root.file("c1.bin"), url("/%5Cpub/data.bin")}, "", &out), 0) << out;
  EXPECT_NE(out.find("229 Entering Extended Passive Mode"), std::string::npos) << out;
  EXPECT_TRUE(read_file(root.file("c1.bin")) == data);
  EXPECT_EQ(client({"curl", "-sS", "-v", "--disable-epsv", "--no-ftp-skip-pasv-ip", "-o", root.file("c2.bin"),
                    url("/%5Cpub/data.bin")},
                   "", &out),
            0)
      << out;
  EXPECT_NE(out.find("227 Entering Passive Mode (127,0,0,1,"), std::string::npos) << out;
  EXPECT_TRUE(read_file(root.file("c2.bin")) == data);
  root.write("up.txt", "stored from the machine\n");
  EXPECT_EQ(client({"curl", "-sS", "-T", root.file("up.txt"), url("/up.txt")}, "", &out), 0) << out;
  EXPECT_EQ(read_file(root.file("incoming/up.txt")), "stored from the machine\n");
  EXPECT_EQ(client({"curl", "-sS", url("/")}, "", &out), 0) << out;
  EXPECT_NE(out.find("up.txt"), std::string::npos) << out;
  // lftp with its defaults.
  EXPECT_EQ(client({"lftp", "-c",
                    "set net:max-retries 1; open -u guest,choose-a-password -p " + std::to_string(control_port) +
                        " 127.0.0.1; ls /pub; get /pub/data.bin -o " + root.file("l.bin")},
                   "", &out),
            0)
      << out;
  EXPECT_NE(out.find("readme.txt"), std::string::npos) << out;
  EXPECT_TRUE(read_file(root.file("l.bin")) == data);
  // tnftp and inetutils-ftp in passive mode.
  const std::string lines = "user guest choose-a-password\nbinary\ndir /pub\nget /pub/data.bin ";
  EXPECT_EQ(client({"tnftp", "-n", "-p", "127.0.0.1", std::to_string(control_port)},
                   lines + root.file("t.bin") + "\nquit\n", &out),
            0)
      << out;
  EXPECT_TRUE(read_file(root.file("t.bin")) == data) << out;
  EXPECT_EQ(client({"inetutils-ftp", "-n", "-v", "-p", "127.0.0.1", std::to_string(control_port)},
                   lines + root.file("i.bin") + "\nquit\n", &out),
            0)
      << out;
  EXPECT_TRUE(read_file(root.file("i.bin")) == data) << out;
  std::string log = gateway_log();
  EXPECT_NE(log.find("ftp: 227 to 10.0.2.2:"), std::string::npos) << log;
}

TEST_F(DemoTest, forward_listens_on_loopback_only_and_ends_with_tessary) {
  int other = connect_loopback(telnet_port, "127.0.0.2");
  EXPECT_LT(other, 0) << "the forward answered on 127.0.0.2";
  if (other >= 0) close(other);

  tsy->type_line("exit");
  EXPECT_EQ(tsy->wait_exit(seconds(10)), 0);
  tsy.reset();
  // The gateway sees the line hang up, ends and gives its port back.
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i) {
    int c = connect_loopback(telnet_port);
    freed = c < 0;
    if (c >= 0) close(c);
    if (!freed) usleep(50000);
  }
  EXPECT_TRUE(freed) << "127.0.0.1:" << telnet_port << " still answers after tessary ended";
  std::string log = gateway_log();
  EXPECT_NE(log.find("line input ended"), std::string::npos) << log;
}

}  // namespace
}  // namespace tessary::test
