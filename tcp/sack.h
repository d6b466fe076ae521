// Selective acknowledgments both ways. Sending: the scoreboard of the
// peer's SACK blocks, so that loss recovery resends only the holes.
// Receiving: the blocks that describe the out-of-order data this host
// holds, the block of the latest arrival first.
#pragma once
#include <cstdint>

#include "wire/tcp_header.h"

namespace tessary {

struct tcb;

// The peer's SACK blocks above snd_una, in ascending order, disjoint and
// not adjacent. Bounded whatever the peer sends: when a new block finds no
// room the highest one goes (the lowest holes are the ones resent first).
constexpr int sack_board_max = 8;
struct sack_board {
  uint8_t count;
  sack_block blocks[sack_board_max];
};

// The out-of-order arrivals whose blocks were reported last, newest
// first, so that a block is repeated in a few acknowledgments after the
// segment that made it.
constexpr int sack_recent_max = 3;

// Takes the SACK blocks of an arriving acknowledgment into the scoreboard:
// only blocks within (snd_una, snd_nxt] with left before right count.
// True when the blocks told of data not reported before.
bool sack_take(tcb* t, const tcp_header& header);
// Forgets the blocks (or their parts) below snd_una.
void sack_drop_acked(tcb* t);
// Forgets every block.
void sack_clear(tcb* t);
// After snd_una has moved: a peer that acknowledges up to the start of a
// block it reported no longer holds that block (a receiver may drop what
// it reported), so none of its blocks is believed any more and sending
// goes on from snd_una.
void sack_forget_if_reneged(tcb* t);
// The end of the SACKed block that holds seq, or seq itself when none does.
tcp_seq sack_skip(const tcb* t, tcp_seq seq);
// The start of the first SACKed block after seq, or snd_nxt when none is.
tcp_seq sack_next_left(const tcb* t, tcp_seq seq);
// The right edge of the highest SACKed block, or snd_una when none.
tcp_seq sack_highest(const tcb* t);
// SACKed bytes in [snd_una, seq).
uint32_t sack_bytes_below(const tcb* t, tcp_seq seq);
// Bytes in [from, to) that are not SACKed (from at or after snd_una).
uint32_t sack_unsacked_between(const tcb* t, tcp_seq from, tcp_seq to);

// Notes an out-of-order arrival starting at seq for the blocks we send.
void sack_note_arrival(tcb* t, tcp_seq seq);
// Fills up to max blocks describing the held segments: the block holding
// the latest arrival first, then the blocks reported just before, then the
// rest from the top. Returns how many.
int sack_blocks_held(tcb* t, sack_block* out, int max);

}  // namespace tessary
