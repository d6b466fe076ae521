// The Telnet server: the listener and the calls it turns into sessions or
// refuses.
#include <gtest/gtest.h>

#include <string>

#include "ip/ip.h"
#include "services/services_state.h"
#include "telnet/server_guard.h"
#include "telnet/telnet_state.h"
#include "tests/telnet/telnet_fixture.h"

namespace tessary {
namespace {

using test::chain_text;
using test::TelnetFixture;

// Follows a call from the listener to a session, or to its refusal, and checks what is left in the
// session table and on the connection. incoming() builds a connection one step short of
// established with telnet_accept as its state upcall; moving it to established makes the server
// act. The listener tests call telnet_start and telnet_stop directly and read
// telnet_layer.listener, the global both of them work on.
class TelnetServerTest : public TelnetFixture {
 protected:
  // A call the listener spawned, as TCP hands it over: the listener's
  // upcalls and no user record.
  tcb* incoming(uint16_t remote_port) {
    tcb* t = make_tcb(tcps_syn_received, 23, remote_port);
    t->on_sent = nullptr;
    t->on_state = telnet_accept;
    return t;
  }
  // The start and stop functions take plain char pointers, so the constness of a literal is cast
  // away here.
  static char* word(const char* w) { return const_cast<char*>(w); }
};

// The log line starts with the time; what follows is fixed.
bool ends_with(const std::string& s, const std::string& tail) {
  // The length is compared first because the subtraction is unsigned and would wrap for a string
  // shorter than its tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(TelnetServerTest, an_accepted_call_becomes_a_session_that_is_not_current) {
  tcb* t = incoming(5000);
  std::string out = printed([&] { tcp_set_state(t, tcps_established); });
  EXPECT_NE(out.find("10.0.0.1:5000 - open Telnet\n"), std::string::npos) << out;
  EXPECT_TRUE(ends_with(out, "\aIncoming Telnet session 0 from 10.0.0.1:5000\n")) << out;
  session* s = &services_layer.sessions[0];
  EXPECT_EQ(s->type, sess_telnet);
  EXPECT_STREQ(s->name, "10.0.0.1");
  EXPECT_EQ(s->parse, telnet_send);
  // Accepting a call must not take the terminal away from what the user is doing.
  EXPECT_EQ(services_layer.current, nullptr);
  ASSERT_NE(s->cb, nullptr);
  EXPECT_EQ(rec_of(s)->tcb, t);
  EXPECT_EQ(t->user_data, s->cb);
  EXPECT_EQ(t->on_state, telnetd_call_on_state);  // the server's watch, then the session's upcall
  EXPECT_EQ(t->on_sent, telnet_on_sent);
  EXPECT_EQ(t->on_recv, telnet_on_recv);
  // What the caller sends waits until the user makes the session current.
  arrive(t, "hello");
  // Called by hand, as TCP would on new data. All 5 bytes must stay in the receive queue, because
  // the session is not current; go_to_session then prints them.
  telnet_on_recv(t, t->rcv_count);
  EXPECT_EQ(t->rcv_count, 5);
  services_layer.current = s;
  EXPECT_EQ(printed([] { go_to_session(); }), "hello");
}

TEST_F(TelnetServerTest, a_fifth_call_is_told_and_closed_and_the_others_go_on) {
  // Fills every session directly, without the listener, so the next call finds none free.
  for (int i = 0; i < nsessions; ++i) make_session("peer", static_cast<uint16_t>(3000 + i));
  tcb* t = incoming(5001);
  std::string out = printed([&] { tcp_set_state(t, tcps_established); });
  EXPECT_TRUE(ends_with(out, "\aIncoming Telnet call from 10.0.0.1:5001 refused; too many sessions\n")) << out;
  EXPECT_EQ(chain_text(t->snd_queue), "Call rejected; too many sessions on remote system\n");
  EXPECT_EQ(t->state, tcps_fin_wait_1);
  EXPECT_EQ(t->user_data, nullptr);
  for (int i = 0; i < nsessions; ++i) {
    EXPECT_EQ(services_layer.sessions[i].type, sess_telnet);
    // Turning a call away must leave the existing sessions and their connections untouched.
    EXPECT_EQ(rec_of(&services_layer.sessions[i])->tcb->state, tcps_established);
  }
  // The refused call is deleted once its close is done.
  tcb_force_close(t, close_normal);
  EXPECT_FALSE(tcb_valid(t));
}

TEST_F(TelnetServerTest, a_call_without_memory_for_its_record_is_refused_and_closed) {
  tcb* t = incoming(5003);
  std::string out;
  {
    // The shortage lasts only for this block, so the checks and the forced close below run with
    // memory available again.
    test::arena_exhausted full;
    out = printed([&] { tcp_set_state(t, tcps_established); });
  }
  EXPECT_TRUE(ends_with(out, "\aIncoming Telnet call refused; no space\n")) << out;
  EXPECT_EQ(t->state, tcps_fin_wait_1);
  EXPECT_EQ(t->user_data, nullptr);
  // The session is taken before the record is allocated, so the failure has to give it back, name
  // included.
  EXPECT_EQ(services_layer.sessions[0].type, sess_free) << "the session taken for the call is free again";
  EXPECT_EQ(services_layer.sessions[0].name, nullptr);
  tcb_force_close(t, close_normal);
  EXPECT_FALSE(tcb_valid(t));
}

TEST_F(TelnetServerTest, start_listens_on_the_port_given_and_stop_closes_the_newest) {
  int16_t r = -1;
  char* one[] = {word("telnet")};
  r = telnet_start(1, one);
  EXPECT_EQ(r, 0);
  // The global holds only the newest listener, so the first is remembered here; after the second
  // start the test has no other way to reach it.
  tcb* first = telnet_layer.listener;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->state, tcps_listen);
  EXPECT_EQ(first->conn.local.port, 23);
  EXPECT_TRUE(first->flags & clone_on_syn);
  char* two[] = {word("telnet"), word("2323")};
  EXPECT_EQ(telnet_start(2, two), 0);
  tcb* second = telnet_layer.listener;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->conn.local.port, 2323);
  telnet_stop(1, one);
  // Stopping clears the pointer and does not fall back to the older listener, which is why the
  // second stop does nothing and the first listener is closed with tcp_close.
  EXPECT_EQ(telnet_layer.listener, nullptr);
  EXPECT_FALSE(tcb_valid(second));
  EXPECT_TRUE(tcb_valid(first));
  EXPECT_EQ(first->state, tcps_listen) << "the older listener goes on listening";
  telnet_stop(1, one);  // not started: nothing
  tcp_close(first);
  EXPECT_FALSE(tcb_valid(first));
  char* bad[] = {word("telnet"), word("port")};
  EXPECT_EQ(printed([&] { r = telnet_start(2, bad); }), "Invalid port port\n");
  // A port that cannot be read returns 1 and leaves no listener behind.
  EXPECT_EQ(r, 1);
  EXPECT_EQ(telnet_layer.listener, nullptr);
}

TEST_F(TelnetServerTest, stopping_the_server_leaves_accepted_calls_working) {
  char* words[] = {word("telnet")};
  ASSERT_EQ(telnet_start(1, words), 0);
  tcb* listener = telnet_layer.listener;
  tcb* call = incoming(5004);
  printed([&] { tcp_set_state(call, tcps_established); });
  ASSERT_EQ(services_layer.sessions[0].type, sess_telnet);
  // Only the listener is closed. The accepted call has its own connection and session, so it must
  // still receive and send afterwards.
  telnet_stop(1, words);
  EXPECT_FALSE(tcb_valid(listener));
  EXPECT_EQ(telnet_layer.listener, nullptr);
  EXPECT_EQ(call->state, tcps_established);
  services_layer.current = &services_layer.sessions[0];
  arrive(call, "still talking");
  EXPECT_EQ(printed([] { go_to_session(); }), "still talking");
  char line[] = "yes\r\n";
  // Goes through the session's own parse pointer, as typed input would. The 5 counts y, e, s, CR
  // and LF without the terminating zero.
  services_layer.sessions[0].parse(line, 5);
  EXPECT_EQ(chain_text(call->snd_queue), "yes\r\n");
}

TEST_F(TelnetServerTest, a_call_that_fails_before_it_is_accepted_is_deleted) {
  tcb* t = incoming(5002);
  tcb_force_close(t, close_reset);
  EXPECT_FALSE(tcb_valid(t));
  // The first session is still free, so a call that was never established did not use one up.
  EXPECT_EQ(session_new(), &services_layer.sessions[0]);
}

}  // namespace
}  // namespace tessary
