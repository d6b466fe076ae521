// A fixture for the FTP client over TCBs without a line: segments TCP
// would send are caught and dropped, so what the client sent the server is
// read from the control connection's send queue (nothing is ever
// acknowledged), and the server's side of a data connection is played by
// setting the TCB's fields and states by hand. The drive root is a fresh
// temporary directory for each test.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/pktbuf.h"
#include "ftp/ftp.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_client_state.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "platform/droot.h"
#include "services/console.h"
#include "services/services_state.h"
#include "services/session.h"
#include "shell/editor.h"
#include "shell/main_loop.h"
#include "shell/shell_reset.h"
#include "tcp/output.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"
#include "tests/harness/arena_check.h"
#include "tests/harness/scratch_root.h"
#include "tests/harness/stdout_capture.h"
#include "tests/harness/tcb_harness.h"

namespace tessary::test {

constexpr ipaddr ftpc_local = 0x0a000002;   // 10.0.0.2, this host
constexpr ipaddr ftpc_server = 0x0a000001;  // 10.0.0.1

class FtpClientFixture : public ArenaTest {
 protected:
  void SetUp() override {
    sessions_init();  // the table lives for the whole program, as at start-up
    ArenaTest::SetUp();
    tcp_layer.output_hook = drop_segment;
    saved_addr_ = ip_layer.local_address;
    ip_layer.local_address = ftpc_local;
    shell_reset();
    services_layer.ui_mode = cmd_mode;
  }

  void TearDown() override {
    // Every client connection still open goes the way a reset takes it;
    // each deletes itself at CLOSED, the control connection's close
    // releasing its record and session.
    printed([] { EXPECT_TRUE(reset_connections(ftpc_on_state, ftpc_data_on_state)); });
    tcp_layer.output_hook = nullptr;
    ip_layer.local_address = saved_addr_;
    shell_reset();
    ArenaTest::TearDown();
  }

  // Runs f with standard output captured; returns what it printed.
  template <typename F>
  static std::string printed(F f) {
    return capture_stdout(f);
  }

  // The ftp command with the given words.
  int16_t ftp_command(std::initializer_list<const char*> words, std::string* out = nullptr) {
    int16_t r = 0;
    std::string text = run_command(cmd_ftp, {words.begin(), words.end()}, &r);
    if (out) *out = text;
    return r;
  }

  // An FTP session to 10.0.0.1 whose control connection is established,
  // current and shown, in the given client state; active mode (PORT)
  // unless passive is asked for.
  ftp* open_session(uint8_t state = command_state, bool passive = false) {
    EXPECT_EQ(ftp_command({"ftp", "[10.0.0.1"}), 0);
    ftp* f = services_layer.current ? static_cast<ftp*>(services_layer.current->cb) : nullptr;
    EXPECT_NE(f, nullptr);
    if (!f) return nullptr;
    f->control->state = tcps_established;
    f->state = state;
    f->client->passive = passive ? 1 : 0;
    f->client->replies_due = 0;  // the greeting is taken as read
    sent_ = 0;
    return f;
  }
  ftp* rec() const { return services_layer.current ? static_cast<ftp*>(services_layer.current->cb) : nullptr; }

  // A typed line as the line editor hands it on (ending in CR LF).
  std::string type(const std::string& line) {
    std::string bytes = line + "\r\n";
    std::vector<char> buf(bytes.begin(), bytes.end());
    return printed([&] { ftpc_input(buf.data(), static_cast<int>(buf.size())); });
  }

  // What the client queued for the server since the last call.
  std::string sent() {
    ftp* f = rec();
    std::string all = f && f->control ? chain_text(f->control->snd_queue) : "";
    std::string fresh = all.size() > sent_ ? all.substr(sent_) : "";
    sent_ = all.size();
    return fresh;
  }

  // Bytes arriving on a connection as TCP input queues them.
  static void arrive(tcb* t, const std::string& bytes) { ASSERT_TRUE(queue_received(t, bytes)); }

  // Reply lines from the server, taken as TCP's receive upcall does.
  std::string reply(const std::string& lines) {
    tcb* t = rec()->control;
    arrive(t, lines);
    return printed([&] { t->on_recv(t, t->rcv_count); });
  }

  // The server connects to the data listener from the given socket, as
  // TCP input binds a listener to its caller; its sequence numbers start
  // at 5000, ours at 100.
  static std::string connect_data(tcb* d, ipaddr from = ftpc_server, uint16_t port = 20) {
    return printed([&] {
      tcb_unlink(d);
      d->conn.remote = {from, port};
      tcb_link(d);
      d->irs = tcp_seq{5000};
      d->rcv_nxt = tcp_seq{5001};
      d->iss = tcp_seq{100};
      d->snd_una = d->snd_nxt = d->snd_pos = tcp_seq{101};
      tcp_set_state(d, tcps_syn_received);
      if (tcb_valid(d) && d->state == tcps_syn_received) tcp_set_state(d, tcps_established);
    });
  }

  // Data from the server on an established data connection, then its FIN.
  static std::string data_arrives(tcb* d, const std::string& bytes, bool fin) {
    return printed([&] {
      arrive(d, bytes);
      d->rcv_nxt += static_cast<uint32_t>(bytes.size());
      d->on_recv(d, d->rcv_count);
      if (fin) {
        d->rcv_nxt += 1;
        tcp_set_state(d, tcps_close_wait);
      }
    });
  }

  // The server answers what it owes before the transfer's command (PORT's
  // 200), then the command itself with final; returns what the client
  // printed after the echo of those lines.
  std::string transfer_answered(const std::string& final = "226 Transfer complete") {
    ftp* f = rec();
    std::string lines;
    for (uint16_t i = f && f->client ? f->client->command_ahead : 0; i > 0; --i) lines += "200 PORT command successful\r\n";
    lines += final + "\r\n";
    std::string echo;
    for (char ch : lines)
      if (ch != '\r') echo += ch;
    std::string shown = reply(lines);
    EXPECT_EQ(shown.substr(0, echo.size()), echo);
    return shown.size() > echo.size() ? shown.substr(echo.size()) : "";
  }

  // Types a line that must start nothing: it shows `shown`, and nothing
  // goes to the server, no data port is taken and no transfer begins.
  void expect_nothing_started(const std::string& line, const std::string& shown) {
    ftp* f = rec();
    ASSERT_NE(f, nullptr);
    uint16_t port = services_layer.next_local_port;
    EXPECT_EQ(type(line), shown) << line;
    EXPECT_EQ(sent(), "") << line;
    EXPECT_EQ(f->state, command_state) << line;
    EXPECT_EQ(f->data, nullptr) << line;
    EXPECT_EQ(services_layer.next_local_port, port) << line;
  }

  // The names in a directory of the drive root: no temporary file stays.
  std::set<std::string> entries(const std::string& dir = "") const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_.full(dir))) names.insert(e.path().filename());
    return names;
  }

  // Whether the line editor shows what is typed now.
  static bool echoing() {
    char* line = nullptr;
    std::string shown = printed([&] {
      line_edit('x', &line);
      line_edit(0x08, &line);
    });
    return shown.find('x') != std::string::npos;
  }

  ScratchRoot root_{"tessary-ftpc"};

 private:
  ipaddr saved_addr_ = 0;
  std::size_t sent_ = 0;
};

}  // namespace tessary::test
