// Countdown timers in the program's clock ticks (about 55 ms, platform/clock.h).
//
// A timer is on `core_layer.timers.list` exactly when its state is timer_running. A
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

// The timers' share of the core's state (core/core_state.h).
struct timer_state {
  net_timer* list = nullptr;  // the running timers
  // Timers that expired on the current tick and whose functions have not
  // run yet, doubly linked through next and prev in the order they will be
  // called. A function that starts or stops one of them takes it off this
  // list first, so the walk never follows a link that now belongs to the
  // running list.
  net_timer* expiring = nullptr;
};

void timer_start(net_timer* t);
void timer_stop(net_timer* t);
void timer_tick();
// Ticks until the first running timer expires; UINT32_MAX when none runs.
uint32_t timer_ticks_to_next();

// Milliseconds per tick, as the users show durations.
constexpr uint32_t ms_per_tick = 55;

}  // namespace tessary
