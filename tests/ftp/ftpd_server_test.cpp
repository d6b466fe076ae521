// The FTP server: log-in, the permission rules, every command's replies,
// transfers over data connections and the commands queued behind them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "core/version.h"
#include "ftp/ftp_state.h"
#include "services/services_state.h"
#include "shell/main_loop.h"
#include "tests/ftp/ftpd_fixture.h"

namespace tessary {
namespace {

using test::FtpdFixture;
using test::chain_text;

// Drives the FTP server through hand-made TCP connections and checks its replies, its log, the
// per-call record and the files under a scratch root. A test opens a control connection with
// call(), logs in and sends lines with say(). For a transfer it then fetches the data connection
// with data_of(), plays the client's side of it and collects the closing reply with replies(). The
// users file below is the shared base: the cases show 1 letting a user read, 2 create, 4 overwrite
// and delete, with sums combining them. A user starts in the last directory that grants anything.
const char* const users_file =
    "# name password path perm ...\n"
    "joe secret \\pub 1 \\incoming 2 \\work 4\n"
    "anon * \\pub 1\n"
    "two x \\ 1 \\incoming 3\n"
    "none x \\pub 0\n"
    "mixed x \\Pub 1 \\ 0\n"
    "all x \\ 7\n";

// Fixture with a small tree behind the users file. The directory `public` exists beside `pub` so
// that a permission check by bare string prefix would be caught.
class FtpdTest : public FtpdFixture {
 protected:
  // Each transfer gets a data port of its own, as clients do: the last
  // one's connection may still be finishing.
  void next_port(tcb* t) {
    // The port goes out as two decimal bytes, high one first: the first call makes 3001, sent as
    // 11,185 because 11 * 256 + 185 = 3001. The caller must be logged in already and have no
    // transfer running, or the 200 reply does not come. A failing ASSERT here leaves only this
    // helper, not the test that called it.
    ++data_port_;
    std::string arg = "10,0,0,1," + std::to_string(data_port_ >> 8) + "," + std::to_string(data_port_ & 0xff);
    ASSERT_EQ(say(t, "PORT " + arg + "\r\n"), "200 Port command okay\r\n");
  }
  // Last data port handed out. It is raised before use, so 3000 itself is never sent.
  int data_port_ = 3000;

  void SetUp() override {
    FtpdFixture::SetUp();
    root_.write("ftpusers", users_file);
    root_.mkdir("pub");
    root_.mkdir("public");
    root_.mkdir("incoming");
    root_.mkdir("work");
    root_.write("pub/a.txt", "line one\nline two\n");
    root_.write("public/secret", "no");
    root_.write("incoming/old", "old");
    root_.write("work/old", "old");
  }
};

TEST_F(FtpdTest, a_call_is_greeted_with_the_host_version_and_date_and_logged) {
  tcb* t = call();
  ASSERT_NE(rec(t), nullptr);
  EXPECT_EQ(rec(t)->control, t);
  EXPECT_EQ(rec(t)->port.address, test::client_addr);
  EXPECT_EQ(rec(t)->port.port, 20) << "data goes to port 20 of the caller until PORT says otherwise";
  std::string greeting = replies(t);
  // The version text goes into a regular expression, so its dots and parentheses are escaped
  // first: `$&` stands for the matched character, and `2.0` would become `2\.0`. The day of the
  // month may start with a space, as in `Jan  5`.
  std::regex form("220 " + std::string(services_layer.hostname) + " FTP v" +
                  std::regex_replace(std::string(version_text), std::regex(R"([().])"), R"(\$&)") +
                  R"( ready at [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\r\n)");
  EXPECT_TRUE(std::regex_match(greeting, form)) << greeting;
  EXPECT_NE(log_.find("10.0.0.1:4000 - open FTP\n"), std::string::npos) << log_;
}

TEST_F(FtpdTest, log_in_follows_the_users_file) {
  struct login_case {
    std::string user, pass, reply;
    // Current directory expected right after log-in; it also selects which PWD reply is expected
    // below.
    const char* cd;  // none: not logged in
  };
  const login_case cases[] = {
      {"joe", "secret", "230 Logged in\r\n", "\\work"},
      {"JOE", "SECRET", "230 Logged in\r\n", "\\work"},  // lines are lower-cased
      {"joe", "guess", "550 Permission denied\r\n", nullptr},
      {"nobody", "secret", "550 Permission denied\r\n", nullptr},
      {"anon", "me@example", "230 Logged in\r\n", "\\pub"},
      {"two", "x", "230 Logged in\r\n", "\\incoming"},  // the last pair granting anything
      {"none", "x", "550 Permission denied\r\n", nullptr},
  };
  for (const auto& c : cases) {
    tcb* t = call();
    EXPECT_EQ(say(t, "USER " + c.user + "\r\n"), "331 Enter PASS command\r\n");
    EXPECT_EQ(say(t, "PASS " + c.pass + "\r\n"), c.reply) << c.user;
    // After a refused password the server holds back the next command for a while, so without this
    // wait the PWD below would not be answered yet.
    if (!c.cd) wait_out_refusal();
    if (c.cd)
      EXPECT_STREQ(rec(t)->cd, c.cd) << c.user;
    else
      EXPECT_EQ(rec(t)->cd, nullptr) << c.user;
    EXPECT_EQ(say(t, "PWD\r\n"), c.cd ? "257 \"" + std::string(c.cd) + "\" is current directory\r\n"
                                      : "530 Please log in with USER and PASS\r\n");
    // call() without an argument comes from port 4000, so the connection has to be gone before the
    // next row can call from the same address and port.
    tcb_force_close(t, close_reset);
  }
  EXPECT_NE(log_.find("joe logged in\n"), std::string::npos) << log_;
  EXPECT_NE(log_.find("anon logged in, anonymous\n"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("secret"), std::string::npos) << "no password reaches the log";
  EXPECT_EQ(log_.find("me@example"), std::string::npos) << "no password reaches the log";
}

// Log-in state is tied to the order of commands: PASS needs a USER before it, and a new USER drops
// the permissions already granted, even for the same name. The last step deletes the users file
// and sends the right password; the refusal shows that the file is read at each PASS and not kept
// from the earlier log-in.
TEST_F(FtpdTest, pass_without_user_or_users_file_is_refused_and_user_logs_out) {
  tcb* t = call();
  EXPECT_EQ(say(t, "PASS secret\r\n"), "550 Permission denied\r\n");
  wait_out_refusal();
  login(t, "joe", "secret");
  EXPECT_EQ(say(t, "USER joe\r\n"), "331 Enter PASS command\r\n");
  EXPECT_EQ(rec(t)->path[0], nullptr);
  EXPECT_EQ(say(t, "PWD\r\n"), "530 Please log in with USER and PASS\r\n");
  std::remove(root_.full("ftpusers").c_str());
  EXPECT_EQ(say(t, "PASS secret\r\n"), "550 Permission denied\r\n");
}

TEST_F(FtpdTest, commands_before_log_in_and_unknown_commands) {
  tcb* t = call();
  struct command_case {
    const char* line;
    const char* reply;
  };
  // The rows share one call, so the one that ends it must stay last. QUITE is taken as QUIT, which
  // shows that matching goes by prefix and that QUIT works without a log-in.
  const command_case before[] = {
      {"RETR x\r\n", "530 Please log in with USER and PASS\r\n"},
      {"PWD\r\n", "530 Please log in with USER and PASS\r\n"},
      {"\r\n", "500 Unknown command\r\n"},
      {"JUNK\r\n", "500 Unknown command\r\n"},
      {"QUITE\r\n", "221 Goodbye!\r\n"},  // a line is the first command it begins with
  };
  for (const auto& c : before) EXPECT_EQ(say(t, c.line), c.reply) << c.line;
  // The server has closed its side and sent its FIN. Nothing in the test acknowledges it, so the
  // connection stays in this state and the next call needs another port, 4001.
  EXPECT_EQ(t->state, tcps_fin_wait_1);
  t = call(4001);
  login(t, "joe", "secret");
  // Again QUIT has to be the last row. NAME is accepted silently, which the empty reply stands
  // for, while STRU and MODE take only the option that matches what the server does anyway.
  const command_case after[] = {
      {"MKD\r\n", "500 Unknown command\r\n"},  // "mkd " wants an argument
      {"RMD\r\n", "500 Unknown command\r\n"},
      {"ACCT x\r\n", "502 Command not yet implemented\r\n"},
      {"NAME x\r\n", ""},
      {"STRU F\r\n", "200 Ok\r\n"},
      {"STRU R\r\n", "500 Unsupported command or option\r\n"},
      {"MODE S\r\n", "200 Ok\r\n"},
      {"MODE B\r\n", "500 Unsupported command or option\r\n"},
      {"XPWD\r\n", "257 \"\\work\" is current directory\r\n"},
      {"QUIT\r\n", "221 Goodbye!\r\n"},
  };
  for (const auto& c : after) EXPECT_EQ(say(t, c.line), c.reply) << c.line;
}

TEST_F(FtpdTest, type_sets_ascii_or_image_and_refuses_the_rest) {
  tcb* t = call();
  login(t, "joe", "secret");
  struct type_case {
    const char* arg;
    const char* reply;
    // Type the record must hold after the line. The rows build on each other: `L 8` leaves image
    // type set, and the refused rows after it must not change that. The quoted `e` in the reply is
    // the `E` sent, since command lines are lower-cased.
    uint8_t type;
  };
  const type_case cases[] = {
      {"I", "200 Type OK\r\n", image_type},
      {"A", "200 Type OK\r\n", ascii_type},
      {"B", "200 Type OK\r\n", image_type},
      {"A N", "200 Type OK\r\n", ascii_type},
      {"L 8", "200 Type OK\r\n", image_type},
      {"L 7", "501 Only logical bytesize 8 supported\r\n", image_type},
      {"L", "501 Only logical bytesize 8 supported\r\n", image_type},
      {"E", "501 Unknown type \"e\"\r\n", image_type},
      {"", "501 Unknown type \"\"\r\n", image_type},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(say(t, std::string("TYPE ") + c.arg + "\r\n"), c.reply) << c.arg;
    EXPECT_EQ(rec(t)->type, c.type) << c.arg;
  }
}

TEST_F(FtpdTest, port_takes_only_the_callers_own_address) {
  tcb* t = call();
  login(t, "joe", "secret");
  struct port_case {
    const char* arg;
    const char* reply;
    // Port the record must hold after the line. The two numbers combine as high * 256 + low: 4,1
    // gives 1025 and 3,256 gives 768 + 256 = 1024. 260,7 gives 66567, which loses 65536 and
    // becomes 1031. A refused line must leave the earlier port alone, so 1031 stands for the rest
    // of the table and the rows cannot be reordered freely.
    uint16_t port;
  };
  const port_case cases[] = {
      {"10,0,0,1,4,1", "200 Port command okay\r\n", 1025},
      {"10,0,0,1,3,256", "200 Port command okay\r\n", 1024},  // a large number spills upwards
      {"10,0,0,1,260,7", "200 Port command okay\r\n", 1031},  // only 16 bits are kept
      {"10,0,0,1,256,7", "504 Data port below 1024 refused\r\n", 1031},  // 7 after the cut
      {"10,0,0,1,0,21", "504 Data port below 1024 refused\r\n", 1031},
      {"10,0,0,5,4,1", "504 Data go only to your own address\r\n", 1031},  // another host
      {"10,0,0,0,257,4,1", "504 Data go only to your own address\r\n", 1031},
      {"1,2,3", "501 Bad port syntax\r\n", 1031},
      {"10,0,0,1,4", "501 Bad port syntax\r\n", 1031},
      {"", "501 Bad port syntax\r\n", 1031},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(say(t, std::string("PORT ") + c.arg + "\r\n"), c.reply) << c.arg;
    EXPECT_EQ(rec(t)->port.port, c.port) << c.arg;
    EXPECT_EQ(rec(t)->port.address, test::client_addr);
  }
}

TEST_F(FtpdTest, permissions_cover_an_entry_and_what_lies_below_it) {
  struct permit_case {
    const char* user;
    const char* line;
    const char* reply;  // the reply begins with this
  };
  // Targets for the RMD and DELE rows. Several rows depend on those before them: the second MKD of
  // `\incoming\d` fails because the first made it, and the second removal of `\work\gone` fails
  // because the first took it away.
  root_.mkdir("work/gone");
  root_.write("work/doomed", "x");
  const permit_case cases[] = {
      {"joe", "RETR \\pub\\a.txt", "150 "},
      {"joe", "RETR \\public\\secret", "550 Permission denied\r\n"},  // '\pub' does not cover '\public'
      {"joe", "RETR \\pub\\..\\public\\secret", "550 Permission denied\r\n"},
      {"joe", "RETR /etc/passwd", "550 Permission denied\r\n"},
      {"joe", "STOR \\pub\\new", "550 Permission denied\r\n"},  // read only
      {"joe", "STOR \\incoming\\new", "150 "},                  // create: a new file
      {"joe", "STOR \\incoming\\old", "550 Permission denied\r\n"},  // create: not over a file
      {"joe", "STOR \\work\\old", "150 "},                           // write: over a file too
      {"joe", "DELE \\incoming\\old", "550 Permission denied\r\n"},
      {"joe", "DELE \\work\\doomed", "250 File deleted\r\n"},
      {"joe", "DELE \\work\\missing", "550 Delete failed\r\n"},
      {"joe", "MKD \\incoming\\d", "200 MKD ok\r\n"},
      {"joe", "MKD \\incoming\\d", "553 Can't create \"\\incoming\\d\"\r\n"},
      {"joe", "RMD \\incoming\\d", "550 Permission denied\r\n"},
      {"joe", "XRMD \\work\\gone", "250 File deleted\r\n"},
      {"joe", "RMD \\work\\gone", "550 Delete failed\r\n"},
      {"joe", "XMKD", "553 Can't create \"\\work\"\r\n"},  // the current directory itself
      {"joe", "RETR \\pub\\a,txt", "550 Permission denied\r\n"},
      {"joe", "RETR \\pub\\a;txt", "550 Permission denied\r\n"},
      {"joe", "RETR \\pub\\<x>", "550 Permission denied\r\n"},
      {"joe", "RETR \\pub\\missing", "550 Can't read file \"\\pub\\missing\"\r\n"},
      {"joe", "RETR \\pub", "550 Can't read file \"\\pub\"\r\n"},  // a directory is no file
      {"mixed", "RETR \\pub\\a.txt", "150 "},  // entries match in any case
      {"mixed", "RETR \\public\\secret", "550 Permission denied\r\n"},  // '\' 0 grants nothing
      {"all", "RETR \\public\\secret", "150 "},  // the root covers everything
      {"all", "RETR \\ftpusers", "550 Permission denied\r\n"},  // it holds the passwords
      {"all", "RETR \\pub\\..\\FtpUsers", "550 Permission denied\r\n"},
      {"all", "STOR /ftpusers", "550 Permission denied\r\n"},
      {"all", "DELE ftpusers", "550 Permission denied\r\n"},
  };
  // A row answered with 150 leaves its call in the middle of a transfer, where further commands
  // would only queue, so each row gets a call of its own.
  for (const auto& c : cases) {
    tcb* t = call();
    login(t, c.user, std::string(c.user) == "joe" ? "secret" : "x");
    std::string got = say(t, std::string(c.line) + "\r\n");
    EXPECT_EQ(got.substr(0, std::strlen(c.reply)), c.reply) << c.user << ": " << c.line;
    // A refusal must leave the call ready for its next command; rows answered with 150 have a
    // transfer under way and are left out of this check.
    if (std::strcmp(c.reply, "150 ") != 0) {
      EXPECT_EQ(rec(t)->state, command_state) << c.line;
    }
    // Resetting the control connection also takes down any data connection the row opened. No PORT
    // was sent, so those run from port 20 to port 20, and one left over would block the next row's
    // transfer.
    tcb_force_close(t, close_reset);
  }
  // The directory made by MKD is still there because joe's create permission on `\incoming` did
  // not let him remove it again.
  EXPECT_TRUE(root_.exists("incoming/d"));
  EXPECT_FALSE(root_.exists("work/doomed"));
  EXPECT_FALSE(root_.exists("work/gone"));
}

TEST_F(FtpdTest, cwd_moves_within_the_entries_and_keeps_replies_within_one_send) {
  tcb* t = call();
  login(t, "anon", "x");
  struct cwd_case {
    const char* line;
    const char* reply;
    const char* cd;
  };
  const cwd_case cases[] = {
      {"CWD ..", "550 Permission denied\r\n", "\\pub"},  // '\' is not anon's
      {"CWD nowhere", "553 Can't read directory \"\\pub\\nowhere\"\r\n", "\\pub"},
      {"CWD a.txt", "550 \"\\pub\\a.txt\" is not a directory\r\n", "\\pub"},  // a plain file will not do
      {"CWD /pub", "257 \"\\pub\" is current directory\r\n", "\\pub"},
      {"CWD \\PUB\\.\\", "257 \"\\pub\" is current directory\r\n", "\\pub"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(say(t, std::string(c.line) + "\r\n"), c.reply) << c.line;
    EXPECT_STREQ(rec(t)->cd, c.cd) << c.line;
  }
  // A deep tree: every reply that names the path fits one send and still
  // ends its line; a current directory that would not fit is refused.
  std::string dir = "pub", name(60, 'd');
  // Each pass appends one 60-letter level to `dir` and makes it, so a parent always exists before
  // its child.
  for (int i = 0; i < 5; ++i) root_.mkdir(dir += "/" + name);
  std::string last;
  // With each level the current directory would grow by 61 characters, from 4 to 65, 126, 187, 248
  // and 309. The 257 reply adds 29 characters around the path, so at 248 it would need 277 bytes,
  // more than the 255 allowed here. A refused CWD keeps the old directory, so later passes try the
  // same step again and the last reply is still a 553.
  for (int i = 0; i < 5; ++i) {
    std::string r = say(t, "CWD " + name + "\r\n");
    EXPECT_LE(r.size(), 255u);
    EXPECT_EQ(r.substr(r.size() - 2), "\r\n");
    last = r;
  }
  EXPECT_EQ(last.substr(0, 4), "553 ");
  EXPECT_LE(std::strlen(rec(t)->cd), ftpd_cd_max);
  std::string r = say(t, "RETR " + std::string(120, 'f') + "\r\n");
  // The long path may be cut to fit the reply, so only its beginning, the total size and the line
  // end are checked.
  EXPECT_EQ(r.substr(0, 24), "550 Can't read file \"\\pu");
  EXPECT_LE(r.size(), 255u);
  EXPECT_EQ(r.substr(r.size() - 2), "\r\n");
}

TEST_F(FtpdTest, retr_sends_the_file_from_port_20_to_the_port_address_in_both_types) {
  tcb* t = call();
  login(t, "joe", "secret");
  EXPECT_EQ(say(t, "PORT 10,0,0,1,4,1\r\n"), "200 Port command okay\r\n");
  EXPECT_EQ(say(t, "TYPE I\r\n"), "200 Type OK\r\n");
  std::string image(5000, '\0');
  // Since 31 is odd, i * 31 runs through all 256 byte values in each block of 256, NUL, CR and LF
  // among them; the XOR with the block number makes neighbouring blocks differ. Bytes translated,
  // lost or sent twice would therefore show in the comparison.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 31) ^ (i >> 8));
  root_.write("pub/bin", image);
  EXPECT_EQ(say(t, "RETR \\PUB\\Bin\r\n"), "150 Opening data connection for RETR \\pub\\bin\r\n");
  tcb* d = data_of(t);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->conn.local.address, test::server_addr);
  EXPECT_EQ(d->conn.local.port, 20);
  EXPECT_EQ(d->conn.remote.address, test::client_addr);
  EXPECT_EQ(d->conn.remote.port, 1025);
  EXPECT_EQ(rec(t)->state, sending_state);
  EXPECT_NE(log_.find("RETR \\pub\\bin\n"), std::string::npos) << log_;
  EXPECT_EQ(run_send(d, 700), image);
  EXPECT_EQ(replies(t), "226 File sent OK\r\n");
  EXPECT_EQ(rec(t)->state, command_state);
  EXPECT_EQ(rec(t)->fp, nullptr);
  EXPECT_EQ(say(t, "TYPE A\r\n"), "200 Type OK\r\n");
  next_port(t);
  EXPECT_EQ(say(t, "RETR /pub/a.txt\r\n"), "150 Opening data connection for RETR /pub/a.txt\r\n");
  // ASCII type turns each LF of the file into CR LF, so the 18 bytes on disk go out as 20.
  EXPECT_EQ(run_send(data_of(t)), "line one\r\nline two\r\n");
  EXPECT_EQ(replies(t), "226 File sent OK\r\n");
}

TEST_F(FtpdTest, commands_behind_a_transfer_wait_for_its_end_in_order) {
  tcb* t = call();
  login(t, "two", "x");
  root_.write("incoming/f", "data");
  next_port(t);
  // One segment carries three whole commands and the first half of a fourth. The PORT must not
  // take effect until the RETR is done; then it sends the NLST to port 9 * 256 + 9 = 2313, which
  // also keeps the second data connection apart from the first.
  EXPECT_EQ(say(t, "RETR f\r\nPORT 10,0,0,1,9,9\r\nNLST\r\nPW"), "150 Opening data connection for RETR f\r\n");
  tcb* first = data_of(t);
  arrive(t, "D\r\n");  // newer bytes wait behind the older ones
  EXPECT_EQ(replies(t), "");
  EXPECT_EQ(run_send(first), "data");
  // The end of the first transfer releases the queue only as far as the next transfer: PORT and
  // NLST are answered, while PWD waits for the listing to finish.
  EXPECT_EQ(replies(t),
            "226 File sent OK\r\n200 Port command okay\r\n150 Opening data connection for NLST \\incoming\r\n");
  tcb* second = data_of(t);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  // NLST without an argument lists bare names; given a directory, as in the next test, it puts the
  // path before each name.
  EXPECT_EQ(run_send(second), "f\r\nold\r\n");
  EXPECT_EQ(replies(t), "226 File sent OK\r\n257 \"\\incoming\" is current directory\r\n");
}

TEST_F(FtpdTest, list_and_nlst_send_the_listing_of_the_combined_path) {
  tcb* t = call();
  login(t, "joe", "secret");
  root_.write("pub/B.TXT", "12345");
  EXPECT_EQ(say(t, "NLST \\pub\r\n"), "150 Opening data connection for NLST \\pub\r\n");
  EXPECT_EQ(run_send(data_of(t)), "\\pub\\a.txt\r\n\\pub\\b.txt\r\n");
  EXPECT_EQ(replies(t), "226 File sent OK\r\n");
  next_port(t);
  EXPECT_EQ(say(t, "LIST ..\\pub\r\n"), "150 Opening data connection for LIST \\pub\r\n");
  std::string listing = run_send(data_of(t));
  // Name and size together fill 23 columns: 5 + 16 + 2 for a.txt and 5 + 17 + 1 for b.txt. Two
  // entries share a line with three spaces between them, and the line ends after the second.
  EXPECT_TRUE(std::regex_match(listing, std::regex(R"(a\.txt {16}18 [ 0-9]{2}:[0-9]{2} [ 0-9]{2}/[0-9]{2}/[0-9]{2,3}   )"
                                                   R"(b\.txt {17}5 [ 0-9]{2}:[0-9]{2} [ 0-9]{2}/[0-9]{2}/[0-9]{2,3}\r\n)"
                                                   R"(2 files\. [0-9,]+ bytes free\. Disk size [0-9,]+ bytes\.\r\n)")))
      << listing;
  EXPECT_EQ(say(t, "LIST \\public\r\n"), "550 Permission denied\r\n");
}

TEST_F(FtpdTest, stor_writes_what_arrives_and_replies_when_the_client_has_closed) {
  tcb* t = call();
  login(t, "joe", "secret");
  EXPECT_EQ(say(t, "TYPE I\r\n"), "200 Type OK\r\n");
  std::string image;
  // A pattern that repeats every 251 bytes does not line up with pieces of 700, so a piece lost or
  // written out of order changes the file. It also holds CR and LF, which image type must store
  // untouched.
  for (int i = 0; i < 3000; ++i) image += static_cast<char>(i % 251);
  EXPECT_EQ(say(t, "STOR \\incoming\\New.Bin\r\n"), "150 Opening data connection for STOR \\incoming\\new.bin\r\n");
  EXPECT_NE(log_.find("STOR \\incoming\\new.bin\n"), std::string::npos) << log_;
  run_receive(data_of(t), image, 700);
  EXPECT_EQ(replies(t), "226 File received OK\r\n");
  EXPECT_EQ(rec(t)->state, command_state);
  EXPECT_EQ(rec(t)->fp, nullptr);
  EXPECT_EQ(root_.read("incoming/new.bin"), image);
  next_port(t);
  EXPECT_EQ(say(t, "TYPE A\r\nSTOR \\work\\old\r\n"), "200 Type OK\r\n150 Opening data connection for STOR \\work\\old\r\n");
  run_receive(data_of(t), "one\r\ntwo\r\n");
  EXPECT_EQ(replies(t), "226 File received OK\r\n");
  EXPECT_EQ(root_.read("work/old"), "one\ntwo\n") << "an existing file is emptied first";
}

TEST_F(FtpdTest, a_reset_or_refused_data_connection_ends_the_transfer_and_commands_go_on) {
  tcb* t = call();
  login(t, "joe", "secret");
  // Reset in the middle of a STOR, with a command waiting behind it.
  EXPECT_EQ(say(t, "STOR \\work\\part\r\nPWD\r\n"), "150 Opening data connection for STOR \\work\\part\r\n");
  tcb* d = data_of(t);
  // Stands in for the handshake: setting the state by hand tells the server that the client has
  // accepted the data connection.
  logged([&] { tcp_set_state(d, tcps_established); });
  arrive(d, "half of it");
  logged([&] { tcb_force_close(d, close_reset); });
  EXPECT_EQ(replies(t), "425 Data connection reset\r\n257 \"\\work\" is current directory\r\n");
  EXPECT_FALSE(root_.exists("work/part")) << "a broken STOR leaves no part of a file";
  EXPECT_EQ(rec(t)->state, command_state);
  EXPECT_EQ(rec(t)->fp, nullptr);
  EXPECT_EQ(rec(t)->data, nullptr);
  // Refused while the RETR's connection is being made (ICMP).
  next_port(t);
  EXPECT_EQ(say(t, "RETR \\pub\\a.txt\r\n").substr(0, 4), "150 ");
  logged([&] { tcb_force_close(data_of(t), close_icmp); });
  EXPECT_EQ(replies(t), "425 Data connection reset\r\n");
  EXPECT_EQ(rec(t)->fp, nullptr);
  // The disk fills during a STOR.
  next_port(t);
  EXPECT_EQ(say(t, "STOR \\work\\full\r\n").substr(0, 4), "150 ");
  std::fclose(rec(t)->fp);
  // Every write to /dev/full fails with "no space left". The stream is swapped into the server's
  // record, which then owns and closes it. Turning buffering off makes the failure appear at the
  // write itself, and setvbuf must come before any output on the stream.
  rec(t)->fp = std::fopen("/dev/full", "w");
  std::setvbuf(rec(t)->fp, nullptr, _IONBF, 0);
  run_receive(data_of(t), "more than fits");
  EXPECT_EQ(replies(t), "452 Disk full; file not stored\r\n");
  EXPECT_EQ(rec(t)->state, command_state);
  EXPECT_EQ(rec(t)->fp, nullptr);
}

TEST_F(FtpdTest, a_client_that_closes_its_side_first_still_gets_the_whole_file_and_the_reply) {
  tcb* t = call();
  login(t, "anon", "x");
  std::string bytes(3000, 'q');
  root_.write("pub/q", bytes);
  EXPECT_EQ(say(t, "TYPE I\r\nRETR q\r\n").substr(0, 17), "200 Type OK\r\n150 ");
  tcb* d = data_of(t);
  logged([&] { tcp_set_state(d, tcps_established); });
  logged([&] { tcp_set_state(d, tcps_close_wait); });  // the client's FIN
  // CLOSE_WAIT still allows sending, so the server must go on until the file is out and then
  // close, which ends the loop. The limit of 20 rounds keeps a server that never closes from
  // hanging the test.
  for (int i = 0; i < 20 && d->state == tcps_close_wait; ++i) logged([&] { d->on_sent(d, 1000); });
  // Nothing has been acknowledged, so the send queue still holds the whole file and can be
  // compared with it.
  EXPECT_EQ(chain_text(d->snd_queue), bytes);
  EXPECT_EQ(d->state, tcps_last_ack);
  // Queueing the last byte is not enough for a 226: the reply waits until the data connection has
  // closed normally.
  EXPECT_EQ(replies(t), "");
  logged([&] { tcb_force_close(d, close_normal); });  // our FIN acknowledged
  EXPECT_EQ(replies(t), "226 File sent OK\r\n");
  EXPECT_EQ(rec(t)->state, command_state);
}

TEST_F(FtpdTest, a_file_whose_last_bytes_cannot_be_written_is_not_reported_stored) {
  tcb* t = call();
  login(t, "joe", "secret");
  EXPECT_EQ(say(t, "STOR \\work\\late\r\n").substr(0, 4), "150 ");
  std::fclose(rec(t)->fp);
  rec(t)->fp = std::fopen("/dev/full", "w");  // buffered: the error shows at the close
  // The five bytes fit in the stdio buffer, so the writes seem to succeed and only the flush at
  // the close fails. The result of that close therefore has to decide between 226 and 452, and the
  // file already created has to be removed.
  run_receive(data_of(t), "short");
  EXPECT_EQ(replies(t), "452 Disk full; file not stored\r\n");
  EXPECT_FALSE(root_.exists("work/late"));
  EXPECT_EQ(rec(t)->state, command_state);
  EXPECT_EQ(rec(t)->fp, nullptr);
}

TEST_F(FtpdTest, a_data_connection_that_cannot_be_opened_leaves_no_transfer_behind) {
  tcb* t = call();
  login(t, "joe", "secret");
  // The connection the data would use is taken already.
  tcb* taken = tcb_create(sockpair{{test::server_addr, 20}, {test::client_addr, 20}});
  ASSERT_NE(taken, nullptr);
  taken->state = tcps_established;
  keep_tcb(taken);
  // The 150 goes out before the connection is tried, so the failure follows as a second reply. The
  // queued PWD must still run, or the call would wait for the end of a transfer that never began.
  EXPECT_EQ(say(t, "RETR \\pub\\a.txt\r\nPWD\r\n"),
            "150 Opening data connection for RETR \\pub\\a.txt\r\n425 Can't open data connection\r\n"
            "257 \"\\work\" is current directory\r\n");
  EXPECT_EQ(rec(t)->state, command_state);
  EXPECT_EQ(rec(t)->fp, nullptr);
  EXPECT_EQ(rec(t)->data, nullptr);
}

TEST_F(FtpdTest, a_call_that_goes_mid_transfer_takes_its_record_file_and_data_connection) {
  tcb* t = call();
  login(t, "joe", "secret");
  EXPECT_EQ(say(t, "STOR \\work\\gone\r\n").substr(0, 4), "150 ");
  tcb* d = data_of(t);
  logged([&] { tcp_set_state(d, tcps_established); });
  arrive(d, "partial");
  logged([&] { tcb_force_close(t, close_reset); });
  // Both connections are gone by now, so the pointers serve only for asking whether they are still
  // valid.
  EXPECT_FALSE(tcb_valid(t));
  EXPECT_FALSE(tcb_valid(d));
  EXPECT_NE(log_.find("close FTP\n"), std::string::npos);
  // The caller closing first: the server closes too.
  tcb* u = call(4002);
  logged([&] { tcp_set_state(u, tcps_close_wait); });
  EXPECT_EQ(u->state, tcps_last_ack);
}

// A caller's name reaches the operator's screen in the log line with no
// byte of it a terminal control: C0, ESC, DEL and C1 (0x9b, the 8-bit CSI,
// also in its UTF-8 form) are shown as \xNN; UTF-8 text passes.
TEST_F(FtpdTest, a_name_with_terminal_controls_is_logged_escaped) {
  struct name_case {
    const char* name;
    const char* logged;
  };
  // Some literals are split because a hex escape takes in as many hex digits as follow: without
  // the break, `\x1bc` would be read as a single escape. The names are in lower case since the
  // server lower-cases the command line before it looks for the file.
  const name_case cases[] = {
      {"e\x1b" "cx\x07.txt", "e\\x1bcx\\x07.txt"},
      {"c\x9b" "2j", "c\\x9b2j"},
      {"u\xc2\x9b" "2j", "u\\xc2\\x9b2j"},
      {"d\x7f\x01", "d\\x7f\\x01"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  tcb* t = call();
  login(t, "joe", "secret");
  for (const name_case& c : cases) {
    root_.write(std::string("pub/") + c.name, "x");
    log_.clear();
    next_port(t);
    EXPECT_EQ(say(t, std::string("RETR \\pub\\") + c.name + "\r\n").substr(0, 4), "150 ") << c.logged;
    EXPECT_NE(log_.find(std::string("RETR \\pub\\") + c.logged + "\n"), std::string::npos) << log_;
    for (char b : log_) {
      auto u = static_cast<unsigned char>(b);
      // The byte 0xc2 is barred outright because it leads the two-byte UTF-8 form of the C1
      // controls, and no name here uses it for plain text. The é of the last row is 0xc3 0xa9, and
      // both bytes pass.
      EXPECT_TRUE(u == '\n' || (u >= 0x20 && u != 0x7f && (u < 0x80 || u > 0x9f) && !(u == 0xc2))) << log_;
    }
    EXPECT_EQ(run_send(data_of(t)), "x");
    EXPECT_EQ(replies(t), "226 File sent OK\r\n");
  }
}

TEST_F(FtpdTest, a_line_holding_a_nul_is_refused_whole) {
  tcb* t = call();
  login(t, "anon", "x");
  // The length is passed explicitly because a string built from the bare literal would stop at the
  // NUL. The reply must be the 501 and not an answer to `RETR x`, the part before the NUL.
  EXPECT_EQ(say(t, std::string("RETR x\0/../../etc/passwd\r\n", 27)),
            "501 NUL or CR inside the command line; nothing done\r\n");
  EXPECT_EQ(rec(t)->state, command_state);
}

// Links inside the root that lead out of it, absolute or through "..", are
// never followed, whatever the user may do to the root.
TEST_F(FtpdTest, links_inside_the_root_that_lead_out_are_refused_for_every_command) {
  test::ScratchRoot outside;  // a second directory beside the drive root
  outside.mkdir("dir");
  outside.write("dir/secret", "outside");
  std::string out_dir = outside.full("dir");
  // The link will sit in `pub`, so the first `..` leads to the scratch root and the second to the
  // directory holding both roots. With roots /tmp/a and /tmp/b this gives `../../b/dir`.
  std::string up = "../../" + std::filesystem::path(outside.path()).filename().string() + "/dir";
  ASSERT_EQ(droot_set(root_.path().c_str()), true);  // the scratch root, not the one beside it
  ASSERT_EQ(symlink((out_dir + "/secret").c_str(), root_.full("pub/abs.txt").c_str()), 0);
  ASSERT_EQ(symlink(out_dir.c_str(), root_.full("pub/absdir").c_str()), 0);
  ASSERT_EQ(symlink(up.c_str(), root_.full("pub/updir").c_str()), 0);
  // Without this check a dangling link would also make the commands below fail, and the refusals
  // would prove nothing.
  ASSERT_EQ(root_.read("pub/updir/secret"), "outside") << "the relative link leads out";
  tcb* t = call();
  // This user has permission 7 on the root, so the refusals below cannot come from the permission
  // rules; their texts are those of a failed open, create or delete.
  login(t, "all", "x");
  struct link_case {
    const char* line;
    const char* reply;
  };
  const link_case cases[] = {
      {"RETR /pub/abs.txt", "550 Can't read file \"\\pub\\abs.txt\"\r\n"},
      {"RETR /pub/updir/secret", "550 Can't read file \"\\pub\\updir\\secret\"\r\n"},
      {"RETR /pub/absdir/secret", "550 Can't read file \"\\pub\\absdir\\secret\"\r\n"},
      {"STOR /pub/abs.txt", "553 Can't create \"\\pub\\abs.txt\"\r\n"},
      {"STOR /pub/updir/new", "553 Can't create \"\\pub\\updir\\new\"\r\n"},
      {"CWD /pub/absdir", "553 Can't read directory \"\\pub\\absdir\"\r\n"},
      {"CWD /pub/updir", "553 Can't read directory \"\\pub\\updir\"\r\n"},
      {"MKD /pub/updir/made", "553 Can't create \"\\pub\\updir\\made\"\r\n"},
      {"DELE /pub/updir/secret", "550 Delete failed\r\n"},
      {"RMD /pub/absdir", "550 Delete failed\r\n"},
  };
  for (const link_case& c : cases) EXPECT_EQ(say(t, std::string(c.line) + "\r\n"), c.reply) << c.line;
  EXPECT_STREQ(rec(t)->cd, "\\");
  // A listing through a link shows nothing of what lies outside.
  for (const char* dir : {"/pub/updir", "/pub/absdir"}) {
    next_port(t);
    EXPECT_EQ(say(t, std::string("NLST ") + dir + "\r\n").substr(0, 4), "150 ") << dir;
    EXPECT_EQ(run_send(data_of(t)).find("secret"), std::string::npos) << dir;
    EXPECT_EQ(replies(t), "226 File sent OK\r\n") << dir;
  }
  // The STOR through `abs.txt` must not even have emptied the file the link points to.
  EXPECT_EQ(outside.read("dir/secret"), "outside");
  EXPECT_FALSE(outside.exists("dir/new"));
  EXPECT_FALSE(outside.exists("dir/made"));
}

TEST_F(FtpdTest, start_listens_on_port_21_or_the_one_given_and_stop_closes_it) {
  // The words are writable arrays because ftpd_start takes them as plain `char*`, with the
  // command's own name first and the count including it.
  char w0[] = "ftp", w1[] = "2121";
  char* one[] = {w0};
  char* two[] = {w0, w1};
  ftpd_start(1, one);
  ASSERT_NE(ftp_layer.listener, nullptr);
  EXPECT_EQ(ftp_layer.listener->conn.local.port, 21);
  EXPECT_EQ(ftp_layer.listener->state, tcps_listen);
  logged([] { ftpd_stop(0, nullptr); });
  EXPECT_EQ(ftp_layer.listener, nullptr);
  ftpd_start(2, two);
  ASSERT_NE(ftp_layer.listener, nullptr);
  EXPECT_EQ(ftp_layer.listener->conn.local.port, 2121);
  logged([] { ftpd_stop(0, nullptr); });
  EXPECT_EQ(ftp_layer.listener, nullptr);
  // A word that is no port is refused, with nothing started.
  for (const char* word : {"70000", "0", "21x", "ftp"}) {
    char w[16];
    std::snprintf(w, sizeof w, "%s", word);
    char* bad[] = {w0, w};
    int16_t r = 0;
    EXPECT_EQ(test::capture_stdout([&] { r = ftpd_start(2, bad); }), std::string("Invalid port ") + word + "\n");
    EXPECT_EQ(r, 1) << word;
    EXPECT_EQ(ftp_layer.listener, nullptr) << word;
  }
}

}  // namespace
}  // namespace tessary
