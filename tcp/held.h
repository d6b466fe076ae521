// Out-of-order segments held until the gap before them is filled. Each
// byte is held once (a segment is trimmed against what is held, and one
// that covers held segments replaces them), and what the held segments
// take from the arena, data and records, stays within the receive window.
#pragma once
#include <cstdint>

#include "tcp/tcb.h"
#include "tcp/input.h"

namespace tessary {

// What holding length bytes takes from the arena: the record and a buffer
// of exactly that size, each with its allocator header.
uint32_t held_charge(uint16_t length);
// The charge of everything the TCB holds.
uint32_t tcb_held_charge(const tcb* t);

}  // namespace tessary
