// The FTP client over TCBs without a line: the ftp command, the log-in
// dialogue, the command tables, replies by state, transfers with their
// completion lines, abort, and the ends of data and control connections.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "services/services_state.h"
#include "tcp/call_timeout.h"
#include "tests/ftp/ftp_client_fixture.h"

namespace tessary {
namespace {

using test::ftpc_local;
using test::ftpc_server;
using test::FtpClientFixture;

// Through the fixture, type() and reply() return what the screen showed, and sent() returns the
// bytes queued for the server since it was last asked. A stray sent() without a check therefore
// serves to clear earlier commands out of the way.
class FtpClientTest : public FtpClientFixture {};

// "PORT 10,0,0,2,hi,lo\r\n" for a local port.
std::string port_line(uint16_t port) {
  // PORT carries the port as two decimal bytes, high byte first: port 1025 becomes 4,1, because
  // 1025 >> 8 is 4 and 1025 & 0xff is 1.
  return "PORT 10,0,0,2," + std::to_string(port >> 8) + "," + std::to_string(port & 0xff) + "\r\n";
}

TEST_F(FtpClientTest, ftp_command_opens_a_current_session_waiting_for_the_greeting) {
  // Read before the command runs, because opening the connection takes this port and moves the
  // counter on by one.
  uint16_t port = services_layer.next_local_port;
  std::string out;
  ASSERT_EQ(ftp_command({"ftp", "[10.0.0.1"}, &out), 0);
  EXPECT_EQ(out, "SYN sent\n");
  EXPECT_EQ(services_layer.next_local_port, port + 1);
  ASSERT_NE(services_layer.current, nullptr);
  EXPECT_EQ(services_layer.current->type, sess_ftp);
  EXPECT_STREQ(services_layer.current->name, "[10.0.0.1");
  EXPECT_EQ(services_layer.current->parse, ftpc_input);
  EXPECT_EQ(services_layer.ui_mode, conv_mode);
  ftp* f = rec();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->state, startup_state);
  EXPECT_EQ(f->type, ascii_type);
  EXPECT_EQ(f->session, services_layer.current);
  tcb* t = f->control;
  ASSERT_NE(t, nullptr);
  // The command returns while the call is still unanswered, so the record and its session exist
  // before there is a connection to use.
  EXPECT_EQ(t->state, tcps_syn_sent);
  EXPECT_EQ(t->conn.local.address, ftpc_local);
  EXPECT_EQ(t->conn.local.port, port);
  EXPECT_EQ(t->conn.remote.address, ftpc_server);
  EXPECT_EQ(t->conn.remote.port, 21);
  // The back pointer lets an upcall that is handed just the TCB find the client's record.
  EXPECT_EQ(t->user_data, f);
}

TEST_F(FtpClientTest, a_second_word_names_the_server_port) {
  ASSERT_EQ(ftp_command({"ftp", "[10.0.0.1", "2121"}), 0);
  EXPECT_EQ(rec()->control->conn.remote.port, 2121);
}

TEST_F(FtpClientTest, failures_leave_no_session_and_no_memory_behind) {
  // The port rows sit on the edges of what is accepted: trailing letters after a number, and the
  // values just outside 1 to 65535. Each row fails after a different amount of work, but must
  // return 1 and leave the same clean slate.
  struct {
    std::initializer_list<const char*> words;
    const char* message;
  } cases[] = {
      {{"ftp", "nosuchhost"}, "Unknown host nosuchhost\n"},
      {{"ftp", "[10.0.0.1", "21x"}, "Invalid port 21x\n"},
      {{"ftp", "[10.0.0.1", "0"}, "Invalid port 0\n"},
      {{"ftp", "[10.0.0.1", "65536"}, "Invalid port 65536\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(ftp_command(c.words, &out), 1) << c.message;
    EXPECT_EQ(out, c.message);
    // Getting the first slot back shows that the failed command kept no session. As the check
    // repeats for each row, asking for a slot must not claim it either.
    EXPECT_EQ(session_new(), &services_layer.sessions[0]) << c.message;
  }
}

TEST_F(FtpClientTest, a_fifth_session_is_refused) {
  // Filling the table by nsessions keeps the next call the first one too many, even if the table's
  // size changes.
  for (int i = 0; i < nsessions; ++i) ASSERT_EQ(ftp_command({"ftp", "[10.0.0.1"}), 0);
  std::string out;
  EXPECT_EQ(ftp_command({"ftp", "[10.0.0.1"}, &out), 1);
  EXPECT_EQ(out, "Too many sessions\n");
}

TEST_F(FtpClientTest, log_in_runs_through_the_prompts_with_the_password_unechoed) {
  ASSERT_EQ(ftp_command({"ftp", "[10.0.0.1"}), 0);
  ftp* f = rec();
  // The handshake is skipped by writing the state directly, so no upcall runs and the client still
  // waits for the greeting.
  f->control->state = tcps_established;
  // The early line is dropped, not queued: once the greeting has come, the first thing sent is the
  // USER command made from the second anna.
  EXPECT_EQ(type("anna"), "Not connected yet, ignoring anna\r\n\r\n");
  EXPECT_EQ(sent(), "") << "nothing goes out before the greeting";

  EXPECT_EQ(reply("220 Service ready\r\n"), "220 Service ready\nEnter user name: ");
  EXPECT_EQ(f->state, user_state);
  EXPECT_EQ(type("anna"), "");
  EXPECT_EQ(sent(), "USER anna\r\n");

  // The 331 moves the dialogue to pass_state, where the next typed line becomes the argument of
  // PASS. Echo has to go off together with the prompt, before the user can type a character.
  EXPECT_EQ(reply("331 Password required\r\n"), "331 Password required\nPassword: ");
  EXPECT_EQ(f->state, pass_state);
  EXPECT_FALSE(echoing());
  EXPECT_EQ(type("s3cret"), "") << "the password is never shown";
  EXPECT_EQ(sent(), "PASS s3cret\r\n");
  EXPECT_FALSE(echoing()) << "echo stays off until the reply to PASS";

  EXPECT_EQ(reply("230 Logged in\r\n"), "230 Logged in\n");
  EXPECT_EQ(f->state, command_state);
  EXPECT_TRUE(echoing());
}

TEST_F(FtpClientTest, each_reply_moves_the_dialogue_by_state) {
  // Each row puts a new session in one state, feeds it a single reply line and checks the state
  // and screen that follow. The same code can mean different things: a 220 asks for the user name
  // in startup_state but leads to command_state from user_state.
  struct {
    uint8_t state;
    const char* line;
    uint8_t next;
    const char* shown;
  } cases[] = {
      {startup_state, "220-Welcome\r\n", user_state, "220-Welcome\nEnter user name: "},
      {startup_state, "421 Too many users\r\n", command_state, "421 Too many users\n"},
      {startup_state, "22\r\n", startup_state, "22\n"},  // too short to count
      {user_state, "220 ready\r\n", command_state, "220 ready\n"},  // the last line of a long greeting
      {user_state, "230 No password needed\r\n", command_state, "230 No password needed\n"},
      {pass_state, "530 Login incorrect\r\n", command_state, "530 Login incorrect\n"},
      {command_state, "500 Unknown command\r\n", command_state, "500 Unknown command\n"},
      // A 4xx to the transfer's command ends it as a 5xx does.
      {sending_state, "451 Local error\r\n", command_state, "451 Local error\nPut aborted\n"},
      {receiving_state, "150 Opening\r\n", receiving_state, "150 Opening\n"},
      // A get whose data has not all come goes on after the server's 226.
      {receiving_state, "226 Transfer complete\r\n", receiving_state, "226 Transfer complete\n"},
  };
  for (const auto& c : cases) {
    ftp* f = open_session(c.state);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(reply(c.line), c.shown) << c.line;
    EXPECT_EQ(f->state, c.next) << c.line;
    // The reset releases the session and its record. Without it the ten rows would use up the
    // session table, and the output of the closing would mix with the next row's.
    printed([&] { tcp_reset(f->control); });
  }
}

TEST_F(FtpClientTest, a_reply_may_arrive_in_pieces_and_carry_several_lines) {
  ftp* f = open_session(startup_state);
  // Just the complete line is acted on. The tail 220-sec has no line end yet, so it is held and
  // neither shown nor allowed to change the state until the rest arrives.
  EXPECT_EQ(reply("220-first\r\n220-sec"), "220-first\nEnter user name: ");
  EXPECT_EQ(reply("ond\r\n220 last\r\n"), "220-second\n220 last\n");
  EXPECT_EQ(f->state, command_state);
}

TEST_F(FtpClientTest, typed_lines_are_local_commands_or_go_to_the_server_as_typed) {
  // The rows share one session and their order matters: a bare type reports Ascii before type i
  // and Image after it. The type changes as soon as the command is typed, since no reply from the
  // server is fed in between.
  struct {
    const char* line;
    const char* sent;
    const char* shown;
  } cases[] = {
      {"quit", "QUIT\r\n", ""},
      {"bye", "QUIT\r\n", ""},
      {"pass word", "pass word\r\n", ""},  // PASS by hand, not passive
      {"pa", "pa\r\n", ""},
      {"pwd", "pwd\r\n", ""},
      {"user anna", "user anna\r\n", ""},
      {"site $HOME", "site $HOME\r\n", ""},  // as typed, before expansion
      {"cd 'my dir", "cd 'my dir\r\n", ""},  // a line the parser cannot split
      // A refused line stays here: the usage line is the only answer.
      {"get", "", "Usage: get remotefile [localfile]\n"},
      {"p", "", "Usage: put localfile [remotefile]\n"},
      {"cd", "", "Usage: cd directory\n"},
      {"size", "", "Usage: size remotefile\n"},
      {"mget", "", "Usage: mget pattern\n"},
      {"mput", "", "Usage: mput pattern\n"},
      {"", "", ""},
      {"# a note", "", ""},
      {"cd pub", "CWD pub\r\n", ""},
      {"c pub", "CWD pub\r\n", ""},
      {"mkdir new", "XMKD new\r\n", ""},
      {"rmdir old", "XRMD old\r\n", ""},
      {"type", "", "Ascii\n"},
      {"type i", "TYPE I\r\n", ""},
      {"type", "", "Image\n"},
      {"type a", "TYPE A\r\n", ""},
      {"type binary", "TYPE I\r\n", ""},
      {"type l 8", "TYPE L 8\r\n", ""},
      {"type l", "", "Usage: type l <bytesize>\n"},
      {"type A", "", "Invalid type A\n"},
      {"type e", "", "Invalid type e\n"},
  };
  open_session();
  for (const auto& c : cases) {
    EXPECT_EQ(type(c.line), c.shown) << c.line;
    EXPECT_EQ(sent(), c.sent) << c.line;
  }
}

TEST_F(FtpClientTest, listings_and_transfers_begin_with_port_for_a_fresh_listener) {
  // The put rows need this file, because the client opens the local file before it sends anything.
  root_.write("up.txt", "x\n");
  // One-letter forms stand beside the full commands to pin which command an abbreviation picks.
  // With two words, put reads the first as the local file and sends the second to the server.
  struct {
    const char* line;
    const char* command;
    uint8_t state;
  } cases[] = {
      {"dir", "LIST\r\n", receiving_state},        {"d /pub", "LIST /pub\r\n", receiving_state},
      {"l", "LIST\r\n", receiving_state},          {"ls", "NLST\r\n", receiving_state},
      {"n pub", "NLST pub\r\n", receiving_state},  {"get a.txt", "RETR a.txt\r\n", receiving_state},
      {"put up.txt", "STOR up.txt\r\n", sending_state}, {"put up.txt x.txt", "STOR x.txt\r\n", sending_state},
  };
  ftp* f = open_session();
  for (const auto& c : cases) {
    uint16_t port = services_layer.next_local_port;
    EXPECT_EQ(type(c.line), "") << c.line;
    // PORT and the transfer command leave together, without waiting for the server's answer to
    // PORT. The port in the line must be that of the listener checked below, or the server would
    // call a port nobody listens on.
    EXPECT_EQ(sent(), port_line(port) + c.command) << c.line;
    EXPECT_EQ(services_layer.next_local_port, port + 1) << c.line;
    EXPECT_EQ(f->state, c.state) << c.line;
    ASSERT_NE(f->data, nullptr) << c.line;
    EXPECT_EQ(f->data->state, tcps_listen) << c.line;
    EXPECT_EQ(f->data->conn.local.port, port) << c.line;
    // The listener is open to any caller at this point; who called is judged once a connection
    // comes in.
    EXPECT_EQ(f->data->conn.remote.address, 0u) << c.line;
    EXPECT_EQ(f->data->user_data, f) << c.line;
    // A running transfer refuses every command but abort, so the next row could not start its own
    // without this.
    type("abort");
    // The literal is split because a hex escape takes as many hex digits as follow: written in one
    // piece, the A and B of ABOR would become part of the last escape.
    EXPECT_EQ(sent(), "\xff\xf4\xff\xf2" "ABOR\r\n") << c.line;
  }
}

TEST_F(FtpClientTest, local_files_that_cannot_be_opened_start_nothing) {
  // The directory nodir does not exist, so a local file under it cannot be created. Opening local
  // files first means that a bad name costs no port and no command to the server.
  struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"put missing.txt", "Can't read missing.txt\n"},
      {"get a.txt nodir/a.txt", "Can't write nodir/a.txt\n"},
      {"dir / nodir/list.txt", "Can't write nodir/list.txt\n"},
  };
  open_session();
  for (const auto& c : cases) expect_nothing_started(c.line, c.shown);
}

TEST_F(FtpClientTest, get_stores_the_remote_file_under_the_local_name_and_reports_the_bytes) {
  // Ascii type drops carriage returns wherever they stand, not just before a line feed: the five
  // bytes a, CR, b, CR, LF are stored as the three bytes a, b, LF. The report still counts the
  // five that came over the wire. The binary row gives its length explicitly, because a plain
  // literal would end at the embedded zero byte.
  struct {
    const char* line;
    const char* local;
    const char* type_line;
    const char* type_word;
    std::string wire;
    std::string stored;
  } cases[] = {
      {"get x y", "y", "type a", "ascii", "a\rb\r\n", "ab\n"},
      {"get x", "x", "type a", "ascii", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"get x z", "z", "type i", "binary", std::string("a\r\n\0\x1a", 5), std::string("a\r\n\0\x1a", 5)},
  };
  ftp* f = open_session();
  for (const auto& c : cases) {
    type(c.type_line);
    EXPECT_EQ(type(c.line), "");
    tcb* d = f->data;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(connect_data(d), "");
    // Two things must both have happened before a get to a file is complete: the data connection
    // has ended, and the server has given its final reply. Here the first has happened, so the
    // screen stays silent.
    EXPECT_EQ(data_arrives(d, c.wire, true), "") << c.line << ": the server has not said it is all";
    EXPECT_EQ(transfer_answered(), "Get complete, " + std::to_string(c.wire.size()) + " bytes received, " + c.type_word + "\n")
        << c.line;
    EXPECT_EQ(f->state, command_state);
    EXPECT_EQ(f->fp, nullptr) << "the file is closed";
    EXPECT_EQ(d->state, tcps_last_ack) << "the client closes its side too";
    EXPECT_EQ(root_.read(c.local), c.stored) << c.line;
    // No peer is there to acknowledge the client's FIN, so the end of LAST_ACK is brought about by
    // hand. That is when the record lets go of the data connection.
    printed([&] { tcb_force_close(d, close_normal); });
    EXPECT_EQ(f->data, nullptr);
  }
}

TEST_F(FtpClientTest, a_get_whose_last_bytes_cannot_be_written_is_not_reported_complete) {
  root_.write("x", "the old x");
  ftp* f = open_session();
  type("type i");
  type("get x");
  tcb* d = f->data;
  connect_data(d);
  reply("150 Opening\r\n");
  // The stream is swapped for one on /dev/full, a device on which writes fail for want of space.
  // The record must then treat the failed close as a failed get and leave the old x as it was.
  ftp_close_file(f);
  f->fp = std::fopen("/dev/full", "wb");  // buffered: the error shows at the close
  ASSERT_NE(f->fp, nullptr);
  EXPECT_EQ(data_arrives(d, "short", true), "");
  EXPECT_EQ(transfer_answered(), "Get aborted\n");
  EXPECT_EQ(f->state, command_state);
  EXPECT_EQ(f->fp, nullptr);
  EXPECT_EQ(root_.read("x"), "the old x");
  EXPECT_EQ(entries(), (std::set<std::string>{"x"})) << "the temporary file is gone";
}

// A get smaller than the file's write buffer reaches the disk only when it
// ends; when that last flush fails, the get is aborted like any other
// whose writes failed, and the old file stays.
TEST_F(FtpClientTest, a_get_held_in_the_write_buffer_is_written_at_its_end_or_aborted_when_that_flush_fails) {
  struct {
    bool disk_full;
    const char* shown;
  } cases[] = {{false, "Get complete, 20000 bytes received, binary\n"}, {true, "Get aborted\n"}};
  const std::string held(20000, 'h');
  // The test depends on all 20000 bytes fitting in the buffer. With a smaller one, writes would
  // reach the disk during the transfer and the failure would no longer come at the end, so the
  // build stops instead.
  static_assert(20000 < ftp_write_buffer_size);
  ftp* f = open_session();
  type("type i");
  for (const auto& c : cases) {
    // Written anew for each row, because the successful get of the first row has replaced the old
    // content.
    root_.write("x", "the old x");
    type("get x");
    tcb* d = f->data;
    ASSERT_NE(d, nullptr);
    connect_data(d);
    reply("150 Opening\r\n");
    ASSERT_NE(f->fp, nullptr);
    if (c.disk_full) {
      // The new stream needs the client's large buffer set up again. With just the default one of
      // stdio, usually far smaller than 20000 bytes, a write would hit the full device in the
      // middle of the transfer.
      ftp_close_file(f);
      f->fp = std::fopen("/dev/full", "wb");
      ASSERT_NE(f->fp, nullptr);
      ftp_buffer_writes(f);
    }
    // Straight to the upcall: the fixture's capture of the screen flushes
    // every stream, the file's too.
    for (std::size_t at = 0; at < held.size() && tcb_valid(d); at += 1000) {
      // Each round does by hand what TCP does for a segment: queue the bytes, move rcv_nxt past
      // them, then tell the client how many are waiting. Twenty rounds of 1000 bytes bring the
      // whole file; the loop condition stops early if an upcall released the connection.
      arrive(d, held.substr(at, 1000));
      d->rcv_nxt += 1000;
      d->on_recv(d, d->rcv_count);
    }
    ASSERT_NE(f->fp, nullptr) << c.disk_full << ": no write has failed yet";
    ASSERT_NE(f->write_buffer, nullptr);
    // The kernel's size does not count bytes still in the stream's buffer, so for the real file of
    // the first row, 0 means that nothing has been written yet.
    struct stat st {};
    ASSERT_EQ(fstat(fileno(f->fp), &st), 0);
    EXPECT_EQ(st.st_size, 0) << c.disk_full << ": the bytes are held";
    EXPECT_EQ(printed([&] {
                // The server's FIN takes up one sequence number, so rcv_nxt moves by one before
                // the state changes.
                d->rcv_nxt += 1;
                tcp_set_state(d, tcps_close_wait);
              }),
              "");
    EXPECT_EQ(transfer_answered(), c.shown);
    EXPECT_EQ(f->state, command_state);
    EXPECT_EQ(f->fp, nullptr);
    EXPECT_EQ(f->write_buffer, nullptr);
    EXPECT_EQ(root_.read("x"), c.disk_full ? "the old x" : held);
    EXPECT_EQ(entries(), (std::set<std::string>{"x"})) << "no temporary file is left";
    printed([&] { tcb_force_close(d, close_normal); });
  }
}

TEST_F(FtpClientTest, dir_without_words_lists_on_the_screen) {
  ftp* f = open_session();
  type("dir");
  tcb* d = f->data;
  connect_data(d);
  // A listing on the screen has no file to put in place, so it completes at the end of the data
  // without the final reply that a get to a file waits for. The count is of wire bytes: 20
  // characters plus CR and LF make 22.
  EXPECT_EQ(data_arrives(d, "-rw-r--r-- 1 a a 3 x\r\n", true),
            "-rw-r--r-- 1 a a 3 x\nGet complete, 22 bytes received, ascii\n");
  EXPECT_EQ(f->fp, nullptr);
}

// What a hostile server sends reaches the screen as text: its reply lines
// and a listing shown on the screen show every terminal control as \xNN.
TEST_F(FtpClientTest, controls_from_the_server_reach_the_screen_escaped) {
  ftp* f = open_session();
  // Both forms of the C1 control 9b are tried, the raw byte and its UTF-8 pair c2 9b, while the
  // valid pair c3 a9 passes unchanged as a letter. The literals are split so that the digits after
  // 9b do not join the escape.
  EXPECT_EQ(reply("200 ok\x1b[2J\x9b" "31m\xc2\x9b" "0m caf\xc3\xa9\r\n"),
            "200 ok\\x1b[2J\\x9b31m\\xc2\\x9b0m caf\xc3\xa9\n");
  type("dir");
  tcb* d = f->data;
  connect_data(d);
  // The tab passes through while the other controls are escaped. The count stays at the 12 bytes
  // received, although the escaped text on the screen is longer.
  EXPECT_EQ(data_arrives(d, "a\x1b]0;t\x07\tb\x9b\r\n", true),
            "a\\x1b]0;t\\x07\tb\\x9b\nGet complete, 12 bytes received, ascii\n");
}

TEST_F(FtpClientTest, a_listing_into_a_file_is_text_whatever_the_type) {
  ftp* f = open_session();
  // A listing saved to a file is converted by the type in force, just as a get is: the same six
  // bytes stay six in image type and become four in ascii.
  type("type i");
  type("ls . names.txt");
  tcb* d = f->data;
  connect_data(d);
  data_arrives(d, "a\r\nb\r\n", true);
  transfer_answered();
  EXPECT_EQ(root_.read("names.txt"), "a\r\nb\r\n") << "image type stores the bytes as sent";
  type("type a");
  type("ls . names.txt");
  d = f->data;
  connect_data(d);
  data_arrives(d, "a\r\nb\r\n", true);
  transfer_answered();
  EXPECT_EQ(root_.read("names.txt"), "a\nb\n");
}

TEST_F(FtpClientTest, put_sends_the_file_and_reports_at_the_acknowledged_fin) {
  // In ascii each line feed goes out as CR LF, so four bytes of file become six on the wire, and
  // the report gives the wire count. The empty file checks that a put with nothing to send still
  // closes the connection and reports 0 bytes.
  struct {
    const char* type_line;
    const char* type_word;
    std::string content;
    std::string wire;
  } cases[] = {
      {"type a", "ascii", "x\ny\n", "x\r\ny\r\n"},
      {"type i", "binary", "x\ny\n", "x\ny\n"},
      {"type i", "binary", "", ""},
  };
  ftp* f = open_session();
  for (const auto& c : cases) {
    root_.write("up.txt", c.content);
    type(c.type_line);
    type("put up.txt");
    tcb* d = f->data;
    EXPECT_EQ(connect_data(d), "");
    std::string wire;
    // The queued data may span several linked buffers, so the whole chain is joined before it is
    // compared.
    for (const pktbuf* bp = d->snd_queue; bp; bp = bp->next) wire.append(reinterpret_cast<const char*>(bp->data), bp->cnt);
    EXPECT_EQ(wire, c.wire);
    EXPECT_EQ(d->state, tcps_fin_wait_1) << "the end of the file closes the connection";
    EXPECT_EQ(f->fp, nullptr);
    EXPECT_EQ(f->state, sending_state) << "complete only when the FIN is acknowledged";
    // Nothing is really transmitted here, so snd_nxt is set to where it would stand after sending
    // everything: one number for the SYN, the data, and one for the FIN. For the six bytes of the
    // first row that is iss + 8.
    d->snd_nxt = d->iss + 1 + static_cast<uint32_t>(c.wire.size()) + 1;
    EXPECT_EQ(printed([&] { tcp_set_state(d, tcps_fin_wait_2); }),
              "Put complete, " + std::to_string(c.wire.size()) + " bytes sent, " + c.type_word + "\n");
    EXPECT_EQ(f->state, command_state);
    EXPECT_EQ(printed([&] { tcp_set_state(d, tcps_time_wait); }), "") << "reported once";
  }
}

TEST_F(FtpClientTest, only_abort_is_taken_while_a_transfer_runs) {
  ftp* f = open_session();
  type("get a.txt");
  // Clears PORT and RETR away, so that the later empty result speaks just for the lines typed
  // during the transfer.
  sent();
  // One refusal, and nothing for the server.
  EXPECT_EQ(type("dir"), "Transfer in progress; only ABORT is acceptable\n");
  EXPECT_EQ(type("quit"), "Transfer in progress; only ABORT is acceptable\n");
  EXPECT_EQ(type(""), "");
  EXPECT_EQ(sent(), "");
  EXPECT_EQ(f->state, receiving_state);
}

TEST_F(FtpClientTest, abort_discards_a_get_and_ends_a_put_with_a_fin) {
  // The file must be larger than the send room, or the put would reach its end at once and there
  // would be nothing left to abort.
  root_.write("up.txt", std::string(5000, 'u'));
  ftp* f = open_session();
  type("get a.txt");
  tcb* d = f->data;
  connect_data(d);
  EXPECT_EQ(reply("200 PORT ok\r\n150 Opening\r\n"), "200 PORT ok\n150 Opening\n");
  data_arrives(d, "part", false);
  sent();
  // The sequence number the next queued byte will get: the oldest unacknowledged one plus all that
  // is still in the queue. It has to be taken before abort adds its own bytes.
  const uint32_t abort_seq = f->control->snd_una.raw + f->control->snd_count;
  EXPECT_EQ(type("abort"), "Get aborted\n");
  EXPECT_TRUE(f->control->flags & urgent_sent);
  // The four Telnet bytes ff f4 ff f2 come first. If ff is at 1000, the data mark f2 is at 1003,
  // hence the 3.
  EXPECT_EQ(f->control->snd_up.raw, abort_seq + 3) << "the urgent pointer points at the data mark";
  EXPECT_EQ(f->state, command_state);
  EXPECT_EQ(f->data, nullptr);
  EXPECT_FALSE(tcb_valid(d)) << "the data connection is discarded";
  EXPECT_EQ(f->fp, nullptr);
  EXPECT_EQ(sent(), "\xff\xf4\xff\xf2" "ABOR\r\n") << "the interrupt, the synch and ABOR";
  // The letter a means abort during a transfer and ascii otherwise, so this also shows that the
  // abort really ended the transfer.
  EXPECT_EQ(type("a"), "") << "a is ascii now, no longer abort";
  sent();
  // The server's answers to the transfer and to ABOR are not shown: the
  // closing line has been printed.
  EXPECT_EQ(reply("426 Connection closed; transfer aborted.\r\n226 Closing data connection.\r\n"), "");
  EXPECT_EQ(reply("200 Next\r\n"), "200 Next\n") << "what follows shows again";

  type("type i");
  type("put up.txt");
  d = f->data;
  connect_data(d);
  ASSERT_NE(f->fp, nullptr) << "a file larger than the room offered is still being sent";
  EXPECT_EQ(type("abort"), "Put aborted\n");
  EXPECT_EQ(f->fp, nullptr);
  EXPECT_EQ(f->state, command_state);
  EXPECT_EQ(d->state, tcps_fin_wait_1) << "the server sees the end of a file";
  // The same step to FIN_WAIT_2 prints the completion line after an undisturbed put, so the abort
  // must have marked the transfer as already reported.
  EXPECT_EQ(printed([&] { tcp_set_state(d, tcps_fin_wait_2); }), "") << "no completion line after abort";
}

TEST_F(FtpClientTest, a_refusal_with_a_5xx_reply_aborts_the_transfer) {
  root_.write("up.txt", "x\n");
  ftp* f = open_session();
  // The refusal comes while the data connection is still a listener that nobody has called, so
  // ending the transfer has to remove that listener as well as the local file.
  type("get nosuch");
  EXPECT_EQ(reply("550 No such file\r\n"), "550 No such file\nGet aborted\n");
  EXPECT_EQ(f->state, command_state);
  EXPECT_EQ(f->data, nullptr);
  EXPECT_EQ(f->fp, nullptr);
  type("put up.txt");
  EXPECT_EQ(reply("553 Not allowed\r\n"), "553 Not allowed\nPut aborted\n");
  EXPECT_EQ(f->state, command_state);
  EXPECT_EQ(f->data, nullptr) << "the listener closes at once and is gone";
}

TEST_F(FtpClientTest, a_data_connection_that_ends_early_ends_the_transfer_and_closes_the_file) {
  root_.write("up.txt", std::string(5000, 'u'));
  root_.write("big.txt", "the old big.txt");
  struct {
    const char* type_line;
    const char* line;
    const char* shown;
  } cases[] = {
      {"type a", "get big.txt", "Get aborted\n"},
      {"type i", "put up.txt", "Put aborted\n"},
  };
  ftp* f = open_session();
  for (const auto& c : cases) {
    type(c.type_line);
    type(c.line);
    tcb* d = f->data;
    connect_data(d);
    // Just the get takes data in; the put has filled its send queue on connecting. In both rows
    // the file must still be open at the reset, which the next check makes sure of.
    if (f->state == receiving_state) data_arrives(d, "some", false);
    ASSERT_NE(f->fp, nullptr);
    EXPECT_EQ(printed([&] { tcp_reset(d); }), c.shown) << c.line;
    EXPECT_EQ(f->state, command_state) << c.line;
    EXPECT_EQ(f->fp, nullptr) << c.line;
    EXPECT_EQ(f->data, nullptr) << c.line;
    EXPECT_FALSE(tcb_valid(d)) << c.line;
  }
  // A get writes to a temporary file and replaces the named one when it completes, so a broken
  // transfer costs the user nothing.
  EXPECT_EQ(root_.read("big.txt"), "the old big.txt") << "a get cut short replaces nothing";
  EXPECT_EQ(entries(), (std::set<std::string>{"big.txt", "up.txt"})) << "the temporary file is gone";
}

TEST_F(FtpClientTest, a_caller_other_than_the_server_is_refused_and_the_port_listens_again) {
  ftp* f = open_session();
  type("get a.txt");
  tcb* d = f->data;
  // Kept aside because the TCB is gone once the stranger has been refused.
  uint16_t port = d->conn.local.port;
  EXPECT_EQ(connect_data(d, 0x0a000009, 4444), "");
  EXPECT_FALSE(tcb_valid(d)) << "the stranger's connection is gone";
  // The new listener must use the same port: the server has already been told that number in PORT
  // and will still call it.
  ASSERT_NE(f->data, nullptr);
  EXPECT_EQ(f->data->state, tcps_listen);
  EXPECT_EQ(f->data->conn.local.port, port);
  EXPECT_EQ(f->state, receiving_state);
  d = f->data;
  connect_data(d);
  EXPECT_EQ(data_arrives(d, "ok", true), "");
  EXPECT_EQ(transfer_answered(), "Get complete, 2 bytes received, ascii\n");
  EXPECT_EQ(root_.read("a.txt"), "ok");
}

TEST_F(FtpClientTest, a_put_connection_still_closing_outlives_its_session) {
  root_.write("up.txt", "x");
  ftp* f = open_session();
  type("put up.txt");
  tcb* old = f->data;
  connect_data(old);
  // Going straight to TIME_WAIT also means that the FIN was acknowledged, so the put is complete
  // while its connection lives on.
  printed([&] { tcp_set_state(old, tcps_time_wait); });
  EXPECT_EQ(f->state, command_state);
  type("dir");
  EXPECT_NE(f->data, old);
  // Cutting the link matters because the old connection outlasts the record. Its last upcall,
  // forced below after the session is gone, would otherwise reach released memory.
  EXPECT_EQ(old->user_data, nullptr) << "the next transfer takes the record";
  printed([&] { tcp_reset(f->control); });
  EXPECT_EQ(session_lookup(nullptr), nullptr);
  ASSERT_TRUE(tcb_valid(old));
  EXPECT_EQ(printed([&] { tcb_force_close(old, close_normal); }), "") << "the end of TIME_WAIT";
  EXPECT_FALSE(tcb_valid(old));
}

TEST_F(FtpClientTest, the_control_connection_closing_releases_session_record_and_transfer) {
  ftp* f = open_session();
  type("get a.txt");
  tcb* d = f->data;
  // The pointer stays readable after the release, since sessions live in a fixed table and a free
  // one is just marked sess_free.
  session* s = services_layer.current;
  // The order shows the order of the clean-up: the transfer is ended first, then the session
  // closes with its reason, and the prompt comes last, back in command mode.
  EXPECT_EQ(printed([&] { tcp_reset(f->control); }), "Get aborted\nClosed (Reset)\ntessary> ");
  EXPECT_EQ(services_layer.ui_mode, cmd_mode);
  EXPECT_EQ(s->type, sess_free);
  EXPECT_FALSE(tcb_valid(d));
  EXPECT_EQ(session_lookup(nullptr), nullptr);
}

TEST_F(FtpClientTest, a_server_closing_during_the_password_prompt_turns_echo_back_on) {
  ftp* f = open_session(user_state);
  reply("331 Password required\r\n");
  EXPECT_FALSE(echoing());
  // The server's close starts the client's own close, but the session lives until the connection
  // is finally gone. If echo were not restored by then, the user would type blindly at the command
  // prompt.
  printed([&] { tcp_set_state(f->control, tcps_close_wait); });
  EXPECT_EQ(f->control->state, tcps_last_ack) << "the client closes its side";
  printed([&] { tcb_force_close(f->control, close_normal); });
  EXPECT_TRUE(echoing());
}

TEST_F(FtpClientTest, a_session_that_is_not_current_shows_nothing_until_it_is_again) {
  ftp* f = open_session(startup_state);
  session* s = services_layer.current;
  printed([] { command_mode(); });
  EXPECT_EQ(reply("220 ready\r\n"), "");
  EXPECT_EQ(f->state, startup_state);
  EXPECT_EQ(f->control->rcv_count, 11) << "the reply waits in TCP";
  services_layer.current = s;
  // Returning to the session takes up the waiting bytes, so the reply is shown and the dialogue
  // moves on without anything new from the server.
  EXPECT_EQ(printed([] { go_to_session(); }), "220 ready\nEnter user name: ");
  EXPECT_EQ(f->control->rcv_count, 0);

  f->state = command_state;
  type("dir");
  tcb* d = f->data;
  connect_data(d);
  // Control replies wait for the session to be shown, but the end of a data connection is handled
  // at once: the state returns to command_state and just the message is left out.
  services_layer.current = nullptr;
  d->rcv_nxt += 1;
  EXPECT_EQ(printed([&] { tcp_set_state(d, tcps_close_wait); }), "")
      << "the completion line of a session not current is skipped";
  EXPECT_EQ(f->state, command_state);
  services_layer.current = s;
}

// TCP retries a SYN for as long as the TCB lives; the client gives its call
// up when it is still in SYN sent after call_timeout_ticks (30 s): it says
// so, the connection closes with the reason Timeout, and record, session
// and TCB are released. An answered call is left alone.
TEST_F(FtpClientTest, a_call_still_unanswered_after_thirty_seconds_is_given_up) {
  // The field watched tells whether the session is on the screen when the time runs out. If it is
  // not, the user still learns that the call failed, but gets no closing line and no new prompt.
  struct call_case {
    const char* name;
    bool watched;
    bool answered;
    const char* said;
  };
  const call_case cases[] = {
      {"watched", true, false, "No answer from 10.0.0.1:2121\nClosed (Timeout)\ntessary> "},
      {"in the background", false, false, "No answer from 10.0.0.1:2121\n"},
      {"answered", true, true, ""},
  };
  for (const call_case& c : cases) {
    SCOPED_TRACE(c.name);
    services_layer.ui_mode = cmd_mode;
    services_layer.current = nullptr;
    ASSERT_EQ(ftp_command({"ftp", "[10.0.0.1", "2121"}), 0);
    // Held in locals because the background row clears the current session, after which the record
    // cannot be found that way.
    session* s = services_layer.current;
    tcb* t = rec()->control;
    if (!c.watched) {
      services_layer.current = nullptr;
      services_layer.ui_mode = cmd_mode;
    }
    if (c.answered) printed([&] { tcp_set_state(t, tcps_established); });
    auto run = [](uint32_t n) {
      for (uint32_t i = 0; i < n; ++i) timer_tick();
    };
    // Stopping one tick short and then adding a single one pins the exact moment at which the call
    // is given up.
    EXPECT_EQ(printed([&] { run(call_timeout_ticks - 1); }), "") << "nothing before the time is up";
    EXPECT_EQ(printed([&] { run(1); }), c.said);
    if (c.answered) {
      EXPECT_EQ(s->type, sess_ftp);
      EXPECT_EQ(tcb_valid(t), 1);
      EXPECT_EQ(printed([&] { run(3 * call_timeout_ticks); }), "") << "the answered call lives on";
      EXPECT_EQ(s->type, sess_ftp);
      // The answered call has to be ended by hand, so that the checks below hold for all rows and
      // the next one starts without a leftover session.
      printed([&] { tcp_reset(t); });
    }
    EXPECT_EQ(s->type, sess_free);
    EXPECT_EQ(tcb_valid(t), 0);
  }
}

}  // namespace
}  // namespace tessary
