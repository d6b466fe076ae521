// Fuzzes the server's command interpreter: the input is what a caller
// sends on the control connection, in pieces. Any transfer it starts is
// carried to its end or reset, a passive listener it opens is called (from
// the caller or from another address) or left to time out; afterwards the
// call is reset, and the arena must hold exactly what it held before.
//
// Each input starts from the same drive root: what it stored, made or
// removed is put back after it.
//
// The first byte chooses: bit 0 logs in first; bit 1 makes every piece
// begin with a byte that names one of the server's command words (the
// rest of the piece is its argument), so that every command is reached.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/pktbuf.h"
#include "core/timer.h"
#include "ftp/ftp.h"
#include "ftp/ftpd.h"
#include "ftp/ftpd_commands.h"
#include "ftp/ftpd_guess.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "platform/droot.h"
#include "tcp/output.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"
#include "tests/harness/fuzz_root.h"
#include "tests/harness/fuzz_screen.h"
#include "tests/harness/tcb_harness.h"

using namespace tessary;

namespace {

std::string root_dir;

// Lines with the arguments that reach further, and a few words the server
// does not take.
const char* const lines[] = {
    "USER all", "PASS x", "EPSV ALL", "PORT 10,0,0,1,4,1", "EPRT |1|10.0.0.1|1025|", "REST 2", "\377\364\377\362ABOR",
    "SIZEX", "",
};

// The word of every command row (a new command is reached with no edit
// here), then the lines above; made before the first input.
std::vector<std::string> words;

// The pieces of one input that are used: every state the server has is
// reached in far fewer steps, and a longer input would only cost time.
// Fifteen minutes from one corpus made 4.6 million runs at 24 pieces and
// 5.3 million at 16, reaching a little more code at 16; two minutes from
// another ran 4,300 inputs a second at 48 pieces and 5,900 at 24.
constexpr unsigned max_pieces = 16;

// A call arriving at the passive listener, as TCP makes it: a copy of the
// listener bound to the caller (or to another address), taking the SYN.
void call_passive(tcb* listener, bool intruder, uint16_t from_port) {
  ipaddr from = intruder ? 0x0a000009 : 0x0a000001;
  tcb* t = test::tcb_in_state({listener->conn.local, {from, from_port}}, tcps_listen, 2048, listener->on_recv,
                              listener->on_sent, listener->on_state);
  if (!t) return;
  t->user_data = listener->user_data;
  t->flags |= clone_on_syn;
  tcp_set_state(t, tcps_syn_received);
  if (tcb_valid(t) && t->state == tcps_syn_received) tcp_set_state(t, tcps_established);
}

void put_file(const std::string& rel, const std::string& content) {
  FILE* f = std::fopen((root_dir + "/" + rel).c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// Carries a started transfer one step: open, then data or room, then the end.
void drive_data(tcb* control, uint8_t how) {
  if (!tcb_valid(control)) return;
  auto* f = static_cast<ftp*>(control->user_data);
  if (!f) return;
  if (f->pasv && !f->data) {
    if (how % 3 == 0) {
      // Time passes: the listener's wait runs out (its timer is brought to
      // its last tick rather than ticked a minute's worth).
      if (f->pasv_timer.state == timer_running) f->pasv_timer.count = 1;
      for (uint32_t i = 0; i < 1200 && f->pasv; ++i) timer_tick();
      return;
    }
    call_passive(f->pasv, how & 16, static_cast<uint16_t>(5000 + how));
    if (!tcb_valid(control) || control->user_data != f) return;
  }
  if (!f->data) return;
  tcb* d = f->data;
  if (how % 5 == 0) {
    tcb_force_close(d, how & 8 ? close_reset : close_icmp);
    return;
  }
  if (d->state == tcps_syn_sent) tcp_set_state(d, tcps_established);
  for (int i = 0; i < 200 && tcb_valid(d) && d->state == tcps_established && f->data == d; ++i) {
    if (f->state == sending_state && d->on_sent) {
      d->on_sent(d, static_cast<int16_t>(1 + how * 7));
    } else if (f->state == receiving_state) {
      static const uint8_t bytes[] = "some\r\ndata\r\n";
      test::deliver_received(d, bytes, sizeof bytes - 1);
      if (tcb_valid(d) && d->state == tcps_established) tcp_set_state(d, tcps_close_wait);
    } else {
      break;
    }
  }
  if (tcb_valid(d) && d->state == tcps_fin_wait_1) tcp_set_state(d, tcps_fin_wait_2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  heap_init();
  tcp_register();
  test::fuzz_screen_discard();  // the log lines
  root_dir = test::fuzz_root("tessary-ftpd-fuzz");
  std::filesystem::create_directories(root_dir + "/pub/sub");
  std::filesystem::create_directories(root_dir + "/incoming");
  put_file("ftpusers", "all x \\incoming 7 \\pub 3 \\ 1\nanon * \\pub 1 \\incoming 2\n");
  put_file("pub/a.txt", "text\nlines\n\x1a tail");
  put_file("pub/b.bin", std::string(3000, '\x55'));
  // A second name of the users file where a caller may write, and links.
  if (link((root_dir + "/ftpusers").c_str(), (root_dir + "/incoming/hard").c_str()) != 0 ||
      symlink("../ftpusers", (root_dir + "/incoming/users").c_str()) != 0 ||
      symlink("..", (root_dir + "/pub/up").c_str()) != 0)
    std::abort();
  tcp_layer.output_hook = test::drop_segment;
  ip_layer.local_address = 0x0a000002;
  test::fuzz_root_keep();
  for (const auto& r : ftpd_command_rows()) {
    std::string w;
    for (const char* p = r.name; *p && *p != ' '; ++p) w += static_cast<char>(*p - 'a' + 'A');
    words.push_back(w);
  }
  words.insert(words.end(), std::begin(lines), std::end(lines));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::size_t before = heap_free_total();
  ftpd_guess_forget_all();  // each input starts with no failed log-ins counted
  tcb* t = test::tcb_in_state({{0x0a000002, 21}, {0x0a000001, 4000}}, tcps_syn_received, 2048, ftpd_on_recv, nullptr,
                              ftpd_on_state);
  if (!t) return 0;
  tcp_set_state(t, tcps_established);
  if (size > 0 && (data[0] & 1)) {
    static const uint8_t login[] = "USER all\r\nPASS x\r\n";
    test::deliver_received(t, login, sizeof login - 1);
  }
  // The rest arrives in pieces (the first max_pieces of them); a 0xFF byte
  // ends a piece and drives any transfer one step.
  const bool worded = size > 0 && (data[0] & 2);
  std::size_t start = size > 0 ? 1 : 0;
  for (unsigned pieces = 0; start <= size && pieces < max_pieces; ++pieces) {
    // A piece runs to the next 0xFF byte, found without a test a byte.
    const void* end = start < size ? std::memchr(data + start, 0xFF, size - start) : nullptr;
    std::size_t i = end ? static_cast<std::size_t>(static_cast<const uint8_t*>(end) - data) : size;
    if (worded && i > start) {
      // The piece's first byte names the word; the rest is its argument.
      std::string line = words[data[start] % words.size()];
      std::string arg(reinterpret_cast<const char*>(data + start + 1), i - start - 1);
      if (!arg.empty()) line += " " + arg;
      line += "\r\n";
      test::deliver_received(t, line.data(), line.size());
    } else {
      test::deliver_received(t, data + start, i - start);
    }
    drive_data(t, i + 1 < size ? data[i + 1] : 1);
    start = i + 1;
  }
  drive_data(t, 1);
  if (!test::reset_connections(ftpd_on_state, ftpd_data_on_state)) std::abort();  // connections that do not go away
  std::fflush(stdout);
  if (heap_free_total() != before) std::abort();  // something was left behind
  test::fuzz_root_restore();  // the next input meets the same files
  return 0;
}
