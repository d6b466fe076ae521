// Countdown timers in the program's clock ticks (about 55 ms, platform/clock.h).
//
// A timer is on `timer_list` exactly when its state is timer_running. A
// zero-filled record is a valid stopped timer. Users embed the record, set
// start, func and arg, and start and stop it themselves.
#pragma once
#include <cstdint>

namespace tessary {

enum : uint8_t { timer_stopped = 0, timer_running = 1, timer_expired = 2 };

struct net_timer {
  net_timer* next;          // running list; while expiring, the expired list
  net_timer* prev;          // running list, none at the head
  uint32_t start;           // duration in ticks; 0: cannot be started
  uint32_t count;           // ticks left while running
  void (*func)(void* arg);  // called when the timer expires
  void* arg;
  uint8_t state;
};

extern net_timer* timer_list;

void timer_start(net_timer* t);
void timer_stop(net_timer* t);
void timer_tick();
// Ticks until the first running timer expires; UINT32_MAX when none runs.
uint32_t timer_ticks_to_next();

// Milliseconds per tick, as the users show durations.
constexpr uint32_t ms_per_tick = 55;

}  // namespace tessary
