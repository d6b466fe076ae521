// The client's local files over TCBs without a line: a transfer that is
// refused, fails or is cut short leaves every existing file byte for byte
// as it was and no file of its own behind; a get that ends well replaces
// its target only once the server has said that all was sent; typed lines
// and names that would act on another file are refused before anything
// is sent; and only 500 or 502 to EPSV or PASV counts as a refusal of it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "ftp/ftp_client_transfer.h"
#include "tests/ftp/ftp_client_fixture.h"

namespace tessary {
namespace {

using test::FtpClientFixture;

class FtpClientLocalTest : public FtpClientFixture {
 protected:
  // The files every case starts from, and must end with.
  void SetUp() override {
    FtpClientFixture::SetUp();
    root_.write("readme.txt", "the old readme\n");
    root_.write("hosts.net", "10.0.0.1 server\n");
    root_.write("up.txt", "to be stored\n");
    root_.mkdir("sub");
    root_.write("sub/keep.txt", "kept\n");
  }
  void expect_untouched(const std::string& what) {
    EXPECT_EQ(root_.read("readme.txt"), "the old readme\n") << what;
    EXPECT_EQ(root_.read("hosts.net"), "10.0.0.1 server\n") << what;
    EXPECT_EQ(root_.read("up.txt"), "to be stored\n") << what;
    EXPECT_EQ(root_.read("sub/keep.txt"), "kept\n") << what;
    EXPECT_EQ(entries(), (std::set<std::string>{"hosts.net", "readme.txt", "sub", "up.txt"})) << what;
    EXPECT_EQ(entries("sub"), (std::set<std::string>{"keep.txt"})) << what;
  }
};

// How a transfer that was typed ends.
enum class ending {
  refused,        // the server refuses the command: no 1xx, a 5xx
  failed_later,   // 150, some data, then 451 from the server
  reset,          // 150, some data, then the data connection is reset
  vanished,       // 150, some data and the data connection's FIN, then the control connection closes
  aborted,        // 150, some data, then the user's abort
  short_fin,      // 150, some data and its FIN, then 426 from the server
};

TEST_F(FtpClientLocalTest, a_transfer_that_does_not_end_well_leaves_every_file_as_it_was) {
  struct {
    const char* line;
    ending how;
    const char* shown;  // after the server's lines have shown
  } cases[] = {
      {"get nosuch.txt readme.txt", ending::refused, "Get aborted\n"},
      {"get nosuch.txt \\hosts.net", ending::refused, "Get aborted\n"},
      {"get nosuch.txt /SUB/KEEP.TXT", ending::refused, "Get aborted\n"},
      {"recv nosuch.txt readme.txt", ending::refused, "Get aborted\n"},
      {"get pub", ending::refused, "Get aborted\n"},  // the server's pub is a directory
      {"dir . readme.txt", ending::refused, "Get aborted\n"},
      {"put up.txt", ending::refused, "Put aborted\n"},
      {"get big.txt readme.txt", ending::failed_later, "Get aborted\n"},
      {"get big.txt readme.txt", ending::reset, "Get aborted\n"},
      {"get big.txt readme.txt", ending::vanished, "Get aborted\nClosed (Reset)\ntessary> "},
      {"get big.txt readme.txt", ending::aborted, "Get aborted\n"},
      {"get big.txt hosts.net", ending::short_fin, "Get aborted\n"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.line) + " / " + std::to_string(static_cast<int>(c.how));
    ftp* f = open_session();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(type(c.line), "") << what;
    tcb* d = f->data;
    ASSERT_NE(d, nullptr) << what;
    connect_data(d);
    std::string shown;
    if (c.how == ending::refused) {
      shown = transfer_answered("550 Failed to open file.");
    } else {
      reply("200 PORT command successful\r\n150 Opening data connection\r\n");
      data_arrives(d, "the first part of a new file", false);
      switch (c.how) {
        case ending::failed_later:
          shown = reply("451 Local error\r\n");
          break;
        case ending::reset:
          shown = printed([&] { tcp_reset(d); });
          break;
        case ending::vanished:
          shown = data_arrives(d, "", true);
          shown += printed([&] { tcp_reset(f->control); });
          break;
        case ending::aborted:
          shown = type("abort");
          break;
        case ending::short_fin:
          shown = data_arrives(d, "", true);
          shown += reply("426 Failure writing network stream.\r\n");
          break;
        default:
          break;
      }
    }
    if (c.how == ending::failed_later) shown = shown.substr(shown.find('\n') + 1);
    if (c.how == ending::short_fin) shown = shown.substr(shown.find('\n') + 1);
    EXPECT_EQ(shown, c.shown) << what;
    expect_untouched(what);
    if (c.how != ending::vanished) {
      EXPECT_EQ(f->state, command_state) << what;
      EXPECT_EQ(f->fp, nullptr) << what;
      printed([&] { tcp_reset(f->control); });
    }
  }
}

TEST_F(FtpClientLocalTest, a_get_replaces_its_target_only_when_the_data_and_the_servers_word_have_both_come) {
  struct {
    const char* name;
    bool word_first;  // the 226 comes before the data connection's FIN
  } cases[] = {{"fin first", false}, {"226 first", true}};
  for (const auto& c : cases) {
    root_.write("readme.txt", "the old readme\n");
    ASSERT_EQ(chmod(root_.full("readme.txt").c_str(), 0640), 0);
    ftp* f = open_session();
    type("get new.txt readme.txt");
    EXPECT_EQ(entries().size(), 4u) << c.name << ": nothing is made before the transfer starts";
    connect_data(f->data);
    reply("200 PORT command successful\r\n");
    EXPECT_EQ(entries().size(), 4u) << c.name;
    reply("150 Opening data connection\r\n");
    EXPECT_EQ(entries().size(), 5u) << c.name << ": the temporary file, beside its target";
    data_arrives(f->data, "the new readme\n", false);
    std::string shown;
    if (c.word_first) {
      shown = reply("226 Transfer complete\r\n");
      EXPECT_EQ(root_.read("readme.txt"), "the old readme\n") << c.name;
      shown += data_arrives(f->data, "", true);
    } else {
      shown = data_arrives(f->data, "", true);
      EXPECT_EQ(root_.read("readme.txt"), "the old readme\n") << c.name << ": the server has not said it is all";
      shown += reply("226 Transfer complete\r\n");
    }
    EXPECT_EQ(shown, "226 Transfer complete\nGet complete, 15 bytes received, ascii\n") << c.name;
    EXPECT_EQ(root_.read("readme.txt"), "the new readme\n") << c.name;
    struct stat st{};
    ASSERT_EQ(stat(root_.full("readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name << ": the new file keeps the old one's permissions";
    EXPECT_EQ(entries(), (std::set<std::string>{"hosts.net", "readme.txt", "sub", "up.txt"})) << c.name;
    printed([&] { tcp_reset(f->control); });
  }
}

TEST_F(FtpClientLocalTest, data_that_comes_before_the_150_is_kept_and_an_empty_file_is_made_at_the_end) {
  ftp* f = open_session();
  type("get a.txt");
  connect_data(f->data);
  data_arrives(f->data, "early ", false);
  EXPECT_EQ(entries().size(), 5u) << "data on the data connection starts the transfer";
  reply("200 PORT command successful\r\n150 Opening data connection\r\n");
  data_arrives(f->data, "and late", true);
  transfer_answered();
  EXPECT_EQ(root_.read("a.txt"), "early and late");
  // An empty file: no 150 shown, no data, the FIN and the 226.
  type("get empty.txt");
  connect_data(f->data);
  data_arrives(f->data, "", true);
  EXPECT_FALSE(root_.exists("empty.txt"));
  EXPECT_EQ(transfer_answered(), "Get complete, 0 bytes received, ascii\n");
  EXPECT_TRUE(root_.exists("empty.txt"));
  EXPECT_EQ(root_.read("empty.txt"), "");
}

TEST_F(FtpClientLocalTest, an_mget_passes_over_a_refused_file_and_leaves_no_file_for_it) {
  ftp* f = open_session();
  type("mget *.txt");
  connect_data(f->data);
  data_arrives(f->data, "gone.txt\r\nreadme.txt\r\n", true);
  EXPECT_EQ(transfer_answered(), "get gone.txt\n");
  connect_data(f->data);
  EXPECT_EQ(transfer_answered("550 Failed to open file."), "Get aborted\nget readme.txt\n");
  EXPECT_FALSE(root_.exists("gone.txt"));
  connect_data(f->data);
  reply("200 PORT command successful\r\n150 Opening\r\n");
  data_arrives(f->data, "the new readme\n", true);
  EXPECT_EQ(reply("226 Transfer complete\r\n"), "226 Transfer complete\nGet complete, 15 bytes received, ascii\n");
  EXPECT_EQ(root_.read("readme.txt"), "the new readme\n");
  EXPECT_EQ(entries(), (std::set<std::string>{"hosts.net", "readme.txt", "sub", "up.txt"}));
}

TEST_F(FtpClientLocalTest, a_local_name_that_cannot_be_written_starts_nothing) {
  root_.write("locked.txt", "locked\n");
  ASSERT_EQ(chmod(root_.full("locked.txt").c_str(), 0444), 0);
  struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"get sub", "Can't write sub\n"},                 // a directory
      {"get x sub/", "Can't write sub/\n"},
      {"get x .", "Can't write .\n"},
      {"get x nodir/x", "Can't write nodir/x\n"},
      {"mget *", ""},                                  // names come later, each checked then
  };
  ftp* f = open_session();
  for (const auto& c : cases) {
    EXPECT_EQ(type(c.line), c.shown) << c.line;
    if (f->state != command_state) printed([&] { ftpc_user_abort(f); });
    EXPECT_EQ(root_.read("sub/keep.txt"), "kept\n") << c.line;
  }
  sent();
  if (geteuid() != 0) {
    // A read-only file (root writes any file, so only for others).
    EXPECT_EQ(type("get x locked.txt"), "Can't write locked.txt\n");
    EXPECT_EQ(sent(), "");
  }
  EXPECT_EQ(root_.read("locked.txt"), "locked\n");
}

TEST_F(FtpClientLocalTest, a_line_holding_a_nul_cr_or_lf_or_too_long_is_refused_whole_and_sends_nothing) {
  const std::string refused = "Line refused: it holds a NUL, CR or LF; nothing sent\n";
  struct {
    std::string line;  // as the line editor hands it on, its CR LF added by type()
    std::string shown;
  } cases[] = {
      {std::string("get nosuch.txt readme.txt\0.bak", 31), refused},
      {std::string("get x readme.txt\0", 17), refused},
      {"get x read\rme.txt", refused},
      {"put up.txt\nDELE readme.txt", refused},
      {std::string("dele readme.txt\0keep", 20), refused},  // a line for the server
      {"lcd sub\rx", refused},
      {"get x " + std::string(300, 'a'), "Line refused: longer than 256 bytes; nothing sent\n"},
  };
  ftp* f = open_session();
  for (const auto& c : cases) {
    expect_nothing_started(c.line, c.shown);
    EXPECT_STREQ(f->client->local_dir, "") << c.line;
  }
  // A line that filled the editor's buffer comes without its end, and the
  // rest of it after: both are refused.
  const std::string full = "get x " + std::string(250, 'b');
  std::vector<char> piece(full.begin(), full.end());
  EXPECT_EQ(printed([&] { ftpc_input(piece.data(), static_cast<int>(piece.size())); }),
            "Line refused: longer than 256 bytes; nothing sent\n");
  EXPECT_EQ(type("bbb.txt"), "") << "the rest of the cut line";
  EXPECT_EQ(sent(), "");
  EXPECT_EQ(f->state, command_state);
  expect_untouched("after the refused lines");
  // A whole line still goes.
  EXPECT_EQ(type("pwd"), "");
  EXPECT_EQ(sent(), "pwd\r\n");
}

TEST_F(FtpClientLocalTest, names_from_the_server_that_do_not_fit_or_hold_a_line_end_are_passed_over) {
  ftp* f = open_session();
  type("mget *");
  connect_data(f->data);
  const std::string long_name(400, 'n');
  data_arrives(f->data, long_name + "\r\nreadme.txt\r\n", true);
  EXPECT_EQ(transfer_answered(), "get " + long_name + "\nName too long (at most 259 bytes)\nget readme.txt\n");
  EXPECT_NE(sent().find("RETR readme.txt\r\n"), std::string::npos);
  printed([&] { ftpc_user_abort(f); });
  expect_untouched("after the long name");
}

TEST_F(FtpClientLocalTest, only_500_or_502_to_epsv_or_pasv_is_a_refusal_of_it_for_the_session) {
  struct {
    const char* answer;
    const char* shown;  // after the answer's own line
    const char* then;   // what this transfer asks next
    const char* next;   // what the next transfer asks with
  } cases[] = {
      {"530 Please login with USER and PASS.", "Get aborted\n", "", "EPSV\r\n"},
      {"421 Timeout.", "Get aborted\n", "", "EPSV\r\n"},
      {"425 Security: Bad IP connecting.", "Get aborted\n", "", "EPSV\r\n"},
      // vsftpd's answer where passive mode is off: PASV for this transfer.
      {"550 Permission denied.", "", "PASV\r\n", "EPSV\r\n"},
      {"522 Network protocol not supported.", "", "PASV\r\n", "EPSV\r\n"},
      {"500 Unknown command.", "", "PASV\r\n", "PASV\r\n"},
      {"502 EPSV not implemented.", "", "PASV\r\n", "PASV\r\n"},
  };
  for (const auto& c : cases) {
    ftp* f = open_session(command_state, true);
    type("dir");
    EXPECT_EQ(sent(), "EPSV\r\n") << c.answer;
    std::string shown = reply(std::string(c.answer) + "\r\n");
    EXPECT_EQ(shown.substr(shown.find('\n') + 1), c.shown) << c.answer;
    EXPECT_EQ(sent(), c.then) << c.answer;
    if (f->state != command_state) {
      printed([&] { ftpc_user_abort(f); });
      reply("227 Entering Passive Mode (10,0,0,1,16,226)\r\n");
    }
    sent();
    EXPECT_EQ(type("get a.txt"), "") << c.answer;
    EXPECT_EQ(sent(), c.next) << c.answer;
    EXPECT_EQ(f->client->passive, 1) << c.answer;
    printed([&] { tcp_reset(f->control); });
  }
  expect_untouched("after the passive answers");
}

}  // namespace
}  // namespace tessary
