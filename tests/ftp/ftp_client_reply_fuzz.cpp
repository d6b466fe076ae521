// Fuzzes the FTP client with what a server sends: the input is the bytes
// of the control connection, in pieces (passive answers, sizes and
// multi-line replies among them; the first 24 pieces are used); the first byte picks the client's state,
// passive or active mode, and whether the greeting is still owed. A 0xFF byte ends a piece; the byte
// after it picks a line the user types next (a transfer, abort, a type)
// and how a running transfer's data connection goes on (data, its end, a
// reset, a caller from elsewhere). Afterwards the session is reset, and
// the arena must hold exactly what it held before; the files the input
// got go, so that each input starts from the same drive root.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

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
#include "tests/harness/fuzz_root.h"
#include "tests/harness/fuzz_screen.h"
#include "tests/harness/tcb_harness.h"

using namespace tessary;

namespace {

ftp* shown_record() {
  const session* s = services_layer.current;
  return s && s->type == sess_ftp ? static_cast<ftp*>(s->cb) : nullptr;
}

void type_line(const char* text) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "%s\r\n", text);
  if (shown_record()) ftpc_input(line, n);
}

// The data connection one step on, as the server and the network take it.
void drive_data(uint8_t how) {
  ftp* f = shown_record();
  if (!f || !f->data) return;
  tcb* d = f->data;
  switch (how % 6) {
    case 0:  // a reset
      tcb_force_close(d, close_reset);
      return;
    case 1:  // a caller from elsewhere
    case 2:  // the server
      if (d->state == tcps_syn_sent) {
        // A passive call answered.
        d->irs = tcp_seq{5000};
        d->rcv_nxt = tcp_seq{5001};
        d->snd_una = d->iss + 1;
        tcp_set_state(d, tcps_established);
        return;
      }
      if (d->state != tcps_listen) break;
      tcb_unlink(d);
      d->conn.remote = {how % 6 == 1 ? 0x0a000009u : 0x0a000001u, 20};
      tcb_link(d);
      d->irs = tcp_seq{5000};
      d->rcv_nxt = tcp_seq{5001};
      tcp_set_state(d, tcps_syn_received);
      if (tcb_valid(d) && d->state == tcps_syn_received) tcp_set_state(d, tcps_established);
      return;
    default:
      break;
  }
  if (!tcb_valid(d) || f->data != d) return;
  if (d->state == tcps_established && f->state == receiving_state) {
    static const uint8_t bytes[] = "some\r\ndata\r\n";
    test::deliver_received(d, bytes, sizeof bytes - 1);
    d->rcv_nxt += sizeof bytes - 1;
    if (how & 8 && tcb_valid(d) && d->state == tcps_established) {
      d->rcv_nxt += 1;
      tcp_set_state(d, tcps_close_wait);
    }
  } else if (d->state == tcps_established && f->state == sending_state && d->on_sent) {
    d->on_sent(d, static_cast<int16_t>(1 + how * 7));
  } else if (d->state == tcps_fin_wait_1) {
    tcp_set_state(d, tcps_fin_wait_2);
  } else if (d->state == tcps_last_ack || d->state == tcps_time_wait) {
    tcb_force_close(d, close_normal);
  }
}

const char* const typed[] = {"get a.txt", "put up.txt", "dir",       "ls . names.txt", "abort",
                             "type i",    "type a",     "",          "quit",           "get a.txt b.txt",
                             "passive",   "mget *",     "mput *.txt", "hash",          "size a.txt",
                             "lcd sub",   "lcd ..",     "help",      "binary",         "get"};

constexpr unsigned typed_count = sizeof typed / sizeof typed[0];

// The pieces of one input that are used: every state the client has is
// reached in far fewer steps (a corpus grown with 48 pieces reaches the
// same code when it is cut to 32 or to 24; fifteen minutes from one
// corpus ran 9.4 million inputs at 32 and 9.9 million at 24, to the same
// coverage), and the long inputs a corpus gathers would cost time in steps
// past them.
constexpr unsigned max_pieces = 24;

// A run of 0xFF bytes is a run of empty pieces, each picking typed[255 %
// 20], "lcd sub": the first moves into sub, the second looks for sub/sub,
// and every one after it would scan the same directory for the same
// missing name again. The same lcd line is typed at most twice in a row.
bool worth_typing(unsigned pick, unsigned& last, unsigned& run) {
  run = pick == last ? run + 1 : 0;
  last = pick;
  return run < 2 || std::strncmp(typed[pick], "lcd", 3) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  heap_init();
  tcp_register();
  sessions_init();
  test::fuzz_screen_discard();  // the screen
  const std::string& root_dir = test::fuzz_root("tessary-ftpc-fuzz");
  std::error_code ec;
  std::filesystem::create_directory(root_dir + "/sub", ec);  // for lcd
  if (FILE* f = std::fopen((root_dir + "/up.txt").c_str(), "wb")) {
    std::fputs("one\ntwo\n\x1a rest", f);
    std::fclose(f);
  }
  tcp_layer.output_hook = test::drop_segment;
  ip_layer.local_address = 0x0a000002;
  test::fuzz_root_keep();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::size_t before = heap_free_total();
  char words[2][16] = {"ftp", "[10.0.0.1"};
  char* argv[] = {words[0], words[1], nullptr};
  if (cmd_ftp(2, argv) != 0) std::abort();
  ftp* f = shown_record();
  if (!f) std::abort();
  tcb* control = f->control;
  control->state = tcps_established;
  if (size > 0) {
    f->state = static_cast<uint8_t>(data[0] % 6);
    // Passive mode (the start) or active; a greeting taken as read or not.
    f->client->passive = data[0] & 0x40 ? 0 : 1;
    if (data[0] & 0x80) f->client->replies_due = 0;
  }
  std::size_t start = size > 0 ? 1 : 0;
  unsigned last = typed_count, run = 0;
  for (unsigned pieces = 0; start <= size && pieces < max_pieces && tcb_valid(control); ++pieces) {
    // A piece runs to the next 0xFF byte, found without a test a byte.
    const void* end = start < size ? std::memchr(data + start, 0xFF, size - start) : nullptr;
    std::size_t i = end ? static_cast<std::size_t>(static_cast<const uint8_t*>(end) - data) : size;
    test::deliver_received(control, data + start, i - start);
    uint8_t how = i + 1 < size ? data[i + 1] : 0;
    if (unsigned pick = how % typed_count; worth_typing(pick, last, run)) type_line(typed[pick]);
    drive_data(static_cast<uint8_t>(how >> 3));
    start = i + 1;
  }
  if (!test::reset_connections(ftpc_on_state, ftpc_data_on_state)) std::abort();
  shell_reset();
  services_layer.ui_mode = cmd_mode;
  std::fflush(stdout);
  if (heap_free_total() != before) {
    std::fprintf(stderr, "the arena lost %zu bytes\n", before - heap_free_total());
    std::abort();
  }
  test::fuzz_root_restore();  // what the input got or made goes
  return 0;
}
