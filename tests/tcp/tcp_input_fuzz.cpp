// Random segments, clock ticks, user calls and ICMP errors against TCBs in
// every state, with the TCBs' own checks (tcb_table_check) after every
// step and the arena checked after every input.
//
// The input: one byte that picks the starting state (by real segments, as
// a peer would drive it), whether the peer's SYN offers SACK and
// timestamps (bit 0x40), whether the user deletes a TCB as soon as it
// closes (bit 0x80), and whether the guards against hostile peers run at
// their most eager (bit 0x20: keep-alive, stuck output, half-open calls,
// challenge ACKs all within a few ticks or calls); then records of one
// operation byte and its operands:
//   0 a segment near the windows: flags, seq and ack offsets, window, data
//     length, MSS option, source port; with the flags byte's bit 0x40 an
//     options byte follows (timestamps, SACK permitted, up to four SACK
//     blocks near our send window, their edges and the stamps from the
//     input);
//   1 raw segment bytes (header and data), the checksum made right;
//   2 clock ticks;  3 send;  4 receive;  5 close;  6 kick, reset or rtt;
//   7 an ICMP error quoting one of our segments.
// Operations act on the TCB an operand byte picks from the table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/core_state.h"
#include "core/pktbuf.h"
#include "core/timer.h"
#include "ip/ip.h"
#include "platform/clock.h"
#include "tcp/guard.h"
#include "tcp/held.h"
#include "tcp/input.h"
#include "tcp/iss.h"
#include "tcp/output.h"
#include "tcp/rack.h"
#include "tcp/rto.h"
#include "tcp/tcb.h"
#include "tcp/tcb_check.h"
#include "tcp/tcp.h"
#include "tcp/tcp_layer_state.h"
#include "tcp/tcp_reset_layer.h"
#include "wire/seq.h"
#include "wire/tcp_options.h"

namespace {

using namespace tessary;

constexpr ipaddr our_addr = 0x0a000002;
constexpr ipaddr peer_addr = 0x0a000001;
constexpr uint16_t our_port = 1025;
constexpr uint16_t server_port = 23;
constexpr uint16_t peer_port = 4000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tcp fuzz: %s\n", what);
  std::abort();
}

// What TCP hands to IP must be as long as it says and carry a good checksum.
int sink(ipaddr source, ipaddr dest, uint8_t, pktbuf* segment, uint16_t length) {
  if (pktbuf_len(segment) != length) fail("segment length differs from what IP is told");
  pseudo_header ph{source, dest, ip_proto_tcp, length};
  if (ip_checksum(&ph, segment, length) != 0) fail("bad checksum on a sent segment");
  pktbuf_free_chain(segment);
  return 0;
}

bool delete_on_close = false;
void on_state(tcb* t, tcp_state, tcp_state n) {
  if (n == tcps_closed && delete_on_close) tcp_delete(t);
}
void on_recv(tcb* t, uint16_t count) {
  // A reader that takes half of what there is now and then.
  if (count > 1 && (count & 1)) {
    pktbuf* bp = nullptr;
    // Whatever it gets (perhaps nothing, for want of memory) is dropped.
    static_cast<void>(tcp_recv(t, &bp, count / 2));
    pktbuf_free_chain(bp);
  }
}

struct reader {
  const uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
};

// The millisecond clock moves with the ticks, so that runs repeat.
uint32_t fuzz_ms = 0;
uint32_t read_fuzz_ms() { return fuzz_ms; }
void tick() {
  timer_tick();
  fuzz_ms += ms_per_tick;
  rack_poll();
  rto_poll();
}

void deliver(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd,
             uint16_t mss, const uint8_t* data, uint16_t dlen, uint8_t tos, const tcp_header* opts = nullptr) {
  tcp_header h{};
  h.source_port = sport;
  h.dest_port = dport;
  h.seq = tcp_seq{seq};
  h.ack = tcp_seq{ack};
  h.flags = flags;
  h.wnd = wnd;
  h.mss = mss;
  if (opts) {
    h.options = opts->options;
    h.ts_val = opts->ts_val;
    h.ts_ecr = opts->ts_ecr;
    h.sack_count = opts->sack_count;
    for (int i = 0; i < opts->sack_count; i++) h.sacks[i] = opts->sacks[i];
  }
  pktbuf* d = nullptr;
  if (dlen) {
    d = pktbuf_alloc(dlen);
    if (!d) return;
    if (data)
      std::memcpy(d->data, data, dlen);
    else
      std::memset(d->data, 'x', dlen);
    d->cnt = dlen;
  }
  uint16_t length = static_cast<uint16_t>(tcp_header_length(h) + dlen);
  pseudo_header ph{peer_addr, our_addr, ip_proto_tcp, length};
  pktbuf* seg = tcp_header_put(h, d, ph);
  if (seg) tcp_accept(seg, ip_proto_tcp, peer_addr, our_addr, tos, length, 0);
}

// The peer's side of the connection on our_port, as a well-behaved peer
// keeps it.
uint32_t peer_nxt = 0;

tcb* conn() { return tcb_find(sockpair{{our_addr, our_port}, {peer_addr, peer_port}}); }

// Whether the peer's SYN offers SACK and timestamps.
bool peer_options = false;

void drive(tcp_state state) {
  tcp_header syn_opts{};
  syn_opts.options = tcp_opt_sack_permitted | tcp_opt_timestamp;
  syn_opts.ts_val = 1;
  const tcp_header* o = peer_options ? &syn_opts : nullptr;
  socket local{our_addr, our_port}, remote{peer_addr, peer_port};
  const uint32_t peer_iss = 0xFFFFFF00u;  // the peer's numbers wrap soon
  peer_nxt = peer_iss + 1;
  sockpair pair{local, remote};
  tcp_layer.iss_counter = 0x7FFFFFF0u - tcp_iss_offset(pair) - tcp_iss_per_tick;  // ours cross the top bit
  if (state == tcps_listen || state == tcps_syn_received) {
    tcb* t = tcp_open(&local, nullptr, tcp_passive, 0, on_recv, nullptr, on_state, 0, nullptr);
    if (t && state == tcps_syn_received)
      deliver(peer_port, our_port, peer_iss, 0, tcp_syn, 4096, 536, nullptr, 0, 0, o);
    return;
  }
  tcb* t = tcp_open(&local, &remote, tcp_active, 300, on_recv, nullptr, on_state, 0, nullptr);
  if (!t || state == tcps_syn_sent) return;
  uint32_t iss = t->iss.raw;
  deliver(peer_port, our_port, peer_iss, iss + 1, tcp_syn | tcp_ack, 4096, 0, nullptr, 0, 0, o);
  switch (state) {
    case tcps_fin_wait_1: tcp_close(t); break;
    case tcps_fin_wait_2:
      tcp_close(t);
      deliver(peer_port, our_port, peer_nxt, iss + 2, tcp_ack, 4096, 0, nullptr, 0, 0);
      break;
    case tcps_closing:
      tcp_close(t);
      deliver(peer_port, our_port, peer_nxt++, iss + 1, tcp_ack | tcp_fin, 4096, 0, nullptr, 0, 0);
      break;
    case tcps_time_wait:
      tcp_close(t);
      deliver(peer_port, our_port, peer_nxt++, iss + 2, tcp_ack | tcp_fin, 4096, 0, nullptr, 0, 0);
      break;
    case tcps_close_wait:
    case tcps_last_ack:
      deliver(peer_port, our_port, peer_nxt++, iss + 1, tcp_ack | tcp_fin, 4096, 0, nullptr, 0, 0);
      if (state == tcps_last_ack && tcb_valid(t)) tcp_close(t);
      break;
    case tcps_closed:
      tcp_reset(t);
      break;
    default:
      break;
  }
}

tcb* pick(uint8_t k) {
  int n = 0;
  for (tcb* head : tcp_layer.tcb_table)
    for (tcb* t = head; t; t = t->next) n++;
  if (n == 0) return nullptr;
  int want = k % n;
  for (tcb* head : tcp_layer.tcb_table)
    for (tcb* t = head; t; t = t->next)
      if (want-- == 0) return t;
  return nullptr;
}

// The TCBs' own checks, which the program runs too; here after every step.
void check_invariants() {
  if (const char* bad = tcb_table_check()) fail(bad);
}

std::size_t free_at_start = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  heap_init();
  tcp_register();
  clock_set_ms_source(read_fuzz_ms);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  free_at_start = heap_free_total();
  reader in{data, size};
  uint8_t first = in.byte();
  delete_on_close = first & 0x80;
  peer_options = first & 0x40;
  tcp_layer.output_hook = sink;
  if (first & 0x20) tcp_layer.guard = tcp_guard_settings{1, 1, 2, 64, 1, 2, 2};
  {
    socket server{our_addr, server_port};
    // Without the listener (no memory) the calls are refused: fuzzed too.
    static_cast<void>(tcp_open(&server, nullptr, tcp_server, 0, on_recv, nullptr, on_state, 0, nullptr));
  }
  drive(static_cast<tcp_state>(first % tcp_state_count));
  check_invariants();
  static uint8_t bytes[1024];
  for (int ops = 0; ops < 200 && !in.empty(); ops++) {
    uint8_t op = in.byte();
    switch (op % 8) {
      case 0: {  // a segment near the windows
        uint8_t flags = in.byte();
        int16_t dseq = static_cast<int16_t>(in.u16());
        int16_t dack = static_cast<int16_t>(in.u16());
        uint16_t wnd = in.u16();
        uint16_t dlen = in.byte() & 0x7F;
        uint8_t misc = in.byte();
        tcb* t = (misc & 1) ? pick(misc >> 1) : conn();
        uint32_t base_seq = t ? t->rcv_nxt.raw : peer_nxt;
        uint32_t base_ack = t ? t->snd_una.raw : 0;
        uint16_t sport = t ? t->conn.remote.port : peer_port;
        uint16_t dport = t ? t->conn.local.port : our_port;
        if (misc & 0x40) sport = static_cast<uint16_t>(peer_port + (misc & 7));  // a caller of its own
        if (misc & 0x80) dport = server_port;
        uint16_t mss = (misc & 0x20) ? in.u16() : 0;
        tcp_header opts{};
        if (flags & 0x40) {
          uint8_t sel = in.byte();
          if (sel & 1) {
            opts.options |= tcp_opt_timestamp;
            opts.ts_val = uint32_t{in.u16()} << (sel & 0x10 ? 16 : 0);
            opts.ts_ecr = fuzz_ms - in.byte() + ((sel & 0x20) ? 0x80000000u : 0);
          }
          if (sel & 2) opts.options |= tcp_opt_sack_permitted;
          opts.sack_count = static_cast<uint8_t>((sel >> 2) & 3);
          if (sel & 0x80) opts.sack_count = 4;
          uint32_t una = t ? t->snd_una.raw : 0;
          for (int i = 0; i < opts.sack_count; i++) {
            int16_t l = static_cast<int16_t>(in.u16());
            uint16_t len = in.u16();
            opts.sacks[i] = sack_block{tcp_seq{una + static_cast<uint32_t>(l)}, tcp_seq{una + static_cast<uint32_t>(l) + len}};
          }
        }
        deliver(sport, dport, base_seq + static_cast<uint32_t>(dseq), base_ack + static_cast<uint32_t>(dack),
                static_cast<uint8_t>(flags & 0x3F), wnd, mss, nullptr, dlen, (misc & 0x10) ? 0x40 : 0,
                (flags & 0x40) ? &opts : nullptr);
        break;
      }
      case 1: {  // raw bytes
        uint16_t n = in.byte();
        uint16_t got = 0;
        while (got < n && !in.empty()) bytes[got++] = in.byte();
        if (got >= 18) {
          bytes[16] = bytes[17] = 0;
          pseudo_header ph{peer_addr, our_addr, ip_proto_tcp, got};
          pktbuf* c = pktbuf_from_data(bytes, got);
          if (c) {
            store_be16(bytes + 16, ip_checksum(&ph, c, got));
            pktbuf_free_chain(c);
          }
        }
        if (pktbuf* seg = pktbuf_from_data(bytes, got))
          tcp_accept(seg, ip_proto_tcp, peer_addr, our_addr, 0, got, 0);
        break;
      }
      case 2: {  // the clock
        int n = in.byte();
        if (n > 200) n = 600;  // now and then long enough for TIME_WAIT to end
        for (int i = 0; i < n; i++) tick();
        break;
      }
      case 3: {  // send
        tcb* t = pick(in.byte());
        uint16_t n = static_cast<uint16_t>(in.byte() * 8);
        if (t) {
          pktbuf* bp = pktbuf_alloc(n);
          if (bp && n) {
            std::memset(bp->data, 's', n);
            bp->cnt = n;
          }
          static_cast<void>(tcp_send(t, bp));  // refused sends are part of what is fuzzed
        }
        break;
      }
      case 4: {  // receive
        tcb* t = pick(in.byte());
        uint8_t count = in.byte();
        pktbuf* bp = nullptr;
        if (t) static_cast<void>(tcp_recv(t, &bp, count));  // any answer; what it got is dropped
        pktbuf_free_chain(bp);
        break;
      }
      case 5:
        if (tcb* t = pick(in.byte())) tcp_close(t);
        break;
      case 6: {
        uint8_t what = in.byte();
        tcb* t = pick(in.byte());
        if (!t) break;
        if (what % 3 == 0) tcp_kick(t);
        if (what % 3 == 1) tcp_reset(t);
        if (what % 3 == 2) t->srtt = uint32_t{in.u16()} << (what >> 4);
        break;
      }
      case 7: {  // an ICMP error about one of our segments
        static const uint8_t types[] = {3, 4, 11, 5};
        uint8_t type = types[in.byte() % 4];
        tcb* t = pick(in.byte());
        int16_t dseq = static_cast<int16_t>(in.u16());
        if (!t) break;
        uint8_t quoted[8];
        store_be16(quoted, t->conn.local.port);
        store_be16(quoted + 2, t->conn.remote.port);
        store_be32(quoted + 4, t->snd_una.raw + static_cast<uint32_t>(dseq));
        pktbuf* bp = pktbuf_from_data(quoted, 8);
        tcp_icmp_error(t->conn.local.address, t->conn.remote.address, type, 1, bp);
        pktbuf_free_chain(bp);
        break;
      }
    }
    check_invariants();
  }
  tcp_reset_layer();
  if (core_layer.timers.list) fail("a timer is still running after every TCB was deleted");
  if (heap_free_total() != free_at_start) fail("the arena did not return to its start");
  return 0;
}
