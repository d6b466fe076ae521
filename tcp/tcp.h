// The TCP user calls. Every call runs in the main loop's context, never
// waits and never prints; a failing call returns -1 (or none) and leaves a
// code in tcp_layer.last_error.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"
#include "tcp/input.h"
#include "tcp/tcb.h"

namespace tessary {

// Opens a connection or a listener. local is required; remote none = any.
// mode: tcp_passive (listen), tcp_active (connect now), tcp_server (listen,
// cloning a TCB per arriving SYN). window 0 = tcp_layer.defaults.window. An existing
// listener for the same pair is reused. Returns the TCB or none.
[[nodiscard]] tcb* tcp_open(const socket* local, const socket* remote, uint8_t mode, uint16_t window,
              tcp_recv_upcall on_recv, tcp_sent_upcall on_sent, tcp_state_upcall on_state,
              uint8_t tos, void* user_data);

// Marks a connection that carries commands and replies (and a listener,
// whose calls inherit it): what is queued goes at once as far as the
// windows allow, also as a short segment while data is outstanding.
void tcp_set_no_delay(tcb* t);

// Queues the chain for sending (ownership passes in every case). Returns
// the bytes queued, or -1. The send queue holds at most
// tcp_send_queue_max sequence numbers (SYN and data); more is refused
// with error 4 and the chain freed.
constexpr uint32_t tcp_send_queue_max = 65534;
[[nodiscard]] int32_t tcp_send(tcb* t, pktbuf* chain);
// The most tcp_send takes now: tcp_send_queue_max less what is queued in a
// state that takes data, else 0. A sender reads no more than this, so that
// nothing it has read is refused.
uint32_t tcp_send_space(const tcb* t);

// Takes up to count bytes (0 = all) off the receive queue into *chain.
// Returns the bytes returned, 0 at the end of the data, or -1 (error 5 when
// more may still come).
[[nodiscard]] int32_t tcp_recv(tcb* t, pktbuf** chain, uint16_t count);

// The user has no more to send.
int tcp_close(tcb* t);

// Unlinks and frees the TCB and everything it holds; sends nothing. Users
// call it once the TCB is CLOSED.
int tcp_delete(tcb* t);

// Formats the text (printf conventions) into one new segment of at most 255
// characters and queues it with tcp_send. Returns the characters queued;
// 0 for a null TCB; -1 when the text would not fit (error 7; nothing is
// sent) or no segment could be had (error 4).
[[nodiscard]] int tcp_send_text(tcb* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
constexpr int tcp_text_max = 255;

// 1 when t is a TCB currently in tcp_layer.tcb_table, else 0.
int tcb_valid(const tcb* t);

// Runs the retransmission timeout at once; -1 when t is not a valid TCB.
int tcp_kick(tcb* t);

// Closes the TCB at once with reason "Reset"; nothing is sent to the peer.
void tcp_reset(tcb* t);

// "echo", "discard", "ftp_data", "ftp", "telnet", "smtp", "finger", or the
// number in one static buffer that the next call overwrites.
const char* tcp_port_name(uint16_t port);

// The TCB identifier shown to the user and accepted by the tcp subcommands
// (its offset in the heap arena, printed in hexadecimal), and the TCB that
// an identifier names (none when it names no TCB in the table).
uint32_t tcb_ident(const tcb* t);
tcb* tcb_from_ident(uint32_t ident);

}  // namespace tessary
