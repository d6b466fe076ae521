// A fixture for the FTP server over TCBs built by hand, without a line:
// segments TCP would send are caught and dropped, so what the server
// replied is read from the control connection's send queue and what it
// sent on a data connection from that one's. The drive root is a fresh
// temporary directory for each test.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/pktbuf.h"
#include "core/timer.h"
#include "ftp/ftp.h"
#include "ftp/ftp_state.h"
#include "ftp/ftpd.h"
#include "ftp/ftpd_guess.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "platform/clock.h"
#include "platform/droot.h"
#include "tcp/output.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"
#include "tests/harness/arena_check.h"
#include "tests/harness/scratch_root.h"
#include "tests/harness/stdout_capture.h"
#include "tests/harness/tcb_harness.h"

namespace tessary::test {

constexpr ipaddr server_addr = 0x0a000002;  // 10.0.0.2
constexpr ipaddr client_addr = 0x0a000001;  // 10.0.0.1

class FtpdFixture : public ArenaTest {
 protected:
  void SetUp() override {
    ArenaTest::SetUp();
    tcp_layer.output_hook = drop_segment;
    saved_addr_ = ip_layer.local_address;
    ip_layer.local_address = server_addr;
    // The guessing hold's clock is the fixture's: it moves with pass_ticks.
    ftpd_guess_forget_all();
    fake_ms = 1000000;
    clock_set_ms_source(read_fake_ms);
  }
  void TearDown() override {
    // Every FTP connection still open goes the way a reset takes it; each
    // deletes itself at CLOSED.
    EXPECT_TRUE(reset_connections(ftpd_on_state, ftpd_data_on_state));
    for (tcb* t : extra_)
      if (tcb_valid(t)) tcp_delete(t);
    ftp_layer.listener = nullptr;
    std::fflush(stdout);
    tcp_layer.output_hook = nullptr;
    ip_layer.local_address = saved_addr_;
    clock_set_ms_source(nullptr);
    ftpd_guess_forget_all();
    ArenaTest::TearDown();
  }

  // Time passes: n clock ticks, each as clock_pass gives it, the
  // millisecond clock moving with them.
  void pass_ticks(uint32_t n) {
    logged([&] {
      for (uint32_t i = 0; i < n; ++i) {
        fake_ms += ms_per_tick;
        timer_tick();
      }
    });
  }
  // Time enough for the longest wait after a refused PASS.
  void wait_out_refusal() { pass_ticks(ftpd_guess_cap_ms / ms_per_tick + 2); }

  // A call from 10.0.0.1:remote_port to port 21, accepted: the record is
  // made and the greeting queued.
  tcb* call(uint16_t remote_port = 4000, ipaddr from = client_addr) {
    tcb* t = tcb_in_state({{server_addr, 21}, {from, remote_port}}, tcps_syn_received, 2048, ftpd_on_recv, nullptr,
                          ftpd_on_state);
    EXPECT_NE(t, nullptr);
    log_ += capture_stdout([&] { tcp_set_state(t, tcps_established); });
    seen_[t] = 0;
    return t;
  }
  static ftp* rec(tcb* t) { return static_cast<ftp*>(t->user_data); }

  // Everything replied on the call since the last look.
  std::string replies(tcb* t) {
    std::string all = chain_text(t->snd_queue);
    std::size_t& seen = seen_[t];
    std::string fresh = all.substr(seen);
    seen = all.size();
    return fresh;
  }

  // Bytes arriving on a connection, handed on as TCP input would; what
  // was printed (log lines) is kept in log_.
  template <typename F>
  void logged(F f) {
    log_ += capture_stdout(f);
  }
  static void queue_input(tcb* t, const std::string& bytes) { ASSERT_TRUE(queue_received(t, bytes)); }
  void arrive(tcb* t, const std::string& bytes) {
    queue_input(t, bytes);
    logged([&] {
      if (t->on_recv) t->on_recv(t, t->rcv_count);
    });
  }
  // Sends command lines and returns the replies they got.
  std::string say(tcb* t, const std::string& lines) {
    replies(t);
    arrive(t, lines);
    return replies(t);
  }
  void login(tcb* t, const std::string& user, const std::string& pass) {
    say(t, "USER " + user + "\r\n");
    ASSERT_EQ(say(t, "PASS " + pass + "\r\n"), "230 Logged in\r\n");
  }

  // The data connection of the transfer the call has started.
  static tcb* data_of(tcb* t) { return rec(t) ? rec(t)->data : nullptr; }

  // Drives a sending data connection to its end: it becomes ESTABLISHED,
  // the file is fed with the given room until the FIN is queued, and the
  // FIN is acknowledged. Returns the bytes sent.
  std::string run_send(tcb* d, int16_t room = 1024) {
    std::string sent;
    if (!d) return sent;
    logged([&] { tcp_set_state(d, tcps_established); });
    for (int i = 0; i < 10000 && d->state == tcps_established; ++i) logged([&] { d->on_sent(d, room); });
    sent = chain_text(d->snd_queue);
    EXPECT_EQ(d->state, tcps_fin_wait_1);
    logged([&] { tcp_set_state(d, tcps_fin_wait_2); });
    return sent;
  }
  // Drives a receiving data connection: ESTABLISHED, the bytes arrive in
  // pieces of the given size, then the client's FIN.
  void run_receive(tcb* d, const std::string& bytes, std::size_t piece = 500) {
    ASSERT_NE(d, nullptr);
    logged([&] { tcp_set_state(d, tcps_established); });
    for (std::size_t at = 0; at < bytes.size() && tcb_valid(d) && d->state == tcps_established; at += piece)
      arrive(d, bytes.substr(at, piece));
    if (tcb_valid(d) && d->state == tcps_established) logged([&] { tcp_set_state(d, tcps_close_wait); });
  }

  void keep_tcb(tcb* t) { extra_.push_back(t); }

  // A data port of its own for the next transfer, as clients give: the
  // last one's connection may still be finishing.
  void next_data_port(tcb* t) {
    ++data_port_;
    std::string arg = "10,0,0,1," + std::to_string(data_port_ >> 8) + "," + std::to_string(data_port_ & 0xff);
    ASSERT_EQ(say(t, "PORT " + arg + "\r\n"), "200 Port command okay\r\n");
  }

  std::string log_;
  ScratchRoot root_;
  static inline uint32_t fake_ms = 0;
  static uint32_t read_fake_ms() { return fake_ms; }

 private:
  ipaddr saved_addr_ = 0;
  std::map<tcb*, std::size_t> seen_;
  int data_port_ = 3000;
  std::vector<tcb*> extra_;
};

}  // namespace tessary::test
