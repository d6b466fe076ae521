// TCP output, acknowledgment processing, retransmission and round-trip
// estimation.
#pragma once
#include "tcp/tcb.h"
#include "wire/tcp_header.h"

namespace tessary {

// Sends what is due; returns when nothing more may be sent.
void tcp_emit(tcb* t);
// Sends one segment from snd_pos: within the windows when resend_len is 0
// (false when nothing may go), or a resend of at most resend_len bytes
// whatever the windows.
bool tcp_emit_one(tcb* t, uint32_t resend_len);
// Takes an initial sequence number and counts our SYN.
void tcp_prep_syn(tcb* t);
// Window update, congestion window, round trip and send-queue release for
// an acceptable segment with ACK carrying length bytes of data (duplicate
// acknowledgments carry none).
void tcp_ack_update(tcb* t, const tcp_header& header, uint16_t length = 0);
// The retransmission timeout fired, or TIME_WAIT's wait ended (the
// retry_timer callback; argument: the TCB).
void tcp_retry_timeout(void* arg);
// Folds one round-trip sample (ms) into srtt and mean_dev.
void tcp_rtt_sample(tcb* t, uint32_t rtt);

// Where TCP hands a segment to IP; a test may replace it to capture what is
// sent (none = ip_transmit).
using tcp_transmit_hook = int (*)(ipaddr source, ipaddr dest, uint8_t tos, pktbuf* segment,
                                  uint16_t length);
// Sends one built segment through the hook or ip_transmit.
int tcp_transmit(ipaddr source, ipaddr dest, uint8_t tos, pktbuf* segment, uint16_t length);

}  // namespace tessary
