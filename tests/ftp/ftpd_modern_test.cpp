// The FTP server's commands for today's clients: the data-port commands
// (PASV, EPSV, EPRT and PORT's refusals), the passive listener and the
// calls it takes, the commands about files (SIZE, MDTM, MLST, MLSD), RNFR
// and RNTO, APPE, REST and ABOR, and the replies about the server itself;
// each through the permission rules, the links and the users file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/timer.h"
#include "ftp/ftp_state.h"
#include "ftp/ftpd_commands.h"
#include "ftp/ftpd_data.h"
#include "ftp/ftpd_facts.h"
#include "ftp/ftpd_guard.h"
#include "ftp/ftpd_listing.h"
#include "services/server_guard.h"
#include "tcp/guard.h"
#include "tcp/tcp_layer_state.h"
#include "tests/ftp/ftpd_fixture.h"

namespace tessary {
namespace {

using test::FtpdFixture;

constexpr ipaddr intruder_addr = 0x0a000009;  // 10.0.0.9

const char* const users_file =
    "ro x \\pub 1\n"
    "cr x \\pub 1 \\in 2\n"
    "rw x \\pub 1 \\in 7\n"
    "all x \\ 7\n";

class FtpdModernTest : public FtpdFixture {
 protected:
  void SetUp() override {
    FtpdFixture::SetUp();
    saved_ = ftp_layer.limit;
    root_.write("ftpusers", users_file);
    root_.mkdir("pub");
    root_.mkdir("public");
    root_.mkdir("in");
    root_.write("pub/a.txt", "0123456789");
    root_.mkdir("pub/sub");
    root_.write("public/b.txt", "not yours");
    root_.write("in/old", "old bytes");
    // A modification time to show: 2026-12-24 10:15:30 UTC.
    utimbuf when{1798107330, 1798107330};
    utime(root_.full("pub/a.txt").c_str(), &when);
    ASSERT_EQ(symlink("../public", root_.full("pub/up").c_str()), 0);
    ASSERT_EQ(symlink("../public/b.txt", root_.full("pub/b-link").c_str()), 0);
    ASSERT_EQ(symlink("../ftpusers", root_.full("in/users").c_str()), 0);
    ASSERT_EQ(link(root_.full("ftpusers").c_str(), root_.full("in/hard").c_str()), 0);
  }
  void TearDown() override {
    ftp_layer.limit = saved_;
    FtpdFixture::TearDown();
  }
  // A call logged in as the user.
  tcb* as(const char* user) {
    tcb* t = call(port_++);
    login(t, user, "x");
    return t;
  }
  void next_port(tcb* t) {
    ++data_port_;
    std::string arg = "10,0,0,1," + std::to_string(data_port_ >> 8) + "," + std::to_string(data_port_ & 0xff);
    ASSERT_EQ(say(t, "PORT " + arg + "\r\n"), "200 Port command okay\r\n");
  }
  // The passive listeners now open.
  static std::vector<tcb*> listeners() {
    std::vector<tcb*> found;
    for (tcb* head : tcp_layer.tcb_table)
      for (tcb* t = head; t; t = t->next)
        if (t->state == tcps_listen && t->conn.local.port != 21) found.push_back(t);
    return found;
  }
  // A call arriving at the listener from the address, as TCP makes it: a
  // copy of the listener, bound to the caller, taking the SYN. Returns it
  // while it is still there.
  tcb* data_call(tcb* listener, ipaddr from, uint16_t from_port) {
    tcb* t = test::tcb_in_state({listener->conn.local, {from, from_port}}, tcps_listen, 2048, listener->on_recv,
                          listener->on_sent, listener->on_state);
    EXPECT_NE(t, nullptr);
    t->user_data = listener->user_data;
    t->flags |= clone_on_syn;
    logged([&] { tcp_set_state(t, tcps_syn_received); });
    return tcb_valid(t) ? t : nullptr;
  }
  void ticks(uint32_t n) {
    logged([&] {
      for (uint32_t i = 0; i < n; ++i) timer_tick();
    });
  }
  void expect_users_file_untouched() {
    EXPECT_EQ(root_.read("ftpusers"), users_file);
    EXPECT_EQ(root_.read("in/hard"), users_file);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(root_.full("in/users"))));
  }

  ftpd_limits saved_{};
  uint16_t port_ = 4000;
  int data_port_ = 3000;
};

class FtpdParsers : public test::ArenaTest {};

TEST_F(FtpdParsers, eprt_and_rest_arguments) {
  struct eprt_case {
    const char* text;
    int result;
    ipaddr address;
    uint16_t port;
  };
  const eprt_case eprt_cases[] = {
      {"|1|10.0.0.1|5282|", 0, 0x0a000001, 5282},
      {"!1!132.235.1.2!6275!", 0, 0x84eb0102, 6275},
      {"|1|255.255.255.255|65535|", 0, 0xffffffff, 65535},
      {"|2|1080::8:800:200C:417A|5282|", -2, 0, 0},
      {"|3|10.0.0.1|5282|", -2, 0, 0},
      {"|1|10.0.0.256|5282|", -1, 0, 0},
      {"|1|10.0.0|5282|", -1, 0, 0},
      {"|1|10.0.0.1.2|5282|", -1, 0, 0},
      {"|1|10.0.0.1|65536|", -1, 0, 0},
      {"|1|10.0.0.1|5282", -1, 0, 0},
      {"|1|10.0.0.1|5282|x", -1, 0, 0},
      {"|1|10.0.0.1||", -1, 0, 0},
      {"|1|10.0.0.1|123456|", -1, 0, 0},
      {"||10.0.0.1|5282|", -1, 0, 0},
      {" 1 10.0.0.1 5282 ", -1, 0, 0},
      {"", -1, 0, 0},
  };
  for (const auto& c : eprt_cases) {
    socket s{7, 7};
    EXPECT_EQ(ftpd_eprt(s, c.text), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(s.address, c.address) << c.text;
      EXPECT_EQ(s.port, c.port) << c.text;
    } else {
      EXPECT_EQ(s.address, 7u) << "a refused argument leaves the socket alone: " << c.text;
    }
  }
  struct rest_case {
    const char* text;
    bool ok;
    uint32_t offset;
  };
  const rest_case rest_cases[] = {
      {"0", true, 0},          {"100", true, 100},   {"4294967295", true, 4294967295u},
      {"4294967296", false, 0}, {"-1", false, 0},    {"+1", false, 0},
      {"", false, 0},           {"12x", false, 0},   {"1 2", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : rest_cases) {
    uint32_t at = 77;
    EXPECT_EQ(ftpd_rest_offset(c.text, at), c.ok) << c.text;
    EXPECT_EQ(at, c.ok ? c.offset : 77u) << c.text;
  }
}

TEST_F(FtpdParsers, fact_lines_and_times) {
  char when[15];
  ftpd_fact_time(when, 1798107330);
  EXPECT_STREQ(when, "20261224101530");
  ftpd_fact_time(when, 0);
  EXPECT_STREQ(when, "19700101000000");
  char line[80];
  ASSERT_TRUE(ftpd_fact_line(line, sizeof line, dos_file_info{false, true, 10, 1798107330}, "a.txt"));
  EXPECT_STREQ(line, "type=file;size=10;modify=20261224101530; a.txt");
  ASSERT_TRUE(ftpd_fact_line(line, sizeof line, dos_file_info{true, false, 4096, 1798107330}, "sub"));
  EXPECT_STREQ(line, "type=dir;modify=20261224101530; sub");
  ASSERT_TRUE(ftpd_fact_line(line, sizeof line, dos_file_info{false, true, 4294967296ull, 0}, "big"));
  EXPECT_STREQ(line, "type=file;size=4294967296;modify=19700101000000; big");
  EXPECT_FALSE(ftpd_fact_line(line, 20, dos_file_info{false, true, 10, 0}, "a.txt")) << "too long is refused";
}

// PORT and EPRT name only the caller's own address at 1024 or above; after
// EPSV ALL no other data-port command is taken.
TEST_F(FtpdModernTest, data_port_commands_refuse_other_hosts_low_ports_and_after_epsv_all) {
  tcb* t = as("rw");
  struct port_case {
    const char* line;
    const char* reply;
    uint16_t port;  // the data port afterwards
  };
  const port_case cases[] = {
      {"EPRT |1|10.0.0.1|5282|", "200 EPRT command okay\r\n", 5282},
      {"EPRT |1|10.0.0.5|5283|", "504 Data go only to your own address\r\n", 5282},
      {"EPRT |1|10.0.0.1|1023|", "504 Data port below 1024 refused\r\n", 5282},
      {"EPRT |1|10.0.0.1|0|", "504 Data port below 1024 refused\r\n", 5282},
      {"EPRT |2|::1|5284|", "522 Network protocol not supported, use (1)\r\n", 5282},
      {"EPRT 10.0.0.1 5285", "501 Bad EPRT syntax\r\n", 5282},
      {"PORT 10,0,0,1,4,0", "200 Port command okay\r\n", 1024},
      {"PORT 127,0,0,1,4,1", "504 Data go only to your own address\r\n", 1024},
      {"PORT 10,0,0,1,3,255", "504 Data port below 1024 refused\r\n", 1024},
      {"EPSV 2", "522 Network protocol not supported, use (1)\r\n", 1024},
      {"EPSV x", "522 Network protocol not supported, use (1)\r\n", 1024},
      {"EPSV ALL", "200 EPSV ALL accepted\r\n", 1024},
      {"PORT 10,0,0,1,4,1", "500 PORT not taken after EPSV ALL\r\n", 1024},
      {"EPRT |1|10.0.0.1|5282|", "500 EPRT not taken after EPSV ALL\r\n", 1024},
      {"PASV", "500 PASV not taken after EPSV ALL\r\n", 1024},
      {"RETR /pub/a.txt", "150 Opening data connection for RETR /pub/a.txt\r\n425 Use EPSV first\r\n", 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(say(t, std::string(c.line) + "\r\n"), c.reply) << c.line;
    EXPECT_EQ(rec(t)->port.port, c.port) << c.line;
    EXPECT_EQ(rec(t)->port.address, test::client_addr) << c.line;
    EXPECT_EQ(rec(t)->state, command_state) << c.line;
  }
  EXPECT_EQ(data_of(t), nullptr) << "no data connection was opened";
}

// PASV and EPSV offer a listener from the range; each call has one, a new
// request replaces it, and a thousand in a row leave nothing behind (the
// fixture checks the arena).
TEST_F(FtpdModernTest, passive_requests_offer_one_listener_from_the_range) {
  ftp_layer.limit.pasv_low = 2122;
  ftp_layer.limit.pasv_ports = 4;
  // The replies pile up unread in the calls' send queues: let them.
  const tcp_guard_settings saved_guard = tcp_layer.guard;
  tcp_layer.guard.send_cap = 65535;
  tcb* t = as("ro");
  tcb* other = as("ro");
  std::regex pasv_form(R"(227 Entering Passive Mode \(10,0,0,2,([0-9]+),([0-9]+)\)\r\n)");
  std::regex epsv_form(R"(229 Entering Extended Passive Mode \(\|\|\|([0-9]+)\|\)\r\n)");
  std::map<uint16_t, int> offered;
  for (int i = 0; i < 1000; ++i) {
    std::smatch m;
    std::string r = say(i % 2 ? t : other, i % 3 ? "PASV\r\n" : "EPSV\r\n");
    uint16_t port = 0;
    if (std::regex_match(r, m, pasv_form))
      port = static_cast<uint16_t>(std::stoi(m[1]) * 256 + std::stoi(m[2]));
    else if (std::regex_match(r, m, epsv_form))
      port = static_cast<uint16_t>(std::stoi(m[1]));
    ASSERT_NE(port, 0) << i << ": " << r;
    ASSERT_GE(port, 2122);
    ASSERT_LE(port, 2125);
    ++offered[port];
    std::vector<tcb*> open = listeners();
    ASSERT_LE(open.size(), 2u) << "one listener for each call";
    ASSERT_EQ(std::count_if(open.begin(), open.end(), [&](tcb* l) { return l->conn.local.port == port; }), 1);
  }
  EXPECT_EQ(offered.size(), 4u) << "the range is used in turn";
  // Both calls hold a listener; the two are never on one port.
  std::vector<tcb*> open = listeners();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_NE(open[0]->conn.local.port, open[1]->conn.local.port);
  // PORT gives the listener up.
  next_port(t);
  EXPECT_EQ(listeners().size(), 1u);
  // A range with every port taken refuses.
  ftp_layer.limit.pasv_ports = 1;
  ftp_layer.limit.pasv_low = listeners()[0]->conn.local.port;
  EXPECT_EQ(say(t, "PASV\r\n"), "425 No passive port free\r\n");
  EXPECT_EQ(say(other, "PASV\r\n").substr(0, 4), "227 ") << "its own listener is replaced, on the same port";
  tcp_layer.guard = saved_guard;
}

// A passive listener takes a call only from the control connection's peer;
// anything else is dropped and logged, and the caller's own call then
// carries the transfer.
TEST_F(FtpdModernTest, a_passive_port_serves_only_the_callers_own_address) {
  tcb* t = as("ro");
  ASSERT_EQ(say(t, "EPSV\r\n").substr(0, 4), "229 ");
  ASSERT_EQ(listeners().size(), 1u);
  tcb* l = listeners()[0];
  ASSERT_EQ(say(t, "RETR /pub/a.txt\r\n"), "150 Opening data connection for RETR /pub/a.txt\r\n");
  EXPECT_EQ(data_call(l, intruder_addr, 5000), nullptr) << "the intruder's call is dropped";
  EXPECT_NE(log_.find("data call from 10.0.0.9:5000 to passive port " + std::to_string(l->conn.local.port) +
                      " refused: not the caller's address"),
            std::string::npos)
      << log_;
  EXPECT_EQ(data_of(t), nullptr);
  ASSERT_EQ(listeners().size(), 1u) << "the listener still waits for the caller";
  tcb* d = data_call(l, test::client_addr, 5001);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(data_of(t), d);
  EXPECT_TRUE(listeners().empty()) << "one call per listener";
  EXPECT_EQ(run_send(d), "0123456789");
  EXPECT_EQ(replies(t), "226 File sent OK\r\n");
  // The next transfer needs another PASV or EPSV: it goes to the PORT
  // address (port 20 of the caller) otherwise.
  ASSERT_EQ(say(t, "NLST /pub\r\n").substr(0, 4), "150 ");
  ASSERT_NE(data_of(t), nullptr);
  EXPECT_EQ(data_of(t)->conn.remote.port, 20);
  EXPECT_EQ(data_of(t)->state, tcps_syn_sent);
}

// The call may come before the command: the connection waits, and the
// transfer runs over it when the command comes. A STOR's bytes that
// arrive first wait in TCP.
TEST_F(FtpdModernTest, a_passive_call_made_before_its_command_waits_for_it) {
  tcb* t = as("rw");
  ASSERT_EQ(say(t, "PASV\r\n").substr(0, 4), "227 ");
  tcb* d = data_call(listeners()[0], test::client_addr, 5002);
  ASSERT_NE(d, nullptr);
  logged([&] { tcp_set_state(d, tcps_established); });
  EXPECT_EQ(d->snd_count, 0) << "nothing is sent before the command";
  arrive(d, "early bytes");
  EXPECT_EQ(d->rcv_count, 11) << "they wait in TCP";
  ASSERT_EQ(say(t, "STOR /in/early\r\n"), "150 Opening data connection for STOR /in/early\r\n");
  logged([&] { tcp_set_state(d, tcps_close_wait); });
  EXPECT_EQ(replies(t), "226 File received OK\r\n");
  EXPECT_EQ(root_.read("in/early"), "early bytes");
  // A sending transfer over a connection already made.
  ASSERT_EQ(say(t, "PASV\r\n").substr(0, 4), "227 ");
  d = data_call(listeners()[0], test::client_addr, 5003);
  ASSERT_NE(d, nullptr);
  logged([&] { tcp_set_state(d, tcps_established); });
  ASSERT_EQ(say(t, "RETR /pub/a.txt\r\n"), "150 Opening data connection for RETR /pub/a.txt\r\n");
  EXPECT_EQ(test::chain_text(d->snd_queue), "0123456789");
}

// A listener not called within the wait is closed; a transfer that waited
// for it is told 425 and the call goes on.
TEST_F(FtpdModernTest, a_passive_listener_not_called_in_time_is_closed) {
  tcb* t = as("ro");
  ASSERT_EQ(say(t, "PASV\r\n").substr(0, 4), "227 ");
  ticks(server_seconds_to_ticks(ftpd_pasv_wait_s) - 2);
  EXPECT_EQ(listeners().size(), 1u) << "still within the wait";
  ticks(3);
  EXPECT_TRUE(listeners().empty());
  EXPECT_NE(log_.find("not called in 60 s; closed"), std::string::npos) << log_;
  ASSERT_EQ(say(t, "PASV\r\n").substr(0, 4), "227 ");
  ASSERT_EQ(say(t, "RETR /pub/a.txt\r\nPWD\r\n"), "150 Opening data connection for RETR /pub/a.txt\r\n");
  ticks(server_seconds_to_ticks(ftpd_pasv_wait_s) + 1);
  EXPECT_EQ(replies(t), "425 No data connection was made; transfer not started\r\n257 \"\\pub\" is current directory\r\n");
  EXPECT_EQ(rec(t)->state, command_state);
  EXPECT_EQ(rec(t)->fp, nullptr);
  EXPECT_TRUE(listeners().empty());
}

struct command_case {
  const char* user;
  const char* line;
  const char* reply;  // the reply begins with this
};

// Every new command that names a path, through the users file's
// permissions, the links and the users file itself.
const command_case command_cases[] = {
    // SIZE, MDTM, MLST: reading.
    {"ro", "SIZE /pub/a.txt", "213 10\r\n"},
    {"ro", "SIZE /pub/sub", "550 \"\\pub\\sub\" is not a plain file\r\n"},
    {"ro", "SIZE /pub/none", "550 No such file \"\\pub\\none\"\r\n"},
    {"ro", "SIZE /public/b.txt", "550 Permission denied\r\n"},
    {"ro", "SIZE /pub/../public/b.txt", "550 Permission denied\r\n"},
    {"ro", "SIZE /pub/b-link", "550 No such file \"\\pub\\b-link\"\r\n"},
    {"ro", "SIZE /pub/up/b.txt", "550 No such file \"\\pub\\up\\b.txt\"\r\n"},
    {"cr", "SIZE /in/old", "550 Permission denied\r\n"},  // create alone does not read
    {"all", "SIZE /ftpusers", "550 Permission denied\r\n"},
    {"all", "SIZE /in/hard", "550 Permission denied\r\n"},
    {"all", "SIZE /in/users", "550 No such file \"\\in\\users\"\r\n"},
    {"ro", "MDTM /pub/a.txt", "213 20261224101530\r\n"},
    {"ro", "MDTM /public/b.txt", "550 Permission denied\r\n"},
    {"ro", "MDTM /pub/b-link", "550 No such file \"\\pub\\b-link\"\r\n"},
    {"all", "MDTM /ftpusers", "550 Permission denied\r\n"},
    {"ro", "MLST /pub/a.txt",
     "250-Listing \\pub\\a.txt\r\n type=file;size=10;modify=20261224101530; \\pub\\a.txt\r\n250 End\r\n"},
    {"ro", "MLST", "250-Listing \\pub\r\n type=dir;modify="},
    {"ro", "MLST /public", "550 Permission denied\r\n"},
    {"ro", "MLST /pub/up", "550 No such file \"\\pub\\up\"\r\n"},
    {"all", "MLST /FTPUSERS", "550 Permission denied\r\n"},
    {"all", "MLST /in/hard", "550 Permission denied\r\n"},
    // RNFR needs the right to delete the old name, RNTO the right to store
    // the new one (and to delete what it would replace).
    {"ro", "RNFR /pub/a.txt", "550 Permission denied\r\n"},
    {"cr", "RNFR /in/old", "550 Permission denied\r\n"},
    {"rw", "RNFR /in/none", "550 No such file \"\\in\\none\"\r\n"},
    {"rw", "RNTO /in/x", "503 RNFR first\r\n"},
    {"rw", "RNFR /in/users", "550 No such file \"\\in\\users\"\r\n"},
    {"rw", "RNFR /in/hard", "550 Permission denied\r\n"},
    {"all", "RNFR /ftpusers", "550 Permission denied\r\n"},
    {"all", "RNFR /FtpUsers", "550 Permission denied\r\n"},
    // APPE: the store permission, which for an existing file is write.
    {"ro", "APPE /pub/a.txt", "550 Permission denied\r\n"},
    {"cr", "APPE /in/old", "550 Permission denied\r\n"},
    {"all", "APPE /ftpusers", "550 Permission denied\r\n"},
    {"rw", "APPE /in/hard", "550 Permission denied\r\n"},
    {"rw", "APPE /in/users", "553 Can't create \"\\in\\users\"\r\n"},
    {"all", "APPE /pub/up/b.txt", "553 Can't create \"\\pub\\up\\b.txt\"\r\n"},
    // MLSD: reading a directory.
    {"ro", "MLSD /public", "550 Permission denied\r\n"},
    {"ro", "MLSD /pub/a.txt", "501 \"\\pub\\a.txt\" is not a directory\r\n"},
    {"ro", "MLSD /pub/up", "501 \"\\pub\\up\" is not a directory\r\n"},
    {"all", "MLSD /ftpusers", "550 Permission denied\r\n"},
    // CDUP and XCUP are CWD ..; STAT of a path is not given.
    {"ro", "CDUP", "550 Permission denied\r\n"},
    {"all", "XCUP", "257 \"\\\" is current directory\r\n"},
    {"ro", "STAT /pub", "504 "},
    // REST and the transfer after it.
    {"ro", "REST -1", "501 REST needs a whole number of bytes\r\n"},
    {"ro", "REST ten", "501 REST needs a whole number of bytes\r\n"},
    {"ro", "REST", "501 REST needs a whole number of bytes\r\n"},
    {"ro", "REST 4294967296", "501 REST needs a whole number of bytes\r\n"},
    {"ro", "REST 11", "350 Restarting at 11; send RETR or STOR\r\n"},
};

TEST_F(FtpdModernTest, each_command_keeps_to_the_permissions_links_and_users_file) {
  std::map<std::string, tcb*> calls;
  for (const char* user : {"ro", "cr", "rw", "all"}) calls[user] = as(user);
  for (const command_case& c : command_cases) {
    tcb* t = calls[c.user];
    if (std::strncmp(c.line, "CDUP", 4) == 0 || std::strncmp(c.line, "XCUP", 4) == 0) say(t, "CWD /pub\r\n");
    std::string r = say(t, std::string(c.line) + "\r\n");
    EXPECT_EQ(r.substr(0, std::strlen(c.reply)), c.reply) << c.user << ": " << c.line;
    EXPECT_EQ(rec(t)->state, command_state) << c.line;
    EXPECT_LE(r.size(), static_cast<std::size_t>(tcp_text_max)) << c.line;
    EXPECT_EQ(r.substr(r.size() - 2), "\r\n") << c.line;
  }
  EXPECT_EQ(root_.read("in/old"), "old bytes");
  EXPECT_EQ(root_.read("public/b.txt"), "not yours");
  expect_users_file_untouched();
}

// A rename stays inside what the users file permits at both ends, never
// replaces what the caller may not delete, and never moves the users
// file or a link.
TEST_F(FtpdModernTest, a_rename_keeps_within_the_permitted_paths) {
  struct rename_case {
    const char* user;
    const char* from;
    const char* to;
    const char* replies;  // to RNFR and RNTO
  };
  root_.write("in/mine", "mine");
  root_.write("in/other", "other");
  const char* const ready = "350 Ready for RNTO\r\n";
  const std::string renamed = std::string(ready) + "250 Renamed\r\n";
  const std::string refused = std::string(ready) + "550 Permission denied\r\n";
  const rename_case cases[] = {
      {"rw", "/in/mine", "/in/renamed", renamed.c_str()},
      {"rw", "/in/renamed", "/pub/renamed", refused.c_str()},  // \pub is read-only
      {"rw", "/in/renamed", "/public/renamed", refused.c_str()},
      {"rw", "/in/renamed", "/in/../ftpusers", refused.c_str()},
      {"rw", "/in/renamed", "/in/hard", refused.c_str()},
      // A link is neither replaced nor moved, wherever it leads.
      {"rw", "/in/renamed", "/in/users", "350 Ready for RNTO\r\n553 Can't rename to \"\\in\\users\"\r\n"},
      {"rw", "/in/users", "/in/moved", "550 No such file \"\\in\\users\"\r\n503 RNFR first\r\n"},
      {"rw", "/in/renamed", "/in/other", renamed.c_str()},  // write may replace
      {"all", "/in/other", "/in/sub/x", "350 Ready for RNTO\r\n553 Can't rename to \"\\in\\sub\\x\"\r\n"},
      {"all", "/pub/b-link", "/pub/moved", "550 No such file \"\\pub\\b-link\"\r\n503 RNFR first\r\n"},
      {"all", "/pub/up", "/pub/moved", "550 No such file \"\\pub\\up\"\r\n503 RNFR first\r\n"},
      {"all", "/in/hard", "/in/moved", "550 Permission denied\r\n503 RNFR first\r\n"},
      {"all", "/in/other", "/ftpusers", refused.c_str()},
      {"all", "/ftpusers", "/in/x", "550 Permission denied\r\n503 RNFR first\r\n"},
      {"cr", "/in/other", "/in/y", "550 Permission denied\r\n503 RNFR first\r\n"},  // create may not remove
  };
  std::map<std::string, tcb*> calls;
  for (const char* user : {"cr", "rw", "all"}) calls[user] = as(user);
  for (const auto& c : cases)
    EXPECT_EQ(say(calls[c.user], std::string("RNFR ") + c.from + "\r\nRNTO " + c.to + "\r\n"), c.replies)
        << c.user << ": " << c.from << " -> " << c.to;
  EXPECT_EQ(root_.read("in/other"), "mine");
  EXPECT_FALSE(root_.exists("in/mine"));
  EXPECT_FALSE(root_.exists("pub/renamed"));
  EXPECT_FALSE(root_.exists("public/renamed"));
  EXPECT_EQ(root_.read("ftpusers"), users_file);
  EXPECT_EQ(root_.read("in/hard"), users_file);
  // Any other command between RNFR and RNTO forgets the RNFR.
  root_.write("in/c1", "c1");
  tcb* t = calls["rw"];
  EXPECT_EQ(say(t, "RNFR /in/c1\r\nNOOP\r\nRNTO /in/c2\r\n"), "350 Ready for RNTO\r\n200 NOOP ok\r\n503 RNFR first\r\n");
  EXPECT_TRUE(root_.exists("in/c1"));
}

// REST: a resumed RETR sends the rest of the file; a resumed STOR writes
// into the existing file from the offset, and only where the caller may
// write; an offset past the end is refused.
TEST_F(FtpdModernTest, rest_resumes_retr_and_stor_within_the_file_and_the_permission) {
  tcb* t = as("rw");
  ASSERT_EQ(say(t, "TYPE I\r\n"), "200 Type OK\r\n");
  root_.write("in/part", "01234");
  struct rest_case {
    const char* lines;
    const char* reply;
    const char* sent;      // what goes over the data connection, for a RETR
    const char* received;  // what arrives, for a STOR
  };
  const rest_case cases[] = {
      {"REST 4\r\nRETR /pub/a.txt\r\n", "350 Restarting at 4; send RETR or STOR\r\n150 ", "456789", nullptr},
      {"REST 10\r\nRETR /pub/a.txt\r\n", "350 Restarting at 10; send RETR or STOR\r\n150 ", "", nullptr},
      {"REST 11\r\nRETR /pub/a.txt\r\n", "350 Restarting at 11; send RETR or STOR\r\n501 Restart offset beyond", nullptr,
       nullptr},
      {"REST 3\r\nPWD\r\nRETR /pub/a.txt\r\n", "350 Restarting at 3; send RETR or STOR\r\n257 ", "0123456789", nullptr},
      {"REST 5\r\nSTOR /in/part\r\n", "350 Restarting at 5; send RETR or STOR\r\n150 ", nullptr, "56789"},
      {"REST 2\r\nSTOR /in/never\r\n", "350 Restarting at 2; send RETR or STOR\r\n501 Restart offset beyond", nullptr,
       nullptr},
      {"REST 99\r\nSTOR /in/part\r\n", "350 Restarting at 99; send RETR or STOR\r\n501 Restart offset beyond", nullptr,
       nullptr},
      {"TYPE A\r\nREST 1\r\nRETR /pub/a.txt\r\n", "200 Type OK\r\n350 Restarting at 1; send RETR or STOR\r\n504 ", nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    next_port(t);
    std::string r = say(t, c.lines);
    EXPECT_EQ(r.substr(0, std::strlen(c.reply)), c.reply) << c.lines;
    if (c.sent) {
      EXPECT_EQ(run_send(data_of(t)), c.sent) << c.lines;
      EXPECT_EQ(replies(t), "226 File sent OK\r\n") << c.lines;
    } else if (c.received) {
      run_receive(data_of(t), c.received);
      EXPECT_EQ(replies(t), "226 File received OK\r\n") << c.lines;
    } else {
      EXPECT_EQ(rec(t)->state, command_state) << c.lines;
      EXPECT_EQ(rec(t)->fp, nullptr) << c.lines;
    }
    say(t, "TYPE I\r\n");
  }
  EXPECT_EQ(root_.read("in/part"), "0123456789");
  EXPECT_FALSE(root_.exists("in/never"));
  // Create alone: a resumed STOR of an existing file writes into it, so it
  // is refused; the file stays as it was.
  t = as("cr");
  say(t, "TYPE I\r\n");
  EXPECT_EQ(say(t, "REST 5\r\nSTOR /in/part\r\n"), "350 Restarting at 5; send RETR or STOR\r\n550 Permission denied\r\n");
  EXPECT_EQ(root_.read("in/part"), "0123456789");
  EXPECT_EQ(rec(t)->rest, 0u) << "a refused transfer forgets the offset";
}

// APPE adds to an existing file where the caller may write, and makes a
// new one where it may create.
TEST_F(FtpdModernTest, appe_appends_or_creates_as_the_permission_allows) {
  tcb* t = as("rw");
  next_port(t);
  ASSERT_EQ(say(t, "APPE /in/old\r\n"), "150 Opening data connection for APPE /in/old\r\n");
  run_receive(data_of(t), " and more");
  EXPECT_EQ(replies(t), "226 File received OK\r\n");
  EXPECT_EQ(root_.read("in/old"), "old bytes and more");
  EXPECT_NE(log_.find("APPE \\in\\old"), std::string::npos) << log_;
  t = as("cr");
  next_port(t);
  ASSERT_EQ(say(t, "APPE /in/fresh\r\n"), "150 Opening data connection for APPE /in/fresh\r\n");
  run_receive(data_of(t), "fresh");
  EXPECT_EQ(replies(t), "226 File received OK\r\n");
  EXPECT_EQ(root_.read("in/fresh"), "fresh");
}

// MLSD lists the directory's files and directories with their facts, in
// CR LF lines whatever the type; no link, dot file or users file shows.
TEST_F(FtpdModernTest, mlsd_lists_facts_without_links_or_the_users_file) {
  root_.write(".hidden", "x");
  tcb* t = as("all");
  for (const char* type : {"TYPE A\r\n", "TYPE I\r\n"}) {
    say(t, type);
    next_port(t);
    ASSERT_EQ(say(t, "MLSD /pub\r\n"), "150 Opening data connection for MLSD \\pub\r\n");
    std::string listing = run_send(data_of(t));
    EXPECT_EQ(replies(t), "226 File sent OK\r\n");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = listing.find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(listing.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 2u) << listing;
    EXPECT_EQ(lines[0], "type=dir;modify=" + lines[0].substr(16, 14) + "; sub");
    EXPECT_EQ(lines[1], "type=file;size=10;modify=20261224101530; a.txt");
    EXPECT_EQ(rec(t)->type, type[5] == 'A' ? ascii_type : image_type) << "the caller's type is back";
    next_port(t);
    ASSERT_EQ(say(t, "MLSD /\r\n").substr(0, 4), "150 ");
    listing = run_send(data_of(t));
    EXPECT_EQ(replies(t), "226 File sent OK\r\n");
    EXPECT_EQ(listing.find("ftpusers"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(".hidden"), std::string::npos) << listing;
    EXPECT_NE(listing.find("type=dir;modify="), std::string::npos) << listing;
    next_port(t);
    ASSERT_EQ(say(t, "MLSD /in\r\n").substr(0, 4), "150 ");
    listing = run_send(data_of(t));
    EXPECT_EQ(replies(t), "226 File sent OK\r\n");
    EXPECT_EQ(listing, "type=file;size=9;modify=" + listing.substr(24, 14) + "; old\r\n")
        << "neither the link nor the second name of the users file shows";
  }
}

// A listing of more entries than one send reads comes whole, each line
// ended by one CR LF in either type (the type is never switched under a
// running listing), LIST and NLST sorted, in pieces of whatever room the
// connection offers. (The peer tests take 10,000 entries over a real
// connection; this fixture acknowledges nothing, so the listing stays
// within one send queue.)
TEST_F(FtpdModernTest, listings_larger_than_a_sends_budget_come_whole_in_lines_ended_once_in_either_type) {
  constexpr int entries = 1200;
  root_.mkdir("pub/many");
  for (int i = entries - 1; i >= 0; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "pub/many/f%05d.txt", i);
    root_.write(name, "x");
  }
  tcb* t = as("all");
  struct listing_case {
    const char* line;
    std::size_t closing;  // lines after the entries: LIST's summary
  };
  const listing_case cases[] = {{"MLSD /pub/many", 0}, {"LIST /pub/many", 1}, {"NLST /pub/many", 0}};
  for (const char* type : {"TYPE A\r\n", "TYPE I\r\n"}) {
    say(t, type);
    for (const listing_case& c : cases) {
      for (int16_t room : {int16_t{61}, int16_t{700}, int16_t{32767}}) {
        next_port(t);
        ASSERT_EQ(say(t, std::string(c.line) + "\r\n").substr(0, 4), "150 ") << c.line;
        std::string listing = run_send(data_of(t), room);
        EXPECT_EQ(replies(t), "226 File sent OK\r\n") << c.line;
        std::vector<std::string> lines;
        std::size_t at = 0;
        for (std::size_t end; (end = listing.find("\r\n", at)) != std::string::npos; at = end + 2)
          lines.push_back(listing.substr(at, end - at));
        EXPECT_EQ(at, listing.size()) << c.line << ": the listing ends in CR LF";
        EXPECT_EQ(listing.find("\r\r"), std::string::npos) << c.line << " " << type;
        std::size_t bare_lf = 0;
        for (std::size_t i = 0; i < listing.size(); ++i) bare_lf += listing[i] == '\n' && (i == 0 || listing[i - 1] != '\r');
        EXPECT_EQ(bare_lf, 0u) << c.line;
        // LIST puts two entries on a line.
        std::size_t want = c.closing ? entries / 2 + c.closing : entries;
        ASSERT_EQ(lines.size(), want) << c.line << " " << type << " room " << room;
        if (c.line[0] == 'N') {
          // NLST of a path names each entry with that path.
          EXPECT_EQ(lines.front(), "/pub/many/f00000.txt");
          EXPECT_EQ(lines.back(), "/pub/many/f01199.txt");
          EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << "NLST comes sorted";
        }
        EXPECT_EQ(rec(t)->type, type[5] == 'A' ? ascii_type : image_type);
      }
    }
  }
}

// A send that ran out of entries to read before its room was filled goes
// on at the next tick, with no further room offered by TCP.
TEST_F(FtpdModernTest, a_listing_that_reads_its_budget_goes_on_at_the_next_tick) {
  root_.mkdir("pub/many");
  for (unsigned i = 0; i < 2 * ftpd_listing_budget + 10; ++i) root_.write("pub/many/n" + std::to_string(i), "x");
  tcb* t = as("all");
  next_port(t);
  ASSERT_EQ(say(t, "NLST /pub/many\r\n").substr(0, 4), "150 ");
  tcb* d = data_of(t);
  logged([&] { tcp_set_state(d, tcps_established); });
  logged([&] { d->on_sent(d, 4096); });
  EXPECT_EQ(test::chain_text(d->snd_queue), "") << "the sorted listing is still reading its entries";
  for (int i = 0; i < 10 && test::chain_text(d->snd_queue).empty(); ++i) logged([] { timer_tick(); });
  EXPECT_EQ(test::chain_text(d->snd_queue).substr(0, 14), "/pub/many/n0\r\n");
  EXPECT_EQ(d->state, tcps_established) << "the room offered once is used, the rest waits for more";
  EXPECT_EQ(rec(t)->state, sending_state);
}

// ABOR ends a running transfer: the file is closed, the data connection
// goes, the reply is 426 then 226, and the lines after it are carried out.
TEST_F(FtpdModernTest, abor_ends_a_running_transfer_and_the_call_goes_on) {
  root_.write("pub/big", std::string(20000, 'b'));
  tcb* t = as("rw");
  struct abort_case {
    const char* start;
    const char* abort;  // as clients send it: with the Telnet interrupt and synch
  };
  const abort_case cases[] = {
      {"RETR /pub/big", "\377\364\377\362ABOR\r\nPWD\r\n"},
      {"STOR /in/cut", "abor\r\nPWD\r\n"},
      {"LIST /pub", "\377\362ABOR\r\nPWD\r\n"},
  };
  for (const auto& c : cases) {
    next_port(t);
    ASSERT_EQ(say(t, std::string(c.start) + "\r\n").substr(0, 4), "150 ") << c.start;
    tcb* d = data_of(t);
    ASSERT_NE(d, nullptr);
    logged([&] { tcp_set_state(d, tcps_established); });
    if (rec(t)->state == receiving_state) arrive(d, "part");
    EXPECT_EQ(say(t, c.abort),
              "426 Transfer aborted; data connection closed\r\n226 ABOR done\r\n257 \"\\in\" is current directory\r\n")
        << c.start;
    EXPECT_EQ(rec(t)->state, command_state);
    EXPECT_EQ(rec(t)->fp, nullptr);
    EXPECT_EQ(data_of(t), nullptr);
    EXPECT_EQ(d->user_data, nullptr) << "the data connection goes its own way";
    keep_tcb(d);
  }
  EXPECT_FALSE(root_.exists("in/cut")) << "an aborted STOR leaves the disk as it was";
  EXPECT_EQ(say(t, "ABOR\r\n"), "225 No transfer to abort\r\n");
  // Lines other than ABOR still wait behind a transfer.
  next_port(t);
  ASSERT_EQ(say(t, "RETR /pub/a.txt\r\n").substr(0, 4), "150 ");
  EXPECT_EQ(say(t, "PWD\r\n"), "");
  EXPECT_EQ(run_send(data_of(t)), "0123456789");
  EXPECT_EQ(replies(t), "226 File sent OK\r\n257 \"\\in\" is current directory\r\n");
}

// The replies about the server and the commands that need no path: each
// within one send, ending in CR LF; LIST and NLST pass over flags.
TEST_F(FtpdModernTest, replies_about_the_server_fit_one_send) {
  tcb* t = call(port_++);
  struct info_case {
    const char* line;
    const char* reply;  // begins with
    const char* holds;  // and holds
  };
  const info_case before_login[] = {
      {"SYST", "215 MSDOS Type: L8\r\n", ""},
      {"OPTS UTF8 ON", "200 Always in UTF8 mode\r\n", ""},
      {"OPTS MLST type;size;", "200 MLST OPTS type;size;modify;\r\n", ""},
      {"OPTS MODE Z", "501 Option not understood\r\n", ""},
      {"NOOP", "200 NOOP ok\r\n", ""},
      {"STAT", "530 Please log in", ""},
      {"PASV", "530 Please log in", ""},
      {"REST 1", "530 Please log in", ""},
      {"SYSTX", "500 Unknown command\r\n", ""},  // the new words are taken only whole
      {"PASVX", "500 Unknown command\r\n", ""},
  };
  for (const auto& c : before_login) {
    std::string r = say(t, std::string(c.line) + "\r\n");
    EXPECT_EQ(r.substr(0, std::strlen(c.reply)), c.reply) << c.line;
    EXPECT_NE(r.find(c.holds), std::string::npos) << c.line << ": " << r;
    EXPECT_LE(r.size(), static_cast<std::size_t>(tcp_text_max)) << c.line;
  }
  login(t, "all", "x");
  EXPECT_EQ(say(t, "STAT\r\n"),
            "211-Status of 10.0.0.2\r\n Logged in as all\r\n TYPE A, no passive port, idle\r\n211 End\r\n");
  EXPECT_EQ(say(t, "ALLO 1000\r\n"), "202 No storage allocation necessary\r\n");
  // A long current directory: MLST of a name below it would not fit one
  // reply, and is refused rather than cut.
  const std::string d1(100, 'd'), d2(90, 'e');
  root_.mkdir(d1);
  root_.mkdir(d1 + "/" + d2);
  root_.write(d1 + "/" + d2 + "/" + std::string(60, 'f'), "x");
  ASSERT_EQ(say(t, "CWD /" + d1 + "\r\n").substr(0, 4), "257 ");
  ASSERT_EQ(say(t, "CWD " + d2 + "\r\n").substr(0, 4), "257 ");
  EXPECT_EQ(say(t, "MLST " + std::string(60, 'f') + "\r\n"), "501 Path too long for one reply\r\n");
  // LIST and NLST pass over flags before the path.
  ASSERT_EQ(say(t, "CWD /\r\n").substr(0, 4), "257 ");
  const std::pair<const char*, const char*> flagged[] = {
      {"NLST -la /pub\r\n", "150 Opening data connection for NLST \\pub\r\n"},
      {"NLST -l -a /pub\r\n", "150 Opening data connection for NLST \\pub\r\n"},
      {"LIST -a /pub\r\n", "150 Opening data connection for LIST \\pub\r\n"},
      {"LIST -la\r\n", "150 Opening data connection for LIST \\\r\n"},
  };
  for (const auto& [line, reply] : flagged) {
    next_port(t);
    EXPECT_EQ(say(t, line), reply) << line;
    std::string listing = run_send(data_of(t));
    EXPECT_NE(listing.find(std::string(line).find("/pub") != std::string::npos ? "a.txt" : "pub"), std::string::npos)
        << line << listing;
    replies(t);
  }
}

// HELP and FEAT as they are on the wire today, byte for byte: a command
// or feature that comes or goes changes this text, and nothing else does.
TEST_F(FtpdModernTest, help_and_feat_before_login_are_todays_texts) {
  tcb* t = call(port_++);
  EXPECT_EQ(say(t, "HELP\r\n"),
            "214-Commands:\r\n USER ACCT PASS TYPE LIST CWD DELE NAME QUIT RETR STOR PORT NLST PWD XPWD MKD XMKD "
            "XRMD RMD STRU MODE PASV EPSV EPRT SYST FEAT OPTS NOOP HELP STAT ALLO CDUP XCUP RNFR RNTO APPE SIZE MDTM "
            "REST ABOR MLSD MLST\r\n214 End\r\n")
      << "a command row that comes or goes changes HELP: this text follows it by hand";
  EXPECT_EQ(say(t, "FEAT\r\n"),
            "211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n MLST type*;size*;modify*;\r\n PASV\r\n REST STREAM\r\n"
            " SIZE\r\n UTF8\r\n211 End\r\n")
      << "a feature that comes or goes changes FEAT: this text follows it by hand";
}

// The command word of a row as a caller types it: upper case, without
// the space that "mkd " carries.
std::string row_word(const ftpd_command_row& r) {
  std::string w;
  for (const char* p = r.name; *p && *p != ' '; ++p) w += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return w;
}

// HELP names every row's word once, in the rows' order, and FEAT every
// row's feature once, in the order of their texts; both fit one send.
TEST_F(FtpdModernTest, help_and_feat_follow_the_command_rows) {
  tcb* t = call(port_++);
  std::string help = say(t, "HELP\r\n");
  const std::string head = "214-Commands:\r\n", tail = "\r\n214 End\r\n";
  ASSERT_EQ(help.substr(0, head.size()), head);
  ASSERT_GE(help.size(), head.size() + tail.size());
  ASSERT_EQ(help.substr(help.size() - tail.size()), tail);
  std::vector<std::string> named, expected;
  std::istringstream words(help.substr(head.size(), help.size() - head.size() - tail.size()));
  for (std::string w; words >> w;) named.push_back(w);
  std::vector<std::string> features;
  for (const auto& r : ftpd_command_rows()) {
    expected.push_back(row_word(r));
    if (r.feature) features.push_back(std::string(" ") + r.feature + "\r\n");
  }
  EXPECT_EQ(named, expected);
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  std::string feat = "211-Features:\r\n";
  for (const auto& line : features) feat += line;
  feat += "211 End\r\n";
  EXPECT_FALSE(features.empty());
  EXPECT_EQ(say(t, "FEAT\r\n"), feat);
  EXPECT_LE(help.size(), static_cast<std::size_t>(tcp_text_max));
  EXPECT_LE(feat.size(), static_cast<std::size_t>(tcp_text_max));
}

// Before log-in every row that needs one refuses its word (the others are
// taken: SYST, FEAT, OPTS, NOOP and HELP above, USER, PASS and QUIT in the
// log-in tests). After log-in an accepted REST stands through exactly the
// commands whose row keeps it; RETR and STOR, which take it up, are tried
// with it in rest_resumes_retr_and_stor_within_the_file_and_the_permission.
TEST_F(FtpdModernTest, each_row_sets_its_log_in_and_keeps_or_forgets_a_rest) {
  tcb* anon = call(port_++);
  for (const auto& r : ftpd_command_rows()) {
    if (!r.needs_login) continue;
    EXPECT_EQ(say(anon, row_word(r) + " x\r\n"), "530 Please log in with USER and PASS\r\n") << r.name;
  }
  tcb* t = as("ro");
  int tried = 0;
  for (const auto& r : ftpd_command_rows()) {
    const std::string w = row_word(r);
    if (w == "RETR" || w == "STOR" || w == "QUIT" || w == "PASS") continue;
    ASSERT_EQ(say(t, "REST 7\r\n"), "350 Restarting at 7; send RETR or STOR\r\n") << w;
    // A path outside the caller's entries: no transfer starts, nothing
    // is made or removed.
    std::string reply = say(t, w + " /in/none\r\n");
    EXPECT_NE(reply, "500 Unknown command\r\n") << w;
    EXPECT_EQ(rec(t)->rest, (r.keeps & keeps_rest) ? 7u : 0u) << w << ": " << reply;
    EXPECT_EQ(rec(t)->state, command_state) << w;
    if (rec(t)->pasv) ftpd_passive_end(rec(t));
    if (!rec(t)->cd) login(t, "ro", "x");  // USER logged the call out
    ++tried;
  }
  EXPECT_GE(tried, 30);
  EXPECT_FALSE(root_.exists("in/none")) << "nothing was made of the path";
}

}  // namespace
}  // namespace tessary
