// The FTP server's files are reached by what is opened, not by what is
// typed: no symbolic link in a path leads anywhere, and the users file is
// never read, replaced or removed through any other name it has.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/ftp/ftpd_fixture.h"

namespace tessary {
namespace {

using test::FtpdFixture;

const char* const users_file =
    "pubonly x \\pub 7\n"
    "all x \\ 7\n";

class FtpdLinksTest : public FtpdFixture {
 protected:
  void SetUp() override {
    FtpdFixture::SetUp();
    root_.write("ftpusers", users_file);
    root_.mkdir("pub");
    root_.mkdir("public");
    root_.write("pub/a.txt", "mine");
    root_.write("public/b.txt", "not yours");
    // Links that stay inside the root: to a sibling directory, to the
    // root itself and to the users file; and a second name (hard link) of
    // the users file where the user may write.
    ASSERT_EQ(symlink("../public", root_.full("pub/up").c_str()), 0);
    ASSERT_EQ(symlink("..", root_.full("pub/rootdir").c_str()), 0);
    ASSERT_EQ(symlink("../ftpusers", root_.full("pub/users").c_str()), 0);
    ASSERT_EQ(link(root_.full("ftpusers").c_str(), root_.full("pub/hard").c_str()), 0);
  }
  // Everything outside '\pub' and the users file, as it was.
  void expect_untouched() {
    EXPECT_EQ(root_.read("ftpusers"), users_file);
    EXPECT_EQ(root_.read("public/b.txt"), "not yours");
    for (const char* made : {"public/new", "public/made", "made", "new"}) EXPECT_FALSE(root_.exists(made)) << made;
    for (const char* kept : {"pub/up", "pub/rootdir", "pub/users", "pub/hard"})
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(root_.full(kept)))) << kept;
  }
  int data_port_ = 3000;
  void next_port(tcb* t) {
    ++data_port_;
    std::string arg = "10,0,0,1," + std::to_string(data_port_ >> 8) + "," + std::to_string(data_port_ & 0xff);
    ASSERT_EQ(say(t, "PORT " + arg + "\r\n"), "200 Port command okay\r\n");
  }
};

struct link_case {
  const char* user;
  const char* line;
  const char* reply;
};

// Every command that touches a file or directory, through each kind of
// link, for a user held to '\pub' and for one who may do anything.
const link_case link_cases[] = {
    {"pubonly", "RETR /pub/up/b.txt", "550 Can't read file \"\\pub\\up\\b.txt\"\r\n"},
    {"pubonly", "RETR /pub/rootdir/public/b.txt", "550 Can't read file \"\\pub\\rootdir\\public\\b.txt\"\r\n"},
    {"pubonly", "RETR /pub/rootdir/ftpusers", "550 Can't read file \"\\pub\\rootdir\\ftpusers\"\r\n"},
    {"pubonly", "RETR /pub/users", "550 Can't read file \"\\pub\\users\"\r\n"},
    {"pubonly", "RETR /pub/hard", "550 Permission denied\r\n"},
    {"pubonly", "STOR /pub/up/new", "553 Can't create \"\\pub\\up\\new\"\r\n"},
    {"pubonly", "STOR /pub/up/b.txt", "553 Can't create \"\\pub\\up\\b.txt\"\r\n"},
    {"pubonly", "STOR /pub/rootdir/ftpusers", "553 Can't create \"\\pub\\rootdir\\ftpusers\"\r\n"},
    {"pubonly", "STOR /pub/users", "553 Can't create \"\\pub\\users\"\r\n"},
    {"pubonly", "STOR /pub/hard", "550 Permission denied\r\n"},
    {"pubonly", "DELE /pub/up/b.txt", "550 Delete failed\r\n"},
    {"pubonly", "DELE /pub/rootdir/ftpusers", "550 Delete failed\r\n"},
    {"pubonly", "DELE /pub/users", "550 Delete failed\r\n"},
    {"pubonly", "DELE /pub/hard", "550 Permission denied\r\n"},
    {"pubonly", "MKD /pub/up/made", "553 Can't create \"\\pub\\up\\made\"\r\n"},
    {"pubonly", "MKD /pub/rootdir/made", "553 Can't create \"\\pub\\rootdir\\made\"\r\n"},
    {"pubonly", "RMD /pub/up", "550 Delete failed\r\n"},
    {"pubonly", "RMD /pub/rootdir/public", "550 Delete failed\r\n"},
    {"pubonly", "CWD /pub/up", "553 Can't read directory \"\\pub\\up\"\r\n"},
    {"pubonly", "CWD /pub/rootdir", "553 Can't read directory \"\\pub\\rootdir\"\r\n"},
    {"pubonly", "CWD /pub/users", "553 Can't read directory \"\\pub\\users\"\r\n"},
    {"pubonly", "CWD /pub/hard", "550 Permission denied\r\n"},
    {"all", "RETR /ftpusers", "550 Permission denied\r\n"},
    {"all", "RETR /FTPUSERS", "550 Permission denied\r\n"},
    {"all", "RETR /pub/hard", "550 Permission denied\r\n"},
    {"all", "RETR /pub/users", "550 Can't read file \"\\pub\\users\"\r\n"},
    {"all", "STOR /pub/hard", "550 Permission denied\r\n"},
    {"all", "STOR /pub/users", "553 Can't create \"\\pub\\users\"\r\n"},
    {"all", "DELE /pub/hard", "550 Permission denied\r\n"},
    {"all", "DELE /pub/users", "550 Delete failed\r\n"},
    {"all", "DELE /pub/up", "550 Delete failed\r\n"},
    {"all", "RMD /pub/up", "550 Delete failed\r\n"},
    {"all", "CWD /pub/rootdir", "553 Can't read directory \"\\pub\\rootdir\"\r\n"},
};

TEST_F(FtpdLinksTest, no_command_reaches_past_a_link_or_the_users_file_by_another_name) {
  std::map<std::string, tcb*> calls;
  uint16_t port = 4000;
  for (const char* user : {"pubonly", "all"}) {
    calls[user] = call(port++);
    login(calls[user], user, "x");
  }
  for (const link_case& c : link_cases) {
    tcb* t = calls[c.user];
    EXPECT_EQ(say(t, std::string(c.line) + "\r\n"), c.reply) << c.user << ": " << c.line;
    EXPECT_EQ(rec(t)->state, command_state) << c.line;
  }
  EXPECT_STREQ(rec(calls["pubonly"])->cd, "\\pub");
  expect_untouched();
}

// A listing shows no link and nothing behind one; the users file's second
// name is a plain file whose name may show, never its bytes.
TEST_F(FtpdLinksTest, listings_show_no_link_and_nothing_behind_one) {
  struct list_case {
    const char* line;
    const char* listing;
  };
  const list_case cases[] = {
      {"NLST /pub", "/pub/a.txt\r\n/pub/hard\r\n"},
      {"NLST /pub/up", ""},
      {"NLST /pub/rootdir", ""},
      {"NLST /pub/rootdir/public", ""},
      {"NLST /pub/users", ""},
  };
  tcb* t = call();
  login(t, "pubonly", "x");
  for (const list_case& c : cases) {
    next_port(t);
    std::string r = say(t, std::string(c.line) + "\r\n");
    ASSERT_EQ(r.substr(0, 4), "150 ") << c.line << ": " << r;
    EXPECT_EQ(run_send(data_of(t)), c.listing) << c.line;
    EXPECT_EQ(replies(t), "226 File sent OK\r\n") << c.line;
  }
  next_port(t);
  ASSERT_EQ(say(t, "LIST /pub/up\r\n").substr(0, 4), "150 ");
  std::string listing = run_send(data_of(t));
  EXPECT_EQ(listing.find("b.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.substr(0, 9), "No files.") << listing;
  EXPECT_EQ(replies(t), "226 File sent OK\r\n");
  expect_untouched();
}

// What the user may do in '\pub' still works around the links.
TEST_F(FtpdLinksTest, plain_files_beside_the_links_are_served_as_before) {
  tcb* t = call();
  login(t, "pubonly", "x");
  ASSERT_EQ(say(t, "RETR a.txt\r\n"), "150 Opening data connection for RETR a.txt\r\n");
  EXPECT_EQ(run_send(data_of(t)), "mine");
  EXPECT_EQ(replies(t), "226 File sent OK\r\n");
  next_port(t);
  ASSERT_EQ(say(t, "STOR fresh\r\n"), "150 Opening data connection for STOR fresh\r\n");
  run_receive(data_of(t), "new bytes");
  EXPECT_EQ(replies(t), "226 File received OK\r\n");
  EXPECT_EQ(root_.read("pub/fresh"), "new bytes");
  EXPECT_EQ(say(t, "DELE fresh\r\n"), "250 File deleted\r\n");
  EXPECT_EQ(say(t, "MKD sub\r\n"), "200 MKD ok\r\n");
  EXPECT_EQ(say(t, "RMD sub\r\n"), "250 File deleted\r\n");
  expect_untouched();
}

}  // namespace
}  // namespace tessary
