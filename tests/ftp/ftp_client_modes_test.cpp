// The client's later words and modes over TCBs without a line: which row
// each word reaches, passive set-up with its fall-back to PORT, the
// progress line and hash marks, mget and mput, lcd, and the replies an
// abort leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/cmd_table.h"
#include "platform/clock.h"
#include "platform/console_io.h"
#include "tests/ftp/ftp_client_fixture.h"

namespace tessary {
namespace {

using test::ftpc_server;
using test::FtpClientFixture;

// Milliseconds the tests move by hand, read through read_fake_ms once a test installs that as the
// clock source. The value carries over from one test to the next, so expectations must rest on
// differences, not on the absolute time.
uint32_t fake_ms = 0;
uint32_t read_fake_ms() { return fake_ms; }

// Adds the two connection steps the shared fixture lacks: a data connection this side opened
// itself, and the acknowledgement of everything a put sent. Both set the TCB by hand and then let
// the state change run the client's upcalls.
class FtpClientModesTest : public FtpClientFixture {
 protected:
  // The terminal answer and the clock source are not part of the session, so they outlive it. They
  // are put back after each test, whether it set them or not, or the next test would inherit a
  // forced terminal or a stopped clock.
  void TearDown() override {
    con_assume_terminal(-1);
    clock_set_ms_source(nullptr);
    FtpClientFixture::TearDown();
  }
  // The session's data connection is established, as after the server's
  // SYN+ACK to a passive call.
  static void established(tcb* d) {
    // The remote socket is left alone, unlike in connect_data, because the client named it when it
    // made the call. A SYN takes one sequence number: the server's 5000 makes 5001 the next byte
    // expected, and our 100 makes 101 the first byte to send.
    printed([&] {
      d->irs = tcp_seq{5000};
      d->rcv_nxt = tcp_seq{5001};
      d->iss = tcp_seq{100};
      d->snd_una = d->snd_nxt = d->snd_pos = tcp_seq{101};
      tcp_set_state(d, tcps_established);
    });
  }
  // A put's data connection: everything sent is acknowledged, the FIN too.
  static std::string put_acknowledged(tcb* d, std::size_t bytes) {
    // The two extra ones are the SYN and the FIN. With iss 100 and 3000 bytes, snd_una becomes 100
    // + 1 + 3000 + 1 = 3102, which fits FIN_WAIT_2, the state in which our FIN is acknowledged.
    // The client reports the put complete on this change.
    return printed([&] {
      d->snd_una = d->snd_nxt = d->iss + 1 + static_cast<uint32_t>(bytes) + 1;
      tcp_set_state(d, tcps_fin_wait_2);
    });
  }
};

// The expected rows fit a search in which the first row that starts with the typed word wins, so
// the order of the table is part of the behaviour. "p" is put because put stands before pass, and
// "pass" is pass because that row stands before passive. A new row placed too early would take
// over an old abbreviation.
TEST_F(FtpClientModesTest, every_word_reaches_its_row_and_old_prefixes_keep_theirs) {
  struct {
    const char* word;
    const char* row;  // none: the line goes to the server as typed
  } cases[] = {
      // What reached a row before the later words came still does.
      {"c", "cd"},    {"d", "dir"},     {"di", "dir"},   {"l", "list"},    {"li", "list"},  {"g", "get"},
      {"ls", "ls"},   {"m", "mkdir"},   {"mk", "mkdir"}, {"n", "nlst"},    {"r", "rmdir"},  {"p", "put"},
      {"pu", "put"},  {"t", "type"},    {"ty", "type"},
      // PASS typed by hand still goes to the server.
      {"pa", "pass"}, {"pas", "pass"},  {"pass", "pass"},
      // The later words and their shortest forms.
      {"passi", "passive"}, {"passive", "passive"}, {"a", "ascii"},  {"b", "binary"}, {"by", "bye"},
      {"h", "hash"},        {"he", "help"},         {"i", "image"},  {"lc", "lcd"},   {"mg", "mget"},
      {"mp", "mput"},       {"q", "quit"},          {"s", "size"},
      // recv came after every row: "r" is still rmdir; "re" and "rec" went
      // to the server, which knows no such command.
      {"re", "recv"},       {"rec", "recv"},        {"recv", "recv"},
      {"retr", nullptr},    {"rest", nullptr},      {"rnfr", nullptr},
      // Server commands typed by hand.
      {"pwd", nullptr}, {"user", nullptr}, {"site", nullptr}, {"dele", nullptr}, {"pasv", nullptr},
      {"stat", nullptr}, {"abort", nullptr},
  };
  for (const auto& c : cases) {
    const cmd_entry* end = nullptr;
    const cmd_entry* row = cmd_find_row(ftpc_commands, c.word, &end);
    if (!c.row) {
      EXPECT_EQ(row, nullptr) << c.word << " reaches " << (row ? row->name : "");
      continue;
    }
    // A fatal check, since the next line reads the row's name and a null row would crash the whole
    // program instead of failing one test.
    ASSERT_NE(row, nullptr) << c.word;
    EXPECT_STREQ(row->name, c.row) << c.word;
  }
  // While a transfer runs, words are looked up in a separate table. The same "a" that means ascii
  // in ftpc_commands has to find abort here.
  const cmd_entry* end = nullptr;
  EXPECT_STREQ(cmd_find_row(ftpc_busy_commands, "a", &end)->name, "abort") << "a is abort while a transfer runs";
}

TEST_F(FtpClientModesTest, local_words_do_what_the_commands_they_stand_for_do) {
  struct {
    const char* line;
    const char* sent;
    const char* shown;
  } cases[] = {
      {"binary", "TYPE I\r\n", ""},  {"type", "", "Image\n"},         {"ascii", "TYPE A\r\n", ""},
      {"image", "TYPE I\r\n", ""},   {"quit", "QUIT\r\n", ""},        {"bye", "QUIT\r\n", ""},
      {"size a.bin", "SIZE a.bin\r\n", ""},
      // Alone it shows the mode and changes nothing; the fixture starts in
      // active mode.
      {"passive", "", "Passive mode off\n"}, {"passive", "", "Passive mode off\n"},
      {"passive on", "", "Passive mode on\n"}, {"passive", "", "Passive mode on\n"},
      {"passive off", "", "Passive mode off\n"},
      {"passive maybe", "", "Usage: passive [on|off]\n"},
      {"hash", "", "Hash marks on (one per 1024 bytes)\n"}, {"hash", "", "Hash marks off (one per 1024 bytes)\n"},
  };
  // One session serves all the lines, so their order counts. "type" shows Image because "binary"
  // went before it, the second "hash" turns off what the first turned on, and "passive" alone
  // shows what the line before it left. QUIT does not end the session here because no answer or
  // close follows it.
  open_session();
  for (const auto& c : cases) {
    EXPECT_EQ(type(c.line), c.shown) << c.line;
    EXPECT_EQ(sent(), c.sent) << c.line;
  }
  std::string help = type("help");
  EXPECT_EQ(sent(), "") << "help is the client's own";
  for (const char* word : {"cd directory", "get remotefile [localfile]", "put localfile [remotefile]",
                           "recv remotefile [localfile]", "dir [path [localfile]]", "passive [on|off]",
                           "mget pattern", "mput pattern", "lcd [directory]", "size remotefile", "hash [on|off]",
                           "abort"})
    EXPECT_NE(help.find(word), std::string::npos) << word << " in " << help;
  EXPECT_EQ(help.find('<'), std::string::npos) << "optional words are marked one way: " << help;
  // The pass row exists in the table so that "pass" is not taken as short for passive. Help has to
  // leave it out although it walks the same table.
  EXPECT_EQ(help.find("  pass\n"), std::string::npos) << "the row that keeps PASS is no command";
  // The screen as it is today, built from the two command tables.
  EXPECT_EQ(help,
            "FTP client commands:\n  cd directory\n  dir [path [localfile]]\n  list [path [localfile]]\n"
            "  get remotefile [localfile]\n  ls [path [localfile]]\n  mkdir directory\n  nlst [path [localfile]]\n"
            "  rmdir directory\n  put localfile [remotefile]\n  type [a|i|l bytesize]\n  passive [on|off]\n  ascii\n"
            "  binary\n  bye\n  hash [on|off]\n  help\n  image\n  lcd [directory]\n  mget pattern\n  mput pattern\n"
            "  quit\n  recv remotefile [localfile]\n  size remotefile\n  abort (during a transfer)\n"
            "Any other line goes to the server as typed.\n");
}

// Each case opens a fresh session that wants passive mode and feeds it refusals or answers until a
// data connection exists. It then runs the transfer to its end and starts another, to see what the
// session remembers. A 229 that names port 0 is treated like a refusal: PASV is tried at once and
// is also what the next transfer asks with.
TEST_F(FtpClientModesTest, passive_asks_with_epsv_then_pasv_then_falls_back_to_port) {
  struct {
    const char* name;
    std::vector<std::string> replies;  // to EPSV, then to PASV
    std::string asked;                 // what went out before the command
    // Active in TCP's sense, so it is true when FTP's passive mode worked and the client does the
    // calling. It is false for the PORT case, where the client listens.
    bool active;                       // the data connection calls the server
    // In a 227 reply the last two numbers are the high and low byte of the port: 16,226 gives 16 *
    // 256 + 226 = 4322. A 229 gives the port as one decimal number.
    uint16_t port;                     // the server's data port (active) or none
    // Compared as a prefix only. "PORT" stands without its line end because the address and port
    // that follow it differ from run to run.
    std::string next_ask;              // what the next transfer asks with
  } cases[] = {
      {"epsv", {"229 Entering Extended Passive Mode (|||6446|)\r\n"}, "EPSV\r\n", true, 6446, "EPSV\r\n"},
      {"pasv", {"500 Unknown command\r\n", "227 Entering Passive Mode (10,0,0,1,16,226)\r\n"},
       "EPSV\r\nPASV\r\n", true, 4322, "PASV\r\n"},
      // The address a PASV reply names is never called: the data goes to
      // the server of the control connection.
      {"pasv elsewhere", {"502 No\r\n", "227 Entering Passive Mode (192,0,2,9,16,227)\r\n"},
       "EPSV\r\nPASV\r\n", true, 4323, "PASV\r\n"},
      {"garbled epsv", {"229 Entering Extended Passive Mode (|||0|)\r\n", "227 (10,0,0,1,16,228)\r\n"},
       "EPSV\r\nPASV\r\n", true, 4324, "PASV\r\n"},
      {"port", {"500 Unknown command\r\n", "502 Passive mode refused\r\n"}, "EPSV\r\nPASV\r\n", false, 0, "PORT"},
  };
  // The put at the end of each case needs a readable local file, or it would be refused before
  // asking the server for anything.
  root_.write("up.txt", "x\n");
  for (const auto& c : cases) {
    ftp* f = open_session(command_state, true);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(type("get a.txt"), "") << c.name;
    std::string out = sent();
    EXPECT_EQ(f->state, receiving_state) << c.name;
    for (const std::string& r : c.replies) {
      // Checked before each reply, so the PORT case also shows that no listener is made after the
      // first refusal, only once both ways have failed.
      EXPECT_EQ(f->data, nullptr) << c.name << ": no data connection before the answer";
      reply(r);
      out += sent();
    }
    ASSERT_NE(f->data, nullptr) << c.name;
    if (c.active) {
      // RETR goes out as soon as the port is known, while the data connection is still in
      // SYN_SENT; it does not wait for the call to be answered.
      EXPECT_EQ(out, c.asked + "RETR a.txt\r\n") << c.name;
      EXPECT_EQ(f->data->state, tcps_syn_sent) << c.name;
      EXPECT_EQ(f->data->conn.remote.address, ftpc_server) << c.name;
      EXPECT_EQ(f->data->conn.remote.port, c.port) << c.name;
    } else {
      // The 5 is the length of "PORT ". The comparison stops there because the listener's port is
      // not fixed by the test.
      EXPECT_EQ(out.substr(0, c.asked.size() + 5), c.asked + "PORT ") << c.name;
      EXPECT_NE(out.find("RETR a.txt\r\n"), std::string::npos) << c.name;
      EXPECT_EQ(f->data->state, tcps_listen) << c.name;
    }
    EXPECT_EQ(f->state, receiving_state) << c.name;
    // The server's end of the data, then its 226.
    if (c.active) established(f->data);
    else test::FtpClientFixture::connect_data(f->data);
    // Data and FIN alone print nothing for a get into a file. The completion line comes only with
    // the server's 226, on the next line.
    EXPECT_EQ(data_arrives(f->data, "hi\n", true), "") << c.name;
    EXPECT_EQ(transfer_answered(), "Get complete, 3 bytes received, ascii\n") << c.name;
    EXPECT_EQ(root_.read("a.txt"), "hi\n") << c.name;
    // A way the server refused is not asked again in the session.
    type("put up.txt");
    EXPECT_EQ(sent().substr(0, c.next_ask.size()), c.next_ask) << c.name;
    // Ends the session so that the next case starts without its memory of refused ways; with the
    // same session, later cases would not begin with EPSV.
    printed([&] { tcp_reset(f->control); });
  }
}

// Three commands are typed before any reply arrives, so the client has to count the replies owed
// ahead of EPSV's. Taking the first reply that comes as the answer would make TYPE's 200 decide
// the passive set-up.
TEST_F(FtpClientModesTest, the_passive_answer_is_the_reply_after_those_owed_before_it) {
  ftp* f = open_session(command_state, true);
  type("type i");
  type("cd pub");
  type("get a.bin");
  EXPECT_EQ(sent(), "TYPE I\r\nCWD pub\r\nEPSV\r\n");
  // A 550 to CWD is no refusal of EPSV... but a 5xx during a transfer ends
  // it, as it always did; the replies owed before EPSV pass first.
  EXPECT_EQ(reply("200 Binary\r\n"), "200 Binary\n");
  // A reply of several lines counts once, at the line with a space after its code. If "250-"
  // counted too, the count would run out one line early and "250 changed" would be taken as the
  // answer to EPSV.
  EXPECT_EQ(reply("250-Directory\r\n250 changed\r\n"), "250-Directory\n250 changed\n");
  EXPECT_EQ(sent(), "") << "still waiting for the answer to EPSV";
  EXPECT_EQ(f->data, nullptr);
  reply("229 Entering Extended Passive Mode (|||7000|)\r\n");
  EXPECT_EQ(sent(), "RETR a.bin\r\n");
  ASSERT_NE(f->data, nullptr);
  EXPECT_EQ(f->data->conn.remote.port, 7000);
}

// At this point the server has been sent only EPSV, so there is no transfer for ABOR to stop, yet
// one reply is still on its way. That reply must be swallowed without opening a data connection,
// and the 257 after it must show again, which proves that exactly one is hidden.
TEST_F(FtpClientModesTest, abort_while_passive_is_asked_for_sends_no_abor_and_hides_the_answer) {
  ftp* f = open_session(command_state, true);
  type("get a.bin");
  EXPECT_EQ(sent(), "EPSV\r\n");
  EXPECT_EQ(type("abort"), "Get aborted\n");
  EXPECT_EQ(sent(), "") << "the transfer's command never went out";
  EXPECT_EQ(reply("229 Entering Extended Passive Mode (|||7000|)\r\n"), "");
  EXPECT_EQ(f->data, nullptr) << "nothing calls the port";
  EXPECT_EQ(reply("257 \"/\"\r\n"), "257 \"/\"\n");
}

// The TCB of a finished listing lives on until its close completes, while the session already
// belongs to the next transfer. The end of the old connection must therefore be told apart from
// the end of the current one.
TEST_F(FtpClientModesTest, a_get_typed_while_the_last_passive_connection_closes_is_not_ended_by_it) {
  ftp* f = open_session(command_state, true);
  type("dir");
  reply("229 Entering Extended Passive Mode (|||7000|)\r\n");
  tcb* listing = f->data;
  established(listing);
  // The bytes are queued without the receive upcall. The next data_arrives adds none of its own,
  // so its upcall finds these 7 waiting, and the FIN follows directly.
  printed([&] {
    arrive(listing, "a.txt\r\n");
    listing->rcv_nxt += 7;
  });
  // A listing on the screen has no local file to replace, so it is reported complete at the FIN
  // without waiting for the 226. The count of 7 includes the CR that the screen does not show.
  EXPECT_EQ(data_arrives(listing, "", true), "a.txt\nGet complete, 7 bytes received, ascii\n");
  EXPECT_EQ(listing->state, tcps_last_ack) << "still closing";
  sent();
  // The 226 of the listing has not come yet when the next get is typed.
  EXPECT_EQ(type("get a.txt"), "");
  EXPECT_EQ(sent(), "EPSV\r\n");
  // Closing the old TCB runs its close upcall while the new get waits for its EPSV answer. Neither
  // a message nor a change of state may come of it.
  EXPECT_EQ(printed([&] { tcb_force_close(listing, close_normal); }), "") << "the old connection's end is no abort";
  EXPECT_EQ(f->state, receiving_state);
  // This 226 belongs to the listing and is still owed ahead of EPSV's answer, so it is shown and
  // leaves the passive set-up waiting.
  EXPECT_EQ(reply("226 Directory send OK.\r\n"), "226 Directory send OK.\n");
  reply("229 Entering Extended Passive Mode (|||7001|)\r\n");
  EXPECT_EQ(sent(), "RETR a.txt\r\n");
  ASSERT_NE(f->data, nullptr);
  EXPECT_EQ(f->data->conn.remote.port, 7001);
}

TEST_F(FtpClientModesTest, a_listing_on_the_screen_draws_no_status_line) {
  // Without a terminal no status line is drawn for any transfer, so the test would pass for the
  // wrong reason.
  con_assume_terminal(1);
  ftp* f = open_session();
  type("dir");
  connect_data(f->data);
  EXPECT_EQ(data_arrives(f->data, "one\r\ntwo\r\n", true), "one\ntwo\nGet complete, 10 bytes received, ascii\n");
}

// The new get is accepted and its EPSV sent while two replies to the aborted transfer are still
// due. Those two are hidden, and the third both shows and answers EPSV. Hiding one too many would
// leave the get waiting, and one too few would take the 226 for the answer.
TEST_F(FtpClientModesTest, a_get_typed_right_after_an_abort_waits_for_the_hidden_replies_then_goes) {
  ftp* f = open_session(command_state, true);
  type("get a.bin");
  reply("229 Entering Extended Passive Mode (|||7000|)\r\n");
  established(f->data);
  reply("150 Opening\r\n");
  EXPECT_EQ(type("abort"), "Get aborted\n");
  sent();
  EXPECT_EQ(type("get b.bin"), "");
  EXPECT_EQ(sent(), "EPSV\r\n");
  EXPECT_EQ(reply("426 Aborted\r\n226 ABOR ok\r\n"), "") << "the aborted transfer's and ABOR's replies";
  EXPECT_EQ(reply("229 Entering Extended Passive Mode (|||7002|)\r\n"),
            "229 Entering Extended Passive Mode (|||7002|)\n");
  EXPECT_EQ(sent(), "RETR b.bin\r\n");
  ASSERT_NE(f->data, nullptr);
  EXPECT_EQ(f->data->conn.remote.port, 7002);
}

// Rates are bytes over the time since the transfer began, cut to whole numbers. 1000 bytes in 500
// ms is 2000 bytes/s, with 3000 left, 1.5 s shown as 1. The block at 600 ms comes 100 ms after
// that drawing and is skipped. At 1000 ms it is 3000 bytes/s, and at 1500 ms 4000 / 1.5 gives
// 2666.
TEST_F(FtpClientModesTest, progress_shows_on_a_terminal_only_at_most_four_times_a_second) {
  clock_set_ms_source(read_fake_ms);
  fake_ms = 10000;
  for (bool terminal : {true, false}) {
    con_assume_terminal(terminal ? 1 : 0);
    ftp* f = open_session();
    type("type i");
    type("get a.bin");
    reply("200 TYPE ok\r\n200 PORT ok\r\n");
    // The total in the status line comes from the "(4000 bytes)" in this reply, so it has to
    // arrive before the data for the first drawing to know it.
    reply("150 Opening BINARY mode data connection for a.bin (4000 bytes).\r\n");
    connect_data(f->data);
    tcb* d = f->data;
    std::string shown;
    fake_ms += 500;
    shown += data_arrives(d, std::string(1000, 'x'), false);
    fake_ms += 100;
    shown += data_arrives(d, std::string(1000, 'x'), false);  // too soon to draw again
    fake_ms += 400;
    shown += data_arrives(d, std::string(1000, 'x'), false);
    fake_ms += 500;
    std::string end = data_arrives(d, std::string(1000, 'x'), true);
    // The 226 takes the status line away before it shows.
    end += reply("226 Transfer complete\r\n");
    if (terminal) {
      EXPECT_EQ(shown, "\r1000 of 4000 bytes, 2000 bytes/s, 1 s left"
                       "\r3000 of 4000 bytes, 3000 bytes/s, 0 s left");
      // The 42 spaces are the exact length of the last status line. It is overwritten with blanks
      // between two carriage returns, so that no tail of it stays beside the shorter reply.
      EXPECT_EQ(end, "\r4000 of 4000 bytes, 2666 bytes/s, 0 s left\r" + std::string(42, ' ') +
                     "\r226 Transfer complete\nGet complete, 4000 bytes received, binary\n"
                     "4000 bytes in 1.500 s, 2666 bytes/s\n");
    } else {
      EXPECT_EQ(shown, "") << "no status line where the screen is no terminal";
      EXPECT_EQ(end, "226 Transfer complete\nGet complete, 4000 bytes received, binary\n");
    }
    EXPECT_EQ(root_.read("a.bin"), std::string(4000, 'x'));
    printed([&] { tcp_reset(f->control); });
  }
}

// No 150 has come when the first data does, so no total is known and the line has only bytes and
// rate: 5 bytes in 1000 ms. It is 18 characters long, hence 18 blanks before the reply is shown.
TEST_F(FtpClientModesTest, a_reply_during_a_transfer_takes_the_status_line_away_first) {
  clock_set_ms_source(read_fake_ms);
  con_assume_terminal(1);
  ftp* f = open_session();
  type("get a.bin");
  connect_data(f->data);
  fake_ms += 1000;
  EXPECT_EQ(data_arrives(f->data, "12345", false), "\r5 bytes, 5 bytes/s");
  EXPECT_EQ(reply("150 Opening\r\n"), "\r" + std::string(18, ' ') + "\r150 Opening\n");
}

// Marks follow the running total, not each block. 1000 bytes give none, 2100 pass 1024 and 2048
// and give two, 3110 pass 3072 and give one, and 3120 add nothing. They also take the place of the
// status line, which would otherwise show on this terminal.
TEST_F(FtpClientModesTest, hash_marks_stand_for_each_1024_bytes) {
  con_assume_terminal(1);
  ftp* f = open_session();
  type("hash");
  type("type i");
  type("get a.bin");
  connect_data(f->data);
  // Within the window the fixture's connection offers.
  EXPECT_EQ(data_arrives(f->data, std::string(1000, 'x'), false), "");
  EXPECT_EQ(data_arrives(f->data, std::string(1100, 'x'), false), "##");
  EXPECT_EQ(data_arrives(f->data, std::string(1010, 'x'), false), "#");
  EXPECT_EQ(data_arrives(f->data, std::string(10, 'x'), true), "");
  // The marks' line ends before the server's replies show.
  const std::string done = "\n200 TYPE ok\n200 PORT ok\n226 Done\nGet complete, 3120 bytes received, binary\n";
  // Only the start is compared. On a terminal a line with time and rate can follow, and its
  // numbers are not fixed because this test does not set the clock.
  EXPECT_EQ(reply("200 TYPE ok\r\n200 PORT ok\r\n226 Done\r\n").substr(0, done.size()), done);
}

// For a put the total is the local file's size. In image type the bytes go out unchanged, so that
// size is also the number of bytes to be acknowledged.
TEST_F(FtpClientModesTest, a_put_in_image_type_knows_its_total) {
  clock_set_ms_source(read_fake_ms);
  con_assume_terminal(1);
  root_.write("up.bin", std::string(3000, 'u'));
  ftp* f = open_session();
  type("type i");
  type("put up.bin");
  tcb* d = f->data;
  connect_data(d);
  fake_ms += 1000;
  std::string shown = printed([&] {
    // Progress of a put is measured by what is acknowledged, not by what is queued. The 1 is the
    // SYN, so this acknowledges 1500 data bytes: after one second that is 1500 bytes/s, with 1500
    // bytes and 1 s left.
    d->snd_una = d->iss + 1 + 1500;
    d->on_sent(d, 0);
  });
  EXPECT_EQ(shown, "\r1500 of 3000 bytes, 1500 bytes/s, 1 s left");
  // The clock has not moved since the last drawing, so no new status line appears; the old one is
  // only blanked. The put is reported once the FIN is acknowledged, with no word from the server
  // yet.
  EXPECT_EQ(put_acknowledged(d, 3000), "\r" + std::string(42, ' ') + "\rPut complete, 3000 bytes sent, binary\n"
                                       "3000 bytes in 1.000 s, 3000 bytes/s\n");
}

// The NLST reply is collected as a list of names, and each then runs as a get of its own. The
// server is asked for the full name it gave, while the local file takes only the last component,
// so "../../c.txt" is stored as c.txt in the local directory.
TEST_F(FtpClientModesTest, mget_fetches_each_name_under_its_last_component) {
  ftp* f = open_session();
  EXPECT_EQ(type("mget *"), "");
  std::string out = sent();
  EXPECT_NE(out.find("NLST *\r\n"), std::string::npos) << out;
  connect_data(f->data);
  // Names from the server: one in a directory, dots and an empty line that
  // name nothing, a path trying to leave the local directory.
  EXPECT_EQ(data_arrives(f->data, "a.txt\r\npub/b.txt\r\n.\r\n\r\n../../c.txt\r\n", true), "");
  // Between two files the state is already back to command_state, so the state alone does not tell
  // that a batch is running. The line typed next must still be refused.
  EXPECT_EQ(f->state, command_state);
  EXPECT_EQ(type("dir"), "Transfer in progress; only ABORT is acceptable\n") << "the batch is under way";
  EXPECT_EQ(reply("200 PORT ok\r\n"), "200 PORT ok\n");
  EXPECT_EQ(reply("226 Names sent\r\n"), "226 Names sent\nget a.txt\n") << "the next starts when all is answered";
  const char* names[] = {"a.txt", "pub/b.txt", "../../c.txt"};
  const char* stored[] = {"a.txt", "b.txt", "c.txt"};
  for (int i = 0; i < 3; ++i) {
    out = sent();
    EXPECT_NE(out.find(std::string("RETR ") + names[i] + "\r\n"), std::string::npos) << out;
    connect_data(f->data);
    EXPECT_EQ(data_arrives(f->data, std::string("content ") + names[i], true), "");
    reply("200 PORT ok\r\n");
    std::string next = reply("226 Sent\r\n");
    // "content " is 8 characters, so a.txt gives 8 + 5 = 13 bytes. The last of the three names has
    // no "get" line after it.
    EXPECT_EQ(next, "226 Sent\nGet complete, " + std::to_string(8 + std::strlen(names[i])) + " bytes received, ascii\n" +
                        (i < 2 ? std::string("get ") + names[i + 1] + "\n" : ""));
    EXPECT_EQ(root_.read(stored[i]), std::string("content ") + names[i]);
  }
  EXPECT_EQ(sent(), "") << "the batch is over";
  EXPECT_EQ(f->state, command_state);
  EXPECT_EQ(type("pwd"), "");
  EXPECT_EQ(sent(), "pwd\r\n") << "lines go out again";
}

// The order in which the files are stored is not fixed, so the test reads the first name out of
// the STOR command and takes the expected size from that file. Three files match, which leaves one
// that must not start after the abort.
TEST_F(FtpClientModesTest, mput_stores_the_local_files_the_pattern_names_and_abort_ends_the_batch) {
  root_.write("one.txt", "1\n");
  root_.write("two.txt", "22\n");
  root_.write("three.txt", "333\n");
  root_.write("other.bin", "x");
  ftp* f = open_session();
  type("type i");
  // TYPE's reply is taken now, so the replies owed later are only those of PORT and STOR, and of
  // ABOR once it is sent.
  reply("200 Binary\r\n");
  std::string first = type("mput *.txt");
  std::string out = sent();
  std::size_t stor = out.find("STOR ");
  ASSERT_NE(stor, std::string::npos) << out;
  std::string name = out.substr(stor + 5, out.find("\r\n", stor) - stor - 5);
  EXPECT_EQ(first, "put " + name + "\n");
  std::string content = root_.read(name);
  connect_data(f->data);
  EXPECT_EQ(put_acknowledged(f->data, content.size()),
            "Put complete, " + std::to_string(content.size()) + " bytes sent, binary\n");
  reply("200 PORT ok\r\n");
  std::string next = reply("226 Stored\r\n");
  // 15 is the length of "226 Stored", its line end and "put "; the name after that depends on the
  // order of the files.
  EXPECT_EQ(next.substr(0, 15), "226 Stored\nput ");
  EXPECT_NE(sent().find("STOR "), std::string::npos);
  EXPECT_EQ(type("abort"), "Put aborted\n");
  EXPECT_NE(sent().find("ABOR\r\n"), std::string::npos);
  // Three replies are hidden after this abort: PORT's 200, the 426 of the stopped STOR and the 226
  // of ABOR. The 200 after them shows again and must not set off the third file.
  EXPECT_EQ(reply("200 PORT ok\r\n426 Aborted\r\n"), "");
  EXPECT_EQ(reply("226 ABOR\r\n"), "");
  EXPECT_EQ(reply("200 Then\r\n"), "200 Then\n");
  EXPECT_EQ(f->state, command_state);
  EXPECT_EQ(sent(), "") << "no third file";
  EXPECT_EQ(type("mput *.none"), "No local files match *.none\n");
  EXPECT_EQ(sent(), "");
}

// The cases build on each other: "lcd deeper" works only from /sub, and a failed lcd leaves the
// directory as it was. The last one ends in /sub, which the transfers below rely on.
TEST_F(FtpClientModesTest, lcd_moves_the_local_directory_for_every_transfer) {
  std::filesystem::create_directories(root_.full("sub/deeper"));
  root_.write("sub/up.txt", "up\n");
  struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"lcd", "Local directory /\n"},
      {"lcd nowhere", "No such local directory nowhere\n"},
      {"lcd up.txt", "No such local directory up.txt\n"},
      {"lcd SUB", "Local directory /sub\n"},  // matched as the disk spells it
      {"lcd deeper", "Local directory /sub/deeper\n"},
      {"lcd ..", "Local directory /sub\n"},
      {"lcd ../../..", "Local directory /\n"},  // never above the root
      {"lcd /sub", "Local directory /sub\n"},
  };
  ftp* f = open_session();
  for (const auto& c : cases) EXPECT_EQ(type(c.line), c.shown) << c.line;
  type("get a.txt");
  connect_data(f->data);
  data_arrives(f->data, "down\n", true);
  transfer_answered("226 Sent");
  EXPECT_EQ(root_.read("sub/a.txt"), "down\n");
  // up.txt exists only in sub, so the put can start only if the name is looked up from the local
  // directory.
  EXPECT_EQ(type("put up.txt"), "") << "read from the local directory";
  EXPECT_EQ(type("abort"), "Put aborted\n");
  EXPECT_EQ(type("put /nothere.txt"), "Can't read /nothere.txt\n");
}

}  // namespace
}  // namespace tessary
