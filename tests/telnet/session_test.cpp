// The session table's commands: the list, selection, close, reset, kick,
// record and upload, driven through the command parser.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ftp/ftp.h"
#include "ftp/ftp_client.h"
#include "platform/droot.h"
#include "services/services_state.h"
#include "shell/cmd.h"
#include "tests/harness/scratch_root.h"
#include "tests/telnet/telnet_fixture.h"

namespace tessary {
namespace {

using test::TelnetFixture;

// Types session commands into the real parser and compares the printed text, the result code and
// the session table. Tests put sessions in the table with make_session or by hand, then call
// run(), which captures what cmd_execute prints. Commands without a number act on the global
// current, and selecting a session switches ui_mode to conversation, so tests set both back where
// a later step needs it. Files for record and upload live in a scratch directory that write() and
// path() share with the commands.
class SessionCommandTest : public TelnetFixture {
 protected:
  void SetUp() override {
    TelnetFixture::SetUp();
    ASSERT_FALSE(root_.path().empty());
  }

  // One command line through the parser; returns what it printed.
  std::string run(const char* line, int16_t* result = nullptr) {
    // The parser takes a writable line, so the literal is copied first. Anything past 255
    // characters would be cut off.
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s", line);
    int16_t r = 0;
    std::string out = printed([&] { r = cmd_execute(main_cmds, buf); });
    if (result) *result = r;
    return out;
  }
  std::string path(const char* name) const { return root_.full(name); }
  void write(const char* name, const std::string& text) const {
    FILE* f = std::fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  static std::string hex_id(const tcb* t) {
    char b[16];
    // Padded on the left with blanks to eight places, as in the list's &CB column: 1a2b becomes
    // four blanks and 1a2b.
    std::snprintf(b, sizeof b, "%8lx", static_cast<unsigned long>(tcb_ident(t)));
    return b;
  }

  test::ScratchRoot root_{"tessary-session"};
};

TEST_F(SessionCommandTest, the_list_shows_each_session_in_use) {
  session* a = make_session("alpha", 1025);
  session* b = make_session("beta", 1026);
  services_layer.current = a;
  tcb* ta = rec_of(a)->tcb;
  tcb* tb = rec_of(b)->tcb;
  arrive(tb, "12345");
  b->record = std::tmpfile();
  b->record_name = str_dup("rec.txt");
  b->upload = std::tmpfile();
  b->upload_name = str_dup("up.txt");
  std::string want = std::string(" #       &CB Type   Rcv-Q  State        Remote socket\n") + "*0  " + hex_id(ta) +
                     " Telnet     0  Established  alpha:telnet\n" + " 1  " + hex_id(tb) +
                     " Telnet     5  Established  beta:telnet\tRecord: rec.txt Upload: up.txt\n";
  EXPECT_EQ(run("session"), want);
  // The bucket follows the remote socket: move the TCB with its port.
  tcb_unlink(ta);
  ta->conn.remote.port = 2323;
  tcb_link(ta);
  ta->state = tcps_close_wait;
  EXPECT_NE(run("session").find("*0  " + hex_id(ta) + " Telnet     0  Close wait   alpha:2323\n"), std::string::npos);
}

// The columns stay under their headings whatever the queue's size.
TEST_F(SessionCommandTest, the_columns_stay_aligned_with_five_digit_queues) {
  session* a = make_session("alpha", 1025);
  tcb* ta = rec_of(a)->tcb;
  const std::string heading = " #       &CB Type   Rcv-Q  State        Remote socket\n";
  const std::size_t queue_end = heading.find("Rcv-Q") + 5, state_at = heading.find("State");
  const uint16_t saved = ta->rcv_count;
  for (uint16_t count : {0, 7, 9999, 10000, 65535}) {
    ta->rcv_count = count;
    std::string shown = run("session");
    ASSERT_EQ(shown.rfind(heading, 0), 0u);
    std::string row = shown.substr(heading.size());
    std::string digits = std::to_string(count);
    EXPECT_EQ(row.substr(queue_end - digits.size(), digits.size()), digits) << row;
    EXPECT_EQ(row.substr(state_at, 11), "Established") << row;
  }
  ta->rcv_count = saved;
}

TEST_F(SessionCommandTest, session_with_a_number_selects_and_an_invalid_one_leaves_none) {
  session* a = make_session();
  make_session();
  EXPECT_EQ(run("session 1"), "");
  EXPECT_EQ(services_layer.current, &services_layer.sessions[1]);
  EXPECT_EQ(services_layer.ui_mode, conv_mode);
  services_layer.ui_mode = cmd_mode;
  EXPECT_EQ(run("session 7"), "");
  EXPECT_EQ(services_layer.current, nullptr);
  EXPECT_EQ(run("record"), "No current session\n");
  EXPECT_EQ(run("upload"), "No current session\n");
  EXPECT_EQ(run("session 2"), "") << "a free row counts as no session";
  EXPECT_EQ(services_layer.current, nullptr);
  services_layer.current = a;
  services_layer.ui_mode = cmd_mode;
  EXPECT_EQ(run(""), "") << "the empty line returns to the current session";
  EXPECT_EQ(services_layer.ui_mode, conv_mode);
}

// A session number is a word of decimal digits; anything else is no
// session ("abc" is not session 0, "1x" not session 1).
TEST_F(SessionCommandTest, session_numbers_are_decimal_digits_only) {
  make_session();
  make_session();
  struct {
    const char* text;
    int row;  // -1: no session
  } cases[] = {{"1", 1},   {"01", 1},  {"0", 0},   {" 1", -1}, {"+1", -1},    {"1x", -1},         {"abc", -1},
               {"", -1},   {"2", -1},  {"4", -1},  {"-1", -1}, {"65536", -1}, {"4294967296", -1}};
  for (const auto& c : cases) {
    session* s = session_lookup(c.text);
    EXPECT_EQ(s, c.row < 0 ? nullptr : &services_layer.sessions[c.row]) << "'" << c.text << "'";
  }
  EXPECT_EQ(session_lookup(nullptr), nullptr) << "no current session";
  services_layer.current = &services_layer.sessions[1];
  EXPECT_EQ(session_lookup(nullptr), &services_layer.sessions[1]);
}

TEST_F(SessionCommandTest, an_empty_line_without_a_session_does_nothing) {
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(services_layer.ui_mode, cmd_mode);
  make_session();
  services_layer.current = &services_layer.sessions[0];
  printed([] { tcp_reset(rec_of(&services_layer.sessions[0])->tcb); });
  EXPECT_EQ(run(""), "") << "a freed current row is no session";
  EXPECT_EQ(services_layer.ui_mode, cmd_mode);
}

TEST_F(SessionCommandTest, close_reset_and_kick_name_a_session_or_take_the_current_one) {
  struct {
    const char* line;
  } invalid[] = {{"close 2"}, {"reset 3"}, {"kick 9"}, {"close"}, {"kick -1"}};
  make_session();
  for (const auto& c : invalid) {
    int16_t r = 0;
    EXPECT_EQ(run(c.line, &r), "Invalid session\n") << c.line;
    EXPECT_EQ(r, -1) << c.line;
  }
  session* s = &services_layer.sessions[0];
  tcb* t = rec_of(s)->tcb;
  int16_t r = 1;
  EXPECT_EQ(run("kick 0", &r), "");
  EXPECT_EQ(r, 0);
  services_layer.current = s;
  EXPECT_EQ(run("close", &r), "FIN wait 1\n");
  EXPECT_EQ(t->state, tcps_fin_wait_1);
  // Typed at the prompt: the shell is already in command mode, so the
  // closing line comes alone and the main loop prints the next prompt.
  EXPECT_EQ(run("reset 0", &r), "Closed (Reset)\n");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(services_layer.ui_mode, cmd_mode);
  EXPECT_EQ(s->type, sess_free);
}

TEST_F(SessionCommandTest, record_opens_appends_and_stops) {
  make_session();
  services_layer.current = &services_layer.sessions[0];
  write("log.txt", "old\n");
  EXPECT_EQ(run("record"), "Recording off\n");
  EXPECT_EQ(run("record log.txt"), "Recording into log.txt\n");
  EXPECT_EQ(run("record"), "Recording into log.txt\n");
  char line[] = "typed\r\n";
  telnet_send(line, 7);
  EXPECT_EQ(run("record off"), "Recording off\n");
  EXPECT_EQ(services_layer.sessions[0].record, nullptr);
  FILE* f = std::fopen(path("log.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char got[32] = {};
  std::size_t n = std::fread(got, 1, sizeof got - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(got, n), "old\ntyped\r\n");
  ASSERT_EQ(mkdir(path("adir").c_str(), 0700), 0);
  EXPECT_EQ(run("record adir"), "Recording off\n") << "a file that cannot be opened";
  EXPECT_EQ(run("record log.txt"), "Recording into log.txt\n");
  EXPECT_EQ(run("record other.txt"), "Recording into other.txt\n") << "the first record is closed";
}

// A disk that fills under a record (a small tmpfs in a mount namespace of
// the test's own; root only): the screen says so once and the recording
// stops, instead of losing the rest without a word.
TEST_F(SessionCommandTest, a_record_whose_disk_is_full_stops_and_says_so) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace";
  ASSERT_EQ(mkdir(path("disk").c_str(), 0755), 0);
  ASSERT_EQ(mount("tessary-full", path("disk").c_str(), "tmpfs", 0, "size=16k"), 0);
  ASSERT_TRUE(droot_set(root_.path().c_str()));  // lookups from the new namespace
  make_session();
  services_layer.current = &services_layer.sessions[0];
  EXPECT_EQ(run("record disk/rec.txt"), "Recording into disk/rec.txt\n");
  std::string text(1000, 'r');
  std::string shown;
  for (int i = 0; i < 40 && services_layer.sessions[0].record; ++i) {
    std::fwrite(text.data(), 1, text.size(), services_layer.sessions[0].record);
    shown += printed([&] { session_flush_record(&services_layer.sessions[0]); });
  }
  EXPECT_EQ(shown, "\nRecording into disk/rec.txt stopped: No space left on device\n");
  EXPECT_EQ(services_layer.sessions[0].record, nullptr);
  EXPECT_EQ(services_layer.sessions[0].record_name, nullptr);
  EXPECT_EQ(printed([&] { session_flush_record(&services_layer.sessions[0]); }), "") << "said once";
  EXPECT_EQ(run("record"), "Recording off\n");
  umount2(path("disk").c_str(), MNT_DETACH);
  // A record that writes well goes on.
  EXPECT_EQ(run("record log.txt"), "Recording into log.txt\n");
  std::fwrite(text.data(), 1, text.size(), services_layer.sessions[0].record);
  EXPECT_EQ(printed([&] { session_flush_record(&services_layer.sessions[0]); }), "");
  EXPECT_EQ(run("record"), "Recording into log.txt\n");
}

TEST_F(SessionCommandTest, upload_starts_shows_and_stops) {
  make_session();
  services_layer.current = &services_layer.sessions[0];
  tcb* t = rec_of(services_layer.current)->tcb;
  t->snd_wnd = 0;  // nothing fits yet
  write("a.txt", "first file\n");
  write("b.txt", "second\n");
  int16_t r = 0;
  EXPECT_EQ(run("upload"), "Uploading off\n");
  EXPECT_EQ(run("upload missing.txt", &r), "Can't read missing.txt\n");
  EXPECT_EQ(r, 1);
  EXPECT_EQ(run("upload a.txt"), "Uploading a.txt\n");
  EXPECT_EQ(run("upload"), "Uploading a.txt\n");
  EXPECT_EQ(run("upload b.txt"), "Uploading b.txt\n");
  EXPECT_EQ(run("upload stop"), "Uploading off\n");
  EXPECT_EQ(services_layer.current->upload, nullptr);
  EXPECT_EQ(t->snd_queue, nullptr);
  // With room in the peer's window the upload starts at once and, the file
  // being shorter than the room, ends there.
  t->snd_wnd = 4000;
  EXPECT_EQ(run("upload b.txt"), "Uploading off\n");
  EXPECT_EQ(test::chain_text(t->snd_queue), "second\n");
  // A window too big for the room's 16 bits still starts the upload.
  t->snd_wnd = 65535;
  EXPECT_EQ(run("upload a.txt"), "Uploading off\n");
  EXPECT_EQ(test::chain_text(t->snd_queue), "second\nfirst file\n");
}

TEST_F(SessionCommandTest, ftp_sessions_are_listed_and_act_on_their_control_and_data_connections) {
  // An FTP client session as the FTP client sets it up, with a transfer
  // running; the connections carry no upcalls, so a reset only closes them.
  session* s = session_new();
  auto* f = static_cast<ftp*>(calloc(1, sizeof(ftp)));
  ASSERT_NE(f, nullptr);
  s->type = sess_ftp;
  s->name = str_dup("files");
  s->ops = &ftp_session_ops;
  s->cb = f;
  f->session = s;
  f->control = make_tcb(tcps_established, 1030, 21);
  f->data = make_tcb(tcps_established, 1031, 20);
  for (tcb* t : {f->control, f->data}) {
    t->on_recv = nullptr;
    t->on_sent = nullptr;
    t->on_state = nullptr;
  }
  // The reset sets f->data to null, so both pointers are copied first to check the connections
  // afterwards.
  tcb* control = f->control;
  tcb* data = f->data;
  keep_tcb(control);
  keep_tcb(data);
  arrive(control, "220 ");
  std::string list = run("session");
  // The queue, state and id in the list are those of the control connection: its four bytes "220 "
  // give the 4.
  EXPECT_NE(list.find(" 0  " + hex_id(control) + " FTP        4  Established  files:ftp\n"), std::string::npos)
      << list;
  int16_t r = -1;
  EXPECT_EQ(run("kick 0", &r), "");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(run("reset 0", &r), "");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(f->data, nullptr) << "the record lets go of its data connection";
  EXPECT_EQ(data->state, tcps_closed);
  EXPECT_EQ(control->state, tcps_closed);
  EXPECT_EQ(control->close_reason, close_reset);
  // The row is released before the record it points to. The test allocated that record itself, so
  // it frees it itself.
  session_free(s);
  free(f);
}

// An upload offered more room than the queue takes reads only what
// tcp_send accepts and goes on with the rest at the next upcall.
TEST_F(SessionCommandTest, an_upload_offered_more_room_than_the_queue_takes_loses_nothing) {
  make_session();
  services_layer.current = &services_layer.sessions[0];
  tcb* t = rec_of(services_layer.current)->tcb;
  t->snd_wnd = 0;
  std::string text;
  for (int i = 0; text.size() < 70000; ++i) text += "line " + std::to_string(i) + "\n";
  write("big.txt", text);
  EXPECT_EQ(run("upload big.txt"), "Uploading big.txt\n");
  pktbuf* bp = pktbuf_alloc(40000);
  ASSERT_NE(bp, nullptr);
  bp->cnt = 40000;
  std::memset(bp->data, 'q', 40000);
  ASSERT_EQ(tcp_send(t, bp), 40000);
  telnet_on_sent(t, 32767);
  ASSERT_NE(services_layer.current->upload, nullptr) << "the upload goes on";
  EXPECT_EQ(t->snd_count, tcp_send_queue_max);
  EXPECT_EQ(test::chain_text(t->snd_queue).substr(40000), text.substr(0, tcp_send_queue_max - 40000));
  telnet_on_sent(t, 32767);  // no room left: nothing is read
  ASSERT_NE(services_layer.current->upload, nullptr);
  std::size_t left = 0;
  while (std::getc(services_layer.current->upload) != EOF) ++left;
  EXPECT_EQ(left, text.size() - (tcp_send_queue_max - 40000)) << "bytes read but not queued";
  EXPECT_EQ(run("upload stop"), "Uploading off\n");
}

TEST_F(SessionCommandTest, an_ftp_session_cannot_upload) {
  session* s = session_new();
  s->type = sess_ftp;
  services_layer.current = s;
  write("a.txt", "x");
  int16_t r = 0;
  EXPECT_EQ(run("upload a.txt", &r), "Uploading on FTP control channel not supported\n");
  EXPECT_EQ(r, 1);
  session_free(s);
}

}  // namespace
}  // namespace tessary
