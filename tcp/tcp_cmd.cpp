// The tcp command: counters and connections, one TCB in detail, the layer
// settings, and kick, reset and rtt on one TCB.
#include "tcp/tcp_cmd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <limits>

#include "core/addr.h"
#include "core/alloc.h"
#include "core/cmd_table.h"
#include "core/core_state.h"
#include "platform/arena.h"
#include "platform/clock.h"
#include "tcp/guard.h"
#include "tcp/output.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"

namespace tessary {

namespace {

// A decimal value within [low, high]; false (with a message) otherwise.
bool parse_value(const char* text, unsigned long low, unsigned long high, unsigned long& value) {
  // strtoul sets errno on overflow but never clears it, so an old error would make a good number
  // fail.
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  // end == text means no digits at all, and a character left at end means trailing text, as in
  // "12x". The sign needs its own test because strtoul accepts "-1" and turns it into a huge
  // unsigned value.
  if (end == text || *end != '\0' || errno != 0 || *text == '-' || v < low || v > high) {
    std::printf("Bad value: %s (%lu to %lu)\n", text, low, high);
    return false;
  }
  // Written on success only; after a false return the caller's variable may still be unset.
  value = v;
  return true;
}

// Turns the identifier typed by the user into a TCB. On null the message is already printed, so
// callers just return.
tcb* named_tcb(const char* text) {
  // One to eight hex digits: a longer name is no TCB, not one whose top
  // digits were lost.
  std::size_t digits = std::strspn(text, "0123456789abcdefABCDEF");
  // The zero after the counted digits proves that the whole word is hexadecimal. An empty word and
  // one of nine digits both give null without a lookup.
  tcb* t = digits >= 1 && digits <= 8 && text[digits] == '\0' ? tcb_from_ident(hex_parse32(text)) : nullptr;
  if (!t) std::printf("Not a valid control block\n");
  return t;
}

// A layer setting: shown with no word, else set to a value within
// [low, high], high being at most the largest the setting holds.
template <typename T>
int16_t setting_cmd(int argc, char** argv, T& setting, unsigned long low,
                    unsigned long high = std::numeric_limits<T>::max()) {
  // argv[0] is the subcommand's own word, so a value is present from argc 2 on.
  if (argc < 2) {
    std::printf("%lu\n", static_cast<unsigned long>(setting));
    return 0;
  }
  unsigned long v;
  // A refused value leaves the setting as it was.
  if (!parse_value(argv[1], low, high, v)) return 1;
  // The cast loses nothing as long as high fits T: for a 16-bit setting the default high is 65535,
  // and 65536 has been refused above.
  setting = static_cast<T>(v);
  return 0;
}

int16_t tcp_irtt(int argc, char** argv) { return setting_cmd(argc, argv, tcp_layer.defaults.irtt, 0); }
int16_t tcp_mss_cmd(int argc, char** argv) { return setting_cmd(argc, argv, tcp_layer.defaults.mss, 1); }
// Zero is refused because tcp_open reads a window of 0 as a request for this default, which must
// therefore be a usable size itself.
int16_t tcp_window_cmd(int argc, char** argv) { return setting_cmd(argc, argv, tcp_layer.defaults.window, 1); }

// The guards against hostile and vanished peers.
int16_t tcp_keepidle_cmd(int argc, char** argv) { return setting_cmd(argc, argv, tcp_layer.guard.keep_idle, 1); }
int16_t tcp_keepintvl_cmd(int argc, char** argv) { return setting_cmd(argc, argv, tcp_layer.guard.keep_interval, 1); }
int16_t tcp_keepcnt_cmd(int argc, char** argv) { return setting_cmd(argc, argv, tcp_layer.guard.keep_count, 1); }
int16_t tcp_sndcap_cmd(int argc, char** argv) { return setting_cmd(argc, argv, tcp_layer.guard.send_cap, 1); }
int16_t tcp_stuck_cmd(int argc, char** argv) { return setting_cmd(argc, argv, tcp_layer.guard.stuck_time, 1); }
int16_t tcp_synmax_cmd(int argc, char** argv) { return setting_cmd(argc, argv, tcp_layer.guard.syn_max, 1); }
int16_t tcp_challenge_cmd(int argc, char** argv) { return setting_cmd(argc, argv, tcp_layer.guard.challenge_max, 1); }
int16_t tcp_reserve_cmd(int argc, char** argv) {
  // The upper bound is the size of the arena rather than the largest value of the type, and 0 is
  // allowed.
  return setting_cmd(argc, argv, core_layer.heap.reserve, 0, static_cast<unsigned long>(arena_size()));
}

// argv[1] is read without looking at argc; this rests on the 2 in the command's tcp_cmds entry.
// The same holds for reset, and for rtt with its 3.
int16_t tcp_kick_cmd(int, char** argv) {
  tcb* t = named_tcb(argv[1]);
  if (!t) return 1;
  // The result can be dropped: tcp_kick returns -1 only for a TCB outside the table, and named_tcb
  // has just found this one there.
  tcp_kick(t);
  return 0;
}

int16_t tcp_reset_cmd(int, char** argv) {
  tcb* t = named_tcb(argv[1]);
  if (!t) return 1;
  tcp_reset(t);
  return 0;
}

int16_t tcp_rtt_cmd(int, char** argv) {
  tcb* t = named_tcb(argv[1]);
  if (!t) return 1;
  unsigned long v;
  if (!parse_value(argv[2], 0, 0xFFFFFFFFul, v)) return 1;
  // Only the smoothed time is replaced, in milliseconds as show_detail prints it. The mean
  // deviation and a deadline already running stay as they are.
  t->srtt = static_cast<uint32_t>(v);
  return 0;
}

// Sequence numbers taken by SYN and FIN, by state: sent, then received;
// -1 shows the Total as 0.
struct total_less {
  int sent, received;
};
// Indexed by tcp_state_index, so the rows must keep that order. The sent side counts only what is
// acknowledged: FIN_WAIT_1 has 1 for the SYN, and FIN_WAIT_2 has 2 because the FIN is acknowledged
// as well. The received side becomes 2 once the peer's FIN has been taken, as in CLOSE_WAIT.
constexpr total_less totals_less[tcp_state_count] = {
    {0, 0},    // CLOSED
    {-1, -1},  // LISTEN
    {-1, -1},  // SYN_SENT
    {-1, 1},   // SYN_RECEIVED
    {1, 1},    // ESTABLISHED
    {1, 1},    // FIN_WAIT_1
    {2, 1},    // FIN_WAIT_2
    {1, 2},    // CLOSE_WAIT
    {1, 2},    // CLOSING
    {1, 2},    // LAST_ACK
    {2, 2},    // TIME_WAIT
};

// Turns a span of sequence numbers into data bytes. With iss 1000 and snd_una 1501 in ESTABLISHED
// the span is 501, less 1 for the SYN, so 500 is shown.
unsigned long total(uint32_t span, int less) {
  if (less < 0) return 0;
  return static_cast<unsigned long>(static_cast<uint32_t>(span - static_cast<uint32_t>(less)));
}

void show_list() {
  const tcp_counter_set& c = tcp_layer.counters;
  std::printf("conout %u conin %u reset out %u runt %u chksum err %u bdcsts %u\n", c.conout, c.conin,
              c.reset_out, c.runt, c.chksum_err, c.bdcsts);
  std::printf("timeouts %u\n", c.timeouts);
  std::printf("&TCB Rcv-Q Snd-Q  Local socket           Remote socket          State\n");
  for (tcb* head : tcp_layer.tcb_table) {
    for (const tcb* t = head; t; t = t->next) {
      // The first column is the identifier in hexadecimal, the form that named_tcb reads back for
      // kick, reset, rtt and status.
      std::printf("%4lx%6u%6u  ", static_cast<unsigned long>(tcb_ident(t)), t->rcv_count, t->snd_count);
      std::printf("%-23s", socket_format(t->conn.local));
      std::printf("%-23s", socket_format(t->conn.remote));
      std::printf("%-s", tcp_state_name(t->state));
      // The state is tested too because calls cloned from a listener carry the same flag, and only
      // the listener itself gets the mark.
      if (t->state == tcps_listen && (t->flags & clone_on_syn)) std::printf(" (S)");
      std::printf("\n");
    }
  }
}

void show_detail(const tcb* t) {
  std::printf("Local: %s", socket_format(t->conn.local));
  std::printf(" Remote: %s", socket_format(t->conn.remote));
  std::printf(" State: %s\n", tcp_state_name(t->state));
  const uint8_t at = tcp_state_index(t->state);
  // The index is checked before the table is read; an unknown state takes nothing off the totals.
  const total_less less = at < tcp_state_count ? totals_less[at] : total_less{0, 0};
  std::printf("      Init seq    Unack     Next Resent CWind Thrsh  Wind  MSS Queue      Total\n");
  std::printf("Send:");
  std::printf("%9lx", static_cast<unsigned long>(t->iss.raw));
  std::printf("%9lx", static_cast<unsigned long>(t->snd_una.raw));
  std::printf("%9lx", static_cast<unsigned long>(t->snd_nxt.raw));
  std::printf("%7lu", static_cast<unsigned long>(t->resent));
  std::printf("%6u", t->cwind);
  std::printf("%6u", t->ssthresh);
  std::printf("%6u", t->snd_wnd);
  std::printf("%5u", t->mss);
  std::printf("%6u", t->snd_count);
  std::printf("%11lu\n", total(t->snd_una - t->iss, less.sent));
  std::printf("Recv:");
  std::printf("%9lx", static_cast<unsigned long>(t->irs.raw));
  // Blanks as wide as the Unack column, which has no value on the receiving side; the blanks
  // further on stand for CWind, Thrsh and MSS in the same way. A changed width in the Send row
  // must be changed here too.
  std::printf("         ");
  std::printf("%9lx", static_cast<unsigned long>(t->rcv_nxt.raw));
  std::printf("%7lu", static_cast<unsigned long>(t->dup_rcvd));
  std::printf("      ");
  std::printf("      ");
  std::printf("%6u", t->rcv_wnd);
  std::printf("     ");
  std::printf("%6u", t->rcv_count);
  std::printf("%11lu\n", total(t->rcv_nxt - t->irs, less.received));
  if (t->held_segments) {
    std::printf("Reassembly queue:\n");
    for (const held_segment* h = t->held_segments; h; h = h->next)
      std::printf("  seq x%lx %u bytes\n", static_cast<unsigned long>(h->header.seq.raw), h->length);
  }
  if (t->backoff != 0) std::printf("Backoff %u ", t->backoff);
  if (t->flags & retrying) std::printf("Retrying ");
  // The retransmission deadline, or in TIME_WAIT the 2MSL wait.
  if (t->rto.running) {
    // Subtracting first and then reading the result as signed keeps this right when the
    // millisecond clock wraps; a deadline already past comes out negative.
    const int32_t left = static_cast<int32_t>(t->rto.due_ms - ms_count());
    // Shows time elapsed, not time left: with a length of 1000 and 300 left it is 700. An overdue
    // deadline is held at the full length, so the display never passes 1000/1000.
    const uint32_t gone = left <= 0 ? t->rto.length_ms : t->rto.length_ms - static_cast<uint32_t>(left);
    std::printf("Timer running (%lu/%lu ms) ", static_cast<unsigned long>(gone),
                static_cast<unsigned long>(t->rto.length_ms));
  } else {
    switch (t->retry_timer.state) {
      case timer_stopped:
        std::printf("Timer stopped ");
        break;
      case timer_running:
        // This timer counts down in ticks, so start less count is what has elapsed: start 10 and
        // count 4 give 6 ticks, shown in milliseconds.
        std::printf("Timer running (%ld/%ld ms) ",
                    static_cast<long>((t->retry_timer.start - t->retry_timer.count) * ms_per_tick),
                    static_cast<long>(t->retry_timer.start * ms_per_tick));
        break;
      case timer_expired:
        std::printf("Timer expired ");
        break;
      default:
        break;
    }
  }
  std::printf("SRTT %ld ms Mean dev %ld ms\n", static_cast<long>(t->srtt), static_cast<long>(t->mean_dev));
}

// Without a word it lists all connections, with one it shows that TCB. An unknown identifier gets
// named_tcb's message, but the result is still 0, where kick, reset and rtt return 1.
int16_t tcp_status(int argc, char** argv) {
  if (argc < 2) {
    show_list();
  } else if (const tcb* t = named_tcb(argv[1])) {
    show_detail(t);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

// The number in each row is the least argc, counting the subcommand's own word: 3 for rtt with its
// TCB and value, 0 for settings that may be shown without one. The row with the null name ends the
// table, and its help text repeats the names by hand, so a new subcommand must be added in both
// places.
const cmd_entry tcp_cmds[] = {
    {"irtt", tcp_irtt, 0, nullptr, nullptr},
    {"kick", tcp_kick_cmd, 2, "tcp kick <tcb>", nullptr},
    {"mss", tcp_mss_cmd, 0, nullptr, nullptr},
    {"reset", tcp_reset_cmd, 2, "tcp reset <tcb>", nullptr},
    {"rtt", tcp_rtt_cmd, 3, "tcp rtt <tcb> <val>", nullptr},
    {"status", tcp_status, 0, nullptr, nullptr},
    {"window", tcp_window_cmd, 0, nullptr, nullptr},
    // Later words come after the first ones, so that every prefix that
    // reached a subcommand before still reaches it ("r" is reset, "st" status).
    {"keepidle", tcp_keepidle_cmd, 0, nullptr, nullptr},
    {"keepintvl", tcp_keepintvl_cmd, 0, nullptr, nullptr},
    {"keepcnt", tcp_keepcnt_cmd, 0, nullptr, nullptr},
    {"sndcap", tcp_sndcap_cmd, 0, nullptr, nullptr},
    {"stuck", tcp_stuck_cmd, 0, nullptr, nullptr},
    {"synmax", tcp_synmax_cmd, 0, nullptr, nullptr},
    {"challenge", tcp_challenge_cmd, 0, nullptr, nullptr},
    {"reserve", tcp_reserve_cmd, 0, nullptr, nullptr},
    {nullptr, nullptr, 0,
     "tcp subcommands: irtt kick mss reset rtt status window keepidle keepintvl keepcnt sndcap stuck synmax "
     "challenge reserve",
     nullptr},
};

int16_t cmd_tcp(int argc, char** argv) { return subcmd(tcp_cmds, argc, argv); }

}  // namespace tessary
