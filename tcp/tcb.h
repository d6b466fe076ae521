// The TCP connection record (tcb), the table that holds every TCB, the
// connection states and close reasons, and the layer-wide settings and
// counters. This is the contract between TCP and its users.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"
#include "core/timer.h"
#include "tcp/rack.h"
#include "tcp/rto.h"
#include "tcp/sack.h"
#include "wire/tcp_header.h"

namespace tessary {

// A connection's name: the local socket, then the remote one. A remote
// socket of 0.0.0.0 port 0 means "any" (a listener not yet connected).
struct sockpair {
  socket local;
  socket remote;
};

// Connection states, in the order of a connection's life (so that, for
// instance, every state from ESTABLISHED on but TIME_WAIT is synchronized).
enum class tcp_state : uint8_t {
  closed,
  listen,
  syn_sent,
  syn_received,
  established,
  fin_wait_1,
  fin_wait_2,
  close_wait,
  closing,
  last_ack,
  time_wait,
};
// The states' short names.
constexpr tcp_state tcps_closed = tcp_state::closed;
constexpr tcp_state tcps_listen = tcp_state::listen;
constexpr tcp_state tcps_syn_sent = tcp_state::syn_sent;
constexpr tcp_state tcps_syn_received = tcp_state::syn_received;
constexpr tcp_state tcps_established = tcp_state::established;
constexpr tcp_state tcps_fin_wait_1 = tcp_state::fin_wait_1;
constexpr tcp_state tcps_fin_wait_2 = tcp_state::fin_wait_2;
constexpr tcp_state tcps_close_wait = tcp_state::close_wait;
constexpr tcp_state tcps_closing = tcp_state::closing;
constexpr tcp_state tcps_last_ack = tcp_state::last_ack;
constexpr tcp_state tcps_time_wait = tcp_state::time_wait;
constexpr int tcp_state_count = 11;
// The state's place in tables indexed by state.
constexpr uint8_t tcp_state_index(tcp_state state) { return static_cast<uint8_t>(state); }
// The state names as printed, indexed by state.
extern const char* const tcp_state_names[tcp_state_count];
// The name of a state; "?" for a value that is none.
const char* tcp_state_name(tcp_state state);

// Close reasons (why a TCB last went to CLOSED).
enum : uint8_t {
  close_normal = 0,
  close_reset = 1,
  close_timeout = 2,  // a half-open call given up, a vanished peer, stuck output
  close_icmp = 3,
};
constexpr int tcp_reason_count = 4;
extern const char* const tcp_reason_names[tcp_reason_count];

// tcb.flags
enum : uint8_t {
  must_send = 0x01,     // next output pass sends a segment even without data
  clone_on_syn = 0x02,  // listener that serves each SYN with a copy of itself
  retrying = 0x04,      // a retransmission is outstanding
  active_open = 0x08,   // opened actively
  syn_acked = 0x10,     // our SYN has been acknowledged
  urgent_sent = 0x20,   // snd_up marks urgent data not yet acknowledged
  no_delay = 0x40,      // commands and replies: a short segment goes at once
  ack_held = 0x80,      // the acknowledgment of in-order data waits for the batch's end
};

// tcb.opt_flags
enum : uint8_t {
  tcpo_sack = 0x01,         // the peer permits SACK: blocks go both ways
  tcpo_timestamps = 0x02,   // both SYNs carried timestamps: on every segment
  tcpo_in_recovery = 0x04,  // fast recovery until snd_una passes recover
  tcpo_recovered = 0x08,    // recover is set (a recovery or timeout happened)
  tcpo_measured = 0x10,     // a timestamp echo has given a sample
  tcpo_rto_check = 0x20,    // the first acknowledgment after a timeout tells if it came too soon
  tcpo_after_timeout = 0x40,  // recover was set by a timeout, not by a fast recovery
  tcpo_prr = 0x80,          // the recovery paces its sending by what arrives (tcp/recovery.h)
};

// tcp_open modes.
enum : uint8_t { tcp_passive = 0, tcp_active = 1, tcp_server = 2 };

struct tcb;

// The upcalls, called synchronously from inside TCP processing.
// on_recv(tcb, rcv_count): after each in-order segment while data is queued.
// on_sent(tcb, user_window - snd_count): room in the send queue, when new
//   data was acknowledged in ESTABLISHED or CLOSE_WAIT and on every
//   transition into ESTABLISHED.
// on_state(tcb, old, new): every state change. After a change to CLOSED TCP
//   takes no further step with the TCB, so the user may tcp_delete it from
//   inside this upcall (and only from there).
using tcp_recv_upcall = void (*)(tcb* t, uint16_t count);
using tcp_sent_upcall = void (*)(tcb* t, int16_t room);
using tcp_state_upcall = void (*)(tcb* t, tcp_state old_state, tcp_state new_state);

// One out-of-order segment kept for later; the list is in ascending seq
// order, equal numbers in arrival order.
struct held_segment {
  held_segment* next;
  uint8_t tos;        // of its datagram
  tcp_header header;  // a copy of its header
  pktbuf* data;       // its data chain (owned)
  uint16_t length;    // its data length
};

// The connection record. Send sequence space: snd_una <= snd_pos <= snd_nxt;
// the bytes from snd_una on are in snd_queue; snd_count counts them plus one
// while our SYN is unacknowledged and plus one for a FIN once the user has
// closed. A TCB is in tcp_layer.tcb_table from tcb_create until tcp_delete.
struct tcb {
  tcb* prev;  // bucket chain in tcp_layer.tcb_table
  tcb* next;
  sockpair conn;
  tcp_state state;
  uint8_t close_reason;
  uint8_t icmp_type;  // last destination unreachable or time exceeded
  uint8_t icmp_code;
  tcp_seq snd_una;    // oldest unacknowledged sequence number
  tcp_seq snd_nxt;    // one past the highest sequence number sent
  tcp_seq snd_pos;    // next byte to (re)send
  uint16_t snd_wnd;   // window offered by the peer
  tcp_seq snd_wl1;    // seq of the segment that last updated snd_wnd
  tcp_seq snd_wl2;    // ack of the segment that last updated snd_wnd
  tcp_seq iss;        // initial send sequence number
  uint16_t cwind;     // congestion window, bytes
  uint16_t ssthresh;  // slow-start threshold, bytes
  uint32_t resent;    // bytes sent again (statistics)
  tcp_seq rcv_nxt;    // next sequence number expected
  uint16_t rcv_wnd;   // receive window currently offered
  tcp_seq irs;        // initial receive sequence number
  uint16_t mss;       // largest segment payload to send
  uint32_t dup_rcvd;  // received bytes outside the window (statistics)
  uint16_t user_window;  // window asked for at open; send-queue size for on_sent
  uint8_t backoff;       // timeouts since the last good measurement
  tcp_recv_upcall on_recv;
  tcp_sent_upcall on_sent;
  tcp_state_upcall on_state;
  uint8_t flags;
  uint8_t tos;
  pktbuf* rcv_queue;  // in-order data not yet taken by the user
  uint16_t rcv_count;
  pktbuf* snd_queue;  // data queued by the user, from snd_una on
  uint16_t snd_count;
  held_segment* held_segments;
  rto_timer rto;          // the retransmission deadline (tcp/rto.h)
  net_timer retry_timer;  // TIME_WAIT's 2MSL wait
  net_timer rtt_watch;    // stopwatch, never allowed to expire
  tcp_seq rtt_mark;       // seq whose acknowledgment ends the measurement
  uint32_t srtt;          // smoothed round-trip time, ms
  uint32_t mean_dev;      // mean deviation, ms
  // Options agreed with the peer and loss recovery.
  uint8_t opt_flags;       // tcpo_* above
  uint8_t dupacks;         // duplicate acknowledgments in a row
  tcp_seq recover;         // snd_nxt when fast recovery began
  tcp_seq rxt_next;        // holes below this were resent in this recovery
  uint32_t recover_fs;     // in flight when the recovery began
  uint32_t prr_delivered;  // bytes the peer has taken since then
  uint32_t prr_out;        // bytes sent since then
  uint32_t ts_recent;      // the peer's timestamp to echo
  tcp_seq last_ack_sent;  // rcv_nxt as last sent
  sack_board board;        // the peer's SACK blocks
  uint8_t sack_recent_count;
  tcp_seq sack_recent[sack_recent_max];  // latest out-of-order arrivals
  rack_log rack;           // send times of the segments in flight (SACK peers)
  // What the first timeout of a round undid, kept until the next
  // acknowledgment shows whether it was needed (timestamps only).
  uint32_t rto_ts;         // our stamp when the timer fired
  tcp_seq undo_nxt;        // snd_nxt then
  uint16_t undo_cwind;     // cwind then
  uint16_t undo_ssthresh;  // ssthresh then
  void* user_data;        // the user's own record; TCP never touches it
  bool deleted;           // tcp_delete has run: CLOSED, out of the table, freed when the pass ends

  // Guards against hostile and vanished peers (tcp/guard.cpp,
  // tcp/keepalive.cpp).
  net_timer keep_timer;   // keep-alive: the idle wait, then the probe interval
  net_timer stuck_timer;  // output held up by a closed window or a full queue
  tcp_seq stuck_mark;     // snd_una when the stuck wait began
  uint32_t born;          // order in which a listener's calls were cloned
  uint16_t max_snd_wnd;   // largest window the peer has offered
  uint8_t keep_probes;    // keep-alive probes sent without an answer
  uint16_t challenges;    // challenge ACKs sent in the challenge second numbered challenge_second
  uint32_t challenge_second;
  tcp_seq snd_up;         // sequence number just past the urgent data (urgent_sent)
  uint8_t guard_flags;    // keep_alive
};

// tcb.guard_flags
enum : uint8_t {
  keep_alive = 0x01,  // probe the peer when the connection is idle
  stuck_reset = 0x02,  // reset when output stays stuck
};

constexpr int tcb_buckets = 19;

// Layer-wide settings (the tcp command shows and sets them), and what
// they are at start.
constexpr uint16_t tcp_start_mss = 512;
constexpr uint16_t tcp_start_window = 2048;
constexpr uint32_t tcp_start_irtt = 5000;  // ms
struct tcp_defaults {
  uint16_t mss = tcp_start_mss;
  uint16_t window = tcp_start_window;
  uint32_t irtt = tcp_start_irtt;  // ms
};
// The largest MSS a connection takes: a datagram of 65535 bytes less the IP
// and TCP headers.
constexpr uint16_t tcp_mss_max = 65535 - 40;
// The smallest MSS taken from a peer: a smaller offer is raised to it, as
// kernels do, so that a window is never cut into thousands of segments.
constexpr uint16_t tcp_mss_min = 64;

// TIME_WAIT lasts 540 ticks (about 30 s).
constexpr uint32_t tcp_time_wait_ticks = 540;
// A listener's clone in SYN_RECEIVED whose SYN+ACK has been sent this many
// times without the handshake completing is abandoned (reason "Timeout").
constexpr uint8_t tcp_syn_received_tries = 4;

struct tcp_counter_set {
  uint32_t conout;      // active opens that sent a SYN from tcp_open
  uint32_t conin;       // SYNs accepted on a listener
  uint32_t reset_out;   // resets sent
  uint32_t runt;        // bad header
  uint32_t chksum_err;  // bad checksum
  uint32_t bdcsts;      // arrived as broadcast
  uint32_t timeouts;    // retransmission deadlines that fired
};

// The code a failing user call leaves behind.
enum : uint16_t {
  tcp_err_exists = 1,         // a TCB for the connection exists and is not listening
  tcp_err_not_connected = 2,  // send on a closed TCB
  tcp_err_closing = 3,        // the connection is closing
  tcp_err_no_memory = 4,
  tcp_err_would_block = 5,    // no data yet
  tcp_err_invalid = 7,        // null TCB, socket or buffer
};

// The bucket of a pair: XOR of the address halves and ports, modulo 19.
uint16_t tcb_bucket(const sockpair& pair);
// The TCB whose pair matches exactly, or none.
tcb* tcb_find(const sockpair& pair);
// A new zeroed TCB (CLOSED) linked into its bucket, or the existing one for
// the pair; none when memory runs out.
[[nodiscard]] tcb* tcb_create(const sockpair& pair);
void tcb_link(tcb* t);
void tcb_unlink(tcb* t);
// Stores the new state and tells the user (on_state, and on_sent when the
// new state is ESTABLISHED).
void tcp_set_state(tcb* t, tcp_state new_state);
// Stops the timers, stores the reason, frees the held segments and goes to
// CLOSED. The queues stay until tcp_delete.
void tcb_force_close(tcb* t, uint8_t reason);

// One rule for a TCB deleted from inside an upcall: every call into TCP
// that runs upcalls (segment input, the user calls, a state change) holds a
// tcb_pass while it runs. A TCB deleted during a pass is CLOSED and out of
// the table at once, but its memory is freed only when the outermost pass
// ends; so after an upcall TCP reads the TCB's state to see whether the
// user closed (or deleted) it, and never memory already freed.
struct tcb_pass {
  tcb_pass();
  ~tcb_pass();
  tcb_pass(const tcb_pass&) = delete;
  tcb_pass& operator=(const tcb_pass&) = delete;
};
// Frees a TCB that tcp_delete has emptied and unlinked: at once outside a
// pass, else when the pass ends.
void tcb_release(tcb* t);
// Frees every held segment of the TCB.
void tcb_free_held(tcb* t);

// The room handed to on_sent: user_window - snd_count, with the queue's
// size never above what tcp_send accepts (tcp_send_queue_max), held within
// the upcall's signed 16 bits, so a window set above 32,767 still shows as
// room and not as a negative number.
int16_t tcb_send_room(const tcb* t);

}  // namespace tessary
