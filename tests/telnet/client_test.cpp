// The Telnet client over TCBs without a line: the telnet command, typed
// data, received data, uploads and the closing lines.
#include <gtest/gtest.h>

#include "services/services_state.h"
#include "tcp/call_timeout.h"
#include "tcp/guard.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "tcp/tcp_layer_state.h"
#include "tests/telnet/telnet_fixture.h"

namespace tessary {
namespace {

using test::chain_text;
using test::TelnetFixture;

class TelnetClientTest : public TelnetFixture {
 protected:
  // Runs the telnet command with the given words.
  int16_t telnet_command(std::initializer_list<const char*> words, std::string* out = nullptr) {
    int16_t r = 0;
    std::string text = test::run_command(cmd_telnet, {words.begin(), words.end()}, &r);
    if (out) *out = text;
    return r;
  }
  // Flushing and rewinding are needed because a stream that was just written must be repositioned
  // before it is read, and the text is wanted from its start.
  static std::string file_text(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    return test::stream_text(f);
  }
};

TEST_F(TelnetClientTest, telnet_command_opens_a_current_session_in_converse_mode) {
  // The command takes its local port from next_local_port and advances it, so the value is saved
  // first to compare with the TCB's port.
  uint16_t port = services_layer.next_local_port;
  std::string out;
  ASSERT_EQ(telnet_command({"telnet", "[10.0.0.1"}, &out), 0);
  EXPECT_EQ(out, "SYN sent\n");
  EXPECT_EQ(services_layer.next_local_port, port + 1);
  ASSERT_NE(services_layer.current, nullptr);
  EXPECT_EQ(services_layer.current, &services_layer.sessions[0]);
  EXPECT_EQ(services_layer.current->type, sess_telnet);
  EXPECT_STREQ(services_layer.current->name, "[10.0.0.1");
  EXPECT_EQ(services_layer.ui_mode, conv_mode);
  tcb* t = rec_of(services_layer.current)->tcb;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->state, tcps_syn_sent);
  EXPECT_EQ(t->conn.remote.address, 0x0a000001u);
  EXPECT_EQ(t->conn.remote.port, 23);
  EXPECT_EQ(t->conn.local.port, port);
  // The links must run both ways: the TCB's user_data leads to the record for the TCP callbacks,
  // and the record leads back to its session.
  EXPECT_EQ(t->user_data, services_layer.current->cb);
  EXPECT_EQ(rec_of(services_layer.current)->session, services_layer.current);
}

TEST_F(TelnetClientTest, a_second_word_names_the_port) {
  ASSERT_EQ(telnet_command({"telnet", "[10.0.0.1", "2323"}), 0);
  EXPECT_EQ(rec_of(services_layer.current)->tcb->conn.remote.port, 2323);
}

TEST_F(TelnetClientTest, failures_leave_no_session_and_no_memory_behind) {
  uint16_t port = services_layer.next_local_port;
  std::string out;
  EXPECT_EQ(telnet_command({"telnet", "nosuchhost"}, &out), 1);
  EXPECT_EQ(out, "Unknown host nosuchhost\n");
  EXPECT_EQ(services_layer.next_local_port, port + 1) << "the port advances even when the command fails";
  EXPECT_EQ(telnet_command({"telnet", "[10.0.0.1", "23x"}, &out), 1);
  EXPECT_EQ(out, "Invalid port 23x\n");
  // 70000 is a number but does not fit a 16-bit port, so it is refused like the malformed 23x.
  EXPECT_EQ(telnet_command({"telnet", "[10.0.0.1", "70000"}, &out), 1);
  EXPECT_EQ(out, "Invalid port 70000\n");
  // The new session gets row 0, which it could not if one of the failed commands had kept it.
  EXPECT_EQ(session_new(), &services_layer.sessions[0]) << "no row was taken";
}

TEST_F(TelnetClientTest, a_connection_that_cannot_open_releases_record_and_session) {
  ipaddr saved = ip_layer.local_address;
  ip_layer.local_address = 0x0a000002;
  // The pair the command will use is already connected.
  tcb* taken = make_tcb(tcps_established, services_layer.next_local_port, 23);
  keep_tcb(taken);
  std::string out;
  EXPECT_EQ(telnet_command({"telnet", "[10.0.0.1"}, &out), 1);
  EXPECT_EQ(out, "Can't open the connection: connection already exists\n");
  EXPECT_EQ(services_layer.sessions[0].type, sess_free);
  EXPECT_EQ(services_layer.sessions[0].name, nullptr);
  // A lookup with null must not match a row that has been released.
  EXPECT_EQ(session_lookup(nullptr), nullptr);
  ip_layer.local_address = saved;
}

TEST_F(TelnetClientTest, no_memory_for_the_record_frees_the_session_again) {
  std::string out;
  int16_t r = 0;
  {
    test::arena_exhausted full;
    r = telnet_command({"telnet", "[10.0.0.1"}, &out);
  }
  EXPECT_EQ(r, 1);
  EXPECT_EQ(out, "No space!!\n");
  EXPECT_EQ(services_layer.sessions[0].type, sess_free);
  EXPECT_EQ(services_layer.sessions[0].name, nullptr);
  EXPECT_EQ(session_lookup(nullptr), nullptr);
  EXPECT_EQ(services_layer.ui_mode, cmd_mode);
}

TEST_F(TelnetClientTest, all_sessions_in_use_is_reported) {
  // Different ports keep the connections apart while each row of the session table is filled.
  for (int i = 0; i < nsessions; ++i) make_session("peer", static_cast<uint16_t>(2000 + i));
  std::string out;
  EXPECT_EQ(telnet_command({"telnet", "[10.0.0.1"}, &out), 1);
  EXPECT_EQ(out, "Too many sessions\n");
}

TEST_F(TelnetClientTest, typed_lines_end_as_the_eol_and_echo_settings_say) {
  // A line end becomes a bare newline when eol_unix is set and echo_refuse is not; otherwise the
  // typed bytes go out unchanged. A lone carriage return is also turned into a newline, and 0xff
  // goes out as a single byte.
  struct {
    int16_t unix_eol, refuse;
    std::string typed, sent;
  } cases[] = {
      {1, 0, "ls\r\n", "ls\n"},   {0, 0, "ls\r\n", "ls\r\n"}, {1, 1, "ls\r\n", "ls\r\n"},
      {1, 0, "\r", "\n"},         {0, 0, "\r", "\r"},         {1, 0, "x", "x"},
      {0, 0, "\xff", "\xff"},
  };
  for (const auto& c : cases) {
    services_layer.eol_unix = c.unix_eol;
    services_layer.echo_refuse = c.refuse;
    ASSERT_EQ(telnet_command({"telnet", "[10.0.0.1"}), 0);
    session* s = services_layer.current;
    // parse takes a buffer it may write to, and the table is const, so it is given a copy.
    std::string typed = c.typed;
    s->parse(typed.data(), static_cast<int>(typed.size()));
    // The call is still in SYN sent, so the typed data can be read from the send queue, where it
    // waits for the handshake.
    EXPECT_EQ(chain_text(rec_of(s)->tcb->snd_queue), c.sent) << "eol_unix " << c.unix_eol << " refuse " << c.refuse;
    // The reset closes the connection and so frees the session for the next round; printed keeps
    // the closing message out of the test's output.
    printed([&] { tcp_reset(rec_of(s)->tcb); });
    EXPECT_EQ(s->type, sess_free);
  }
}

// Once the host echoes, typed characters come back as received data, which is recorded too.
// Recording them when typed as well would put them in the file twice, so d is sent but not
// written.
TEST_F(TelnetClientTest, typed_data_is_recorded_only_while_the_editor_echoes) {
  session* s = make_session();
  services_layer.current = s;
  s->record = std::tmpfile();
  char line[] = "abc\r\n";
  telnet_send(line, 5);
  rec_of(s)->remote_opts[opt_echo] = 1;
  char key[] = "d";
  telnet_send(key, 1);
  EXPECT_EQ(file_text(s->record), "abc\r\n");
  EXPECT_EQ(chain_text(rec_of(s)->tcb->snd_queue), "abc\r\nd");
}

TEST_F(TelnetClientTest, received_data_goes_to_screen_and_record_and_answers_to_the_host) {
  services_layer.echo_refuse = 0;
  session* s = make_session();
  services_layer.current = s;
  services_layer.ui_mode = conv_mode;
  s->record = std::tmpfile();
  tcb* t = rec_of(s)->tcb;
  arrive(t, "plain \xe9\r\n");
  // The length is passed because the text ends in a zero byte. It holds WILL for option 1, DO for
  // option 0x18, the word login, a doubled 0xff, 0xe9, and a carriage return with its zero.
  arrive(t, std::string("\xff\xfb\x01\xff\xfd\x18login\xff\xff\xe9\r\0", 16));
  std::string screen = printed([&] { telnet_on_recv(t, t->rcv_count); });
  // The doubled 0xff reaches the screen as one and is left out of the record, hence 18 bytes here
  // and 17 there. The first 0xe9 passes unchanged, while the one after the Telnet commands loses
  // its top bit and becomes 0x69, the letter i.
  EXPECT_EQ(screen, std::string("plain \xe9\r\nlogin\xff" "i\r\0", 18));
  EXPECT_EQ(file_text(s->record), std::string("plain \xe9\r\nlogini\r\0", 17));
  // WILL for option 1 is answered with DO, and DO for 0x18 with WONT. Since option 1 is echo, the
  // editor then goes raw.
  EXPECT_EQ(chain_text(t->snd_queue), "\xff\xfd\x01\xff\xfc\x18");
  EXPECT_EQ(editor_state(), edit_raw);
  EXPECT_EQ(t->rcv_count, 0);
}

// A host that asks for options and never reads the answers: at the send
// queue's cap nothing more is read from it, and once room comes the rest
// is read and answered.
TEST_F(TelnetClientTest, host_that_does_not_read_is_not_read_from_past_the_cap) {
  // The guard settings belong to the shared layer state, so they are saved whole and put back at
  // the end.
  const tcp_guard_settings saved = tcp_layer.guard;
  tcp_layer.guard.send_cap = 30;
  services_layer.echo_refuse = 0;
  session* s = make_session();
  services_layer.current = s;
  services_layer.ui_mode = conv_mode;
  tcb* t = rec_of(s)->tcb;
  std::string asks;
  // DO for twenty options of none of its tables, each refused (once).
  for (int i = 0; i < 20; ++i) asks += std::string("\xff\xfd") + static_cast<char>(24 + i);
  // Thirty bytes are ten requests of three bytes, for options 24 to 33. Each refusal is also three
  // bytes, so these answers reach the cap of 30 exactly.
  arrive(t, asks.substr(0, 30));
  printed([&] { telnet_on_recv(t, t->rcv_count); });
  EXPECT_EQ(t->snd_count, 30) << "ten answers of three bytes";
  arrive(t, asks.substr(30));
  printed([&] { telnet_on_recv(t, t->rcv_count); });
  EXPECT_EQ(t->rcv_count, 30) << "the rest waits in TCP";
  EXPECT_EQ(t->snd_count, 30);
  // The host reads: the queue empties and the rest is answered.
  pktbuf_pull(&t->snd_queue, nullptr, t->snd_count);
  t->snd_count = 0;
  printed([&] { telnet_on_recv(t, t->rcv_count); });
  EXPECT_EQ(t->rcv_count, 0);
  EXPECT_EQ(t->snd_count, 30);
  std::string answers;
  // The answers are for options 34 to 43, so none of the waiting requests was lost or answered
  // twice.
  for (int i = 10; i < 20; ++i) answers += std::string("\xff\xfc") + static_cast<char>(24 + i);
  EXPECT_EQ(chain_text(t->snd_queue), answers);
  tcp_layer.guard = saved;
}

// Data is read when the session is current and the user is in converse mode. Until both hold it
// stays in TCP's receive queue, and go_to_session then reads it without a new segment having to
// arrive.
TEST_F(TelnetClientTest, data_for_a_session_not_shown_waits_until_it_is) {
  session* s = make_session();
  tcb* t = rec_of(s)->tcb;
  arrive(t, "waiting");
  EXPECT_EQ(printed([&] { telnet_on_recv(t, t->rcv_count); }), "");
  EXPECT_EQ(t->rcv_count, 7);
  services_layer.current = s;
  EXPECT_EQ(printed([&] { telnet_on_recv(t, t->rcv_count); }), "") << "still in command mode";
  EXPECT_EQ(printed([] { go_to_session(); }), "waiting");
  EXPECT_EQ(services_layer.ui_mode, conv_mode);
  EXPECT_EQ(t->rcv_count, 0);
}

// The editor's mode follows the session shown: with the host echoing, local echo would show each
// typed character twice.
TEST_F(TelnetClientTest, going_back_to_a_session_whose_host_echoes_makes_the_editor_raw) {
  session* s = make_session();
  rec_of(s)->remote_opts[opt_echo] = 1;
  services_layer.current = s;
  go_to_session();
  EXPECT_EQ(editor_state(), edit_raw);
}

TEST_F(TelnetClientTest, an_upload_sends_what_fits_and_ends_at_the_end_of_its_file) {
  session* s = make_session();
  tcb* t = rec_of(s)->tcb;
  s->upload = std::tmpfile();
  std::fputs("0123456789", s->upload);
  std::rewind(s->upload);
  s->upload_name = str_dup("up.txt");
  // The second argument is the room in the send queue, and the upload reads no more than that from
  // the file. Here 4 of the 10 bytes go.
  telnet_on_sent(t, 4);
  EXPECT_EQ(chain_text(t->snd_queue), "0123");
  ASSERT_NE(s->upload, nullptr) << "more to come";
  // Room can be zero or negative when the queue is at or above the window. Neither may send
  // anything or end the upload.
  telnet_on_sent(t, 0);
  telnet_on_sent(t, -3);
  EXPECT_EQ(chain_text(t->snd_queue), "0123");
  // With room for 100 the last 6 bytes are sent, and reaching the end of the file closes the
  // upload and drops its name.
  telnet_on_sent(t, 100);
  EXPECT_EQ(chain_text(t->snd_queue), "0123456789");
  EXPECT_EQ(s->upload, nullptr);
  EXPECT_EQ(s->upload_name, nullptr);
}

TEST_F(TelnetClientTest, the_closing_line_names_state_reason_and_icmp_cause) {
  // The ICMP type and code count only when the reason is close_icmp. A code without a text of its
  // own, such as 9 or 4 in the last rows, is shown as a number.
  struct {
    uint8_t reason, icmp_type, icmp_code;
    const char* line;
  } cases[] = {
      {close_normal, 0, 0, "Closed (Normal)\n"},
      {close_reset, 0, 0, "Closed (Reset)\n"},
      {close_icmp, icmp_dest_unreach, unreach_port, "Closed (ICMP: Port unreachable)\n"},
      {close_icmp, icmp_dest_unreach, unreach_net, "Closed (ICMP: Network unreachable)\n"},
      {close_icmp, icmp_time_exceed, 0, "Closed (ICMP: Time-to-live time exceeded)\n"},
      {close_icmp, icmp_dest_unreach, 9, "Closed (ICMP: code 9 unreachable)\n"},
      {close_icmp, icmp_time_exceed, 4, "Closed (ICMP: code 4 time exceeded)\n"},
  };
  for (const auto& c : cases) {
    session* s = make_session();
    services_layer.current = s;
    services_layer.ui_mode = conv_mode;
    // The editor starts raw here, so the check for cooked below shows that closing the session
    // restores it.
    editor_set_raw();
    tcb* t = rec_of(s)->tcb;
    t->icmp_type = c.icmp_type;
    t->icmp_code = c.icmp_code;
    std::string out = printed([&] { tcb_force_close(t, c.reason); });
    EXPECT_EQ(out, std::string(c.line) + "tessary> ");
    EXPECT_EQ(services_layer.ui_mode, cmd_mode);
    EXPECT_EQ(editor_state(), edit_cooked);
    EXPECT_EQ(s->type, sess_free);
    // tcb_valid looks the pointer up in the table, so it can be asked about a TCB that is gone.
    EXPECT_FALSE(tcb_valid(t)) << "the TCB is deleted";
  }
}

// A session in the background is released just the same, but prints nothing and leaves the user's
// mode alone.
TEST_F(TelnetClientTest, a_session_not_shown_closes_silently) {
  session* s = make_session();
  tcb* t = rec_of(s)->tcb;
  EXPECT_EQ(printed([&] { tcb_force_close(t, close_reset); }), "");
  EXPECT_EQ(s->type, sess_free);
  EXPECT_EQ(services_layer.ui_mode, cmd_mode);
}

TEST_F(TelnetClientTest, the_host_closing_its_side_is_answered_with_our_close) {
  session* s = make_session();
  services_layer.current = s;
  tcb* t = rec_of(s)->tcb;
  // The client closes its side from within the state callback, so both transitions are printed and
  // the TCB is in last ACK before this call returns.
  std::string out = printed([&] { tcp_set_state(t, tcps_close_wait); });
  EXPECT_EQ(out, "Close wait\nLast ACK\n");
  EXPECT_EQ(t->state, tcps_last_ack);
}

// TCP retries a SYN for as long as the TCB lives; the client gives its call
// up when it is still in SYN sent after call_timeout_ticks (30 s): it says
// so, the connection closes with the reason Timeout, and record, session
// and TCB are released. An answered call is left alone.
TEST_F(TelnetClientTest, a_call_still_unanswered_after_thirty_seconds_is_given_up) {
  struct call_case {
    const char* name;
    bool watched;    // the session stays current
    bool answered;   // the host answers before the time is up
    const char* said;
  };
  const call_case cases[] = {
      {"watched", true, false, "No answer from 10.0.0.1:23\nClosed (Timeout)\ntessary> "},
      {"in the background", false, false, "No answer from 10.0.0.1:23\n"},
      {"answered", true, true, ""},
  };
  for (const call_case& c : cases) {
    SCOPED_TRACE(c.name);
    services_layer.ui_mode = cmd_mode;
    services_layer.current = nullptr;
    ASSERT_EQ(telnet_command({"telnet", "[10.0.0.1"}), 0);
    session* s = services_layer.current;
    tcb* t = rec_of(s)->tcb;
    // The session is put in the background after the command made it current. The notice about the
    // missing answer is still printed, but not the closing line and prompt.
    if (!c.watched) {
      services_layer.current = nullptr;
      services_layer.ui_mode = cmd_mode;
    }
    if (c.answered) printed([&] { tcp_set_state(t, tcps_established); });
    auto run = [](uint32_t n) {
      for (uint32_t i = 0; i < n; ++i) timer_tick();
    };
    // One tick short of the limit nothing may happen; the single tick that follows must trigger
    // the whole release.
    EXPECT_EQ(printed([&] { run(call_timeout_ticks - 1); }), "") << "nothing before the time is up";
    EXPECT_EQ(printed([&] { run(1); }), c.said);
    if (c.answered) {
      EXPECT_EQ(s->type, sess_telnet);
      EXPECT_EQ(tcb_valid(t), 1);
      EXPECT_EQ(t->state, tcps_established);
      // Three more full periods show that the timeout does not come up again for a connection that
      // was answered.
      EXPECT_EQ(printed([&] { run(3 * call_timeout_ticks); }), "") << "the answered call lives on";
      EXPECT_EQ(s->type, sess_telnet);
      // The answered call is closed by hand, so that the checks below hold for each row and the
      // next one starts without a session.
      printed([&] { tcp_reset(t); });
    }
    EXPECT_EQ(s->type, sess_free);
    EXPECT_EQ(tcb_valid(t), 0);
    EXPECT_EQ(services_layer.ui_mode, cmd_mode);
  }
}

}  // namespace
}  // namespace tessary
