// A fixture for Telnet sessions over TCBs built in a given state, without a
// line: segments TCP would send are caught and dropped, so what a session
// queued for the host is read from its TCB's send queue.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/pktbuf.h"
#include "services/console.h"
#include "services/session.h"
#include "services/services_state.h"
#include "shell/editor.h"
#include "shell/main_loop.h"
#include "shell/shell_reset.h"
#include "tcp/output.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"
#include "telnet/telnet.h"
#include "tests/harness/arena_check.h"
#include "tests/harness/stdout_capture.h"
#include "tests/harness/tcb_harness.h"

namespace tessary::test {

// Takes every block the arena can give for as long as it lives, so that the
// next allocation fails; gives them all back at the end.
class arena_exhausted {
 public:
  arena_exhausted() {
    for (std::size_t size = mem_max_request; size > 0; size /= 2)
      for (int i = 0; i < 1000; ++i) {
        void* p = malloc(size);
        if (!p) break;
        held_.push_back(p);
      }
  }
  ~arena_exhausted() {
    for (void* p : held_) free(p);
  }
  arena_exhausted(const arena_exhausted&) = delete;
  arena_exhausted& operator=(const arena_exhausted&) = delete;

 private:
  std::vector<void*> held_;
};

class TelnetFixture : public ArenaTest {
 protected:
  void SetUp() override {
    sessions_init();  // the table lives for the whole program, as at start-up
    // The arena joins the free list as it is needed; take it all in once, so
    // that a test that runs out of memory compares like with like.
    { arena_exhausted whole; }
    ArenaTest::SetUp();
    tcp_layer.output_hook = drop_segment;
    shell_reset();
    services_layer.ui_mode = cmd_mode;
  }
  void TearDown() override {
    // Every session still open goes the way a reset takes it.
    for (int i = 0; i < nsessions; ++i)
      if (const session& s = services_layer.sessions[i]; s.type == sess_telnet && s.cb)
        tcp_reset(static_cast<telnet*>(s.cb)->tcb);
    for (tcb* t : extra_) tcp_delete(t);
    std::fflush(stdout);
    tcp_layer.output_hook = nullptr;
    shell_reset();
    ArenaTest::TearDown();
  }

  // A TCB from 10.0.0.2:local_port to 10.0.0.1:remote_port in the given
  // state, with the Telnet upcalls and no user record yet.
  tcb* make_tcb(tcp_state state, uint16_t local_port = 1025, uint16_t remote_port = 23) {
    sockpair pair{{0x0a000002, local_port}, {0x0a000001, remote_port}};
    // tcb_create hands back a TCB that already has this pair; two sessions
    // sharing one would leave the first record without a connection.
    EXPECT_EQ(tcb_find(pair), nullptr) << "local port " << local_port << " is taken";
    tcb* t = tcb_in_state(pair, state, 2048, telnet_on_recv, telnet_on_sent, telnet_on_state);
    EXPECT_NE(t, nullptr);
    return t;
  }

  // A Telnet session over an established connection, as telnet_command
  // leaves it (not yet current). Unless given, the local port is 1025 plus
  // the row, so every session has a connection of its own.
  session* make_session(const char* name = "peer", uint16_t local_port = 0) {
    session* s = session_new();
    EXPECT_NE(s, nullptr);
    if (local_port == 0) local_port = static_cast<uint16_t>(1025 + (s - services_layer.sessions));
    auto* rec = static_cast<telnet*>(calloc(1, sizeof(telnet)));
    s->type = sess_telnet;
    s->name = str_dup(name);
    s->parse = telnet_send;
    s->ops = &telnet_session_ops;
    s->cb = rec;
    rec->session = s;
    rec->tcb = make_tcb(tcps_established, local_port);
    rec->tcb->user_data = rec;
    return s;
  }

  static telnet* rec_of(session* s) { return static_cast<telnet*>(s->cb); }

  // Queues received bytes on the session's TCB as TCP input would.
  static void arrive(tcb* t, const std::string& bytes) { ASSERT_TRUE(queue_received(t, bytes)); }

  // Runs f with standard output captured; returns what it printed.
  template <typename F>
  static std::string printed(F f) {
    return capture_stdout(f);
  }

  void keep_tcb(tcb* t) { extra_.push_back(t); }

 private:
  std::vector<tcb*> extra_;
};

}  // namespace tessary::test
