// A fixture for the FTP server over TCBs built by hand, without a line:
// segments TCP would send are caught and dropped, so what the server
// replied is read from the control connection's send queue and what it
// sent on a data connection from that one's. The drive root is a fresh
// temporary directory for each test.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/pktbuf.h"
#include "ftp/ftp_record.h"
#include "ftp/ftpd.h"
#include "ip/ip.h"
#include "platform/droot.h"
#include "tcp/output.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"
#include "tests/harness/arena_check.h"
#include "tests/harness/stdout_capture.h"
#include "tests/harness/tcb_harness.h"

namespace tessary::test {

constexpr ipaddr server_addr = 0x0a000002;  // 10.0.0.2
constexpr ipaddr client_addr = 0x0a000001;  // 10.0.0.1

// A drive root of its own, removed with its contents afterwards.
class ScratchRoot {
 public:
  ScratchRoot() {
    char tmpl[] = "/tmp/tessary-ftpd-XXXXXX";
    if (char* d = mkdtemp(tmpl)) path_ = d;
    saved_ = droot_name();
    EXPECT_TRUE(droot_set(path_.c_str()));
  }
  ~ScratchRoot() {
    droot_set(saved_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string full(const std::string& rel) const { return path_ + "/" + rel; }
  void write(const std::string& rel, const std::string& content) const {
    std::ofstream out(full(rel), std::ios::binary);
    out << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(full(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void mkdir(const std::string& rel) const { ::mkdir(full(rel).c_str(), 0755); }
  bool exists(const std::string& rel) const { return std::filesystem::exists(full(rel)); }

 private:
  std::string path_, saved_;
};

class FtpdFixture : public ArenaTest {
 protected:
  void SetUp() override {
    ArenaTest::SetUp();
    tcp_output_hook = drop_segment;
    saved_addr_ = ip_local_address;
    ip_local_address = server_addr;
  }
  void TearDown() override {
    // Every FTP connection still open goes the way a reset takes it; each
    // deletes itself at CLOSED.
    EXPECT_TRUE(reset_connections(ftpd_on_state, ftpd_data_on_state));
    for (tcb* t : extra_)
      if (tcb_valid(t)) tcp_delete(t);
    ftp_listener = nullptr;
    std::fflush(stdout);
    tcp_output_hook = nullptr;
    ip_local_address = saved_addr_;
    ArenaTest::TearDown();
  }

  // A call from 10.0.0.1:remote_port to port 21, accepted: the record is
  // made and the greeting queued.
  tcb* call(uint16_t remote_port = 4000, ipaddr from = client_addr) {
    sockpair pair{{server_addr, 21}, {from, remote_port}};
    tcb* t = tcb_create(pair);
    EXPECT_NE(t, nullptr);
    t->state = tcps_syn_received;
    t->user_window = 2048;
    t->rcv_wnd = 2048;
    t->on_recv = ftpd_on_recv;
    t->on_state = ftpd_on_state;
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

  std::string log_;
  ScratchRoot root_;

 private:
  ipaddr saved_addr_ = 0;
  std::map<tcb*, std::size_t> seen_;
  std::vector<tcb*> extra_;
};

}  // namespace tessary::test
