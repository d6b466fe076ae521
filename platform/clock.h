// The program's clock: ticks of 65536 / 1193182 s (about 54.9 ms, the PC
// timer's old rate, which every timer of the program counts in) counted
// from CLOCK_MONOTONIC since start-up.
#pragma once
#include <cstdint>

namespace tessary {

// Low 16 bits of the ticks since start-up (bios_: named after the PC's
// tick counter, whose word this keeps).
uint16_t bios_tick_count();
// Milliseconds until the next tick is due (at least 1).
int ms_until_next_tick();
// Milliseconds until `ahead` more ticks (at least 1) have begun.
int ms_until_tick(uint32_t ahead);

// Milliseconds since start-up, modulo 2^32 (TCP's timestamps).
uint32_t ms_count();

// Tests replace the tick source; none restores the real clock.
void clock_set_source(uint16_t (*source)());
// Tests replace the millisecond source the same way.
void clock_set_ms_source(uint32_t (*source)());

}  // namespace tessary
