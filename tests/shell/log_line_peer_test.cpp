// Output that no key asked for reaches the screen in the pass of the main
// loop that made it: the FTP server's log lines for a call from the
// kernel, with nothing typed in between, in command mode and while the
// user sits in an FTP session whose server says nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/harness/kernel_socket.h"
#include "tests/peer/peer_net.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

class LogLinePeerTest : public PeerTest {};

TEST_F(LogLinePeerTest, the_ftp_servers_log_lines_show_with_no_key_pressed) {
  tessary_options o;
  o.extra_lines = "start ftp\n";
  ASSERT_NO_FATAL_FAILURE(start_peer({}, o));
  pty_session& con = tsy->console();
  // A quiet server on the kernel's side for the second round: the user
  // sits in an FTP session to it that shows nothing.
  int quiet = net->socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(quiet, 0);
  int one = 1;
  setsockopt(quiet, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in q = ipv4_address(kernel_address, 2121);
  ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&q), sizeof q), 0);
  ASSERT_EQ(listen(quiet, 1), 0);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      con.mark();
      con.type_line("ftp [10.0.0.1 2121");
      ASSERT_TRUE(con.wait_for("Established\r\n", 10s)) << con.since_mark();
    }
    con.drain(200ms);
    con.mark();
    int fd = net->socket_in_ns(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a = ipv4_address(tessary_address, 21);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // No key is pressed from here on: only the main loop's own passes can
    // bring the lines out.
    EXPECT_TRUE(con.wait_for(" - open FTP\r\n", 5s)) << "round " << round << ": " << con.since_mark();
    close(fd);
    EXPECT_TRUE(con.wait_for(" - close FTP\r\n", 5s)) << "round " << round << ": " << con.since_mark();
  }
  close(quiet);
}

}  // namespace
}  // namespace tessary::test
