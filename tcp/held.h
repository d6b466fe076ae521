// Out-of-order segments held until the gap before them is filled. Each
// byte is held once (a segment is trimmed against what is held, and one
// that covers held segments replaces them). The receive window counts
// their data, so everything it admits is held; what they take from the
// arena, data and records, stays within held_limit of the window.
#pragma once
#include <cstdint>

#include "tcp/tcb.h"
#include "tcp/input.h"

namespace tessary {

// What holding length bytes takes from the arena: the record and a buffer
// of exactly that size, each with its allocator header.
uint32_t held_charge(uint16_t length);
// The most the held segments of a window may take from the arena: the
// window held as one segment, and as much again for the records of
// smaller ones. Full segments of 200 bytes and more always fit (a 954-byte
// segment is charged 1,136); a peer's tiny segments pin at most this.
uint32_t held_limit(uint16_t window);
// The charge of everything the TCB holds.
uint32_t tcb_held_charge(const tcb* t);

}  // namespace tessary
