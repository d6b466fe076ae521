// Countdown timers on one doubly linked running list.
#include "core/timer.h"

#include <cstdio>
#include <cstdlib>

#include "core/core_state.h"
#include "platform/exit.h"

namespace tessary {

namespace {

// Counts running timers down and calls their functions in two passes of timer_tick. The first
// moves each timer that reaches zero to the expiring list, the second empties that list from its
// head. Starting and stopping handle both lists, so a function may do either to a timer still
// waiting its turn.
timer_state& timers = core_layer.timers;

// The state stays timer_expired after unlinking, so membership is read from the links: the head,
// or a timer with a predecessor.
bool on_expiring(const net_timer* t) { return t->state == timer_expired && (t == timers.expiring || t->prev); }

void expiring_unlink(net_timer* t) {
  if (t->prev)
    t->prev->next = t->next;
  else
    timers.expiring = t->next;
  if (t->next) t->next->prev = t->prev;
  t->next = t->prev = nullptr;
}

}  // namespace

void timer_start(net_timer* t) {
  if (!t || t->start == 0) return;
  t->count = t->start;
  if (on_expiring(t)) expiring_unlink(t);
  // A timer already running keeps its place and only has its count reloaded.
  if (t->state != timer_running) {
    t->state = timer_running;
    t->prev = nullptr;
    t->next = timers.list;
    if (timers.list) timers.list->prev = t;
    timers.list = t;
  }
}

void timer_stop(net_timer* t) {
  if (!t) return;
  if (t->state == timer_running) {
    if (t->prev)
      t->prev->next = t->next;
    else
      timers.list = t->next;
    if (t->next) t->next->prev = t->prev;
    t->next = t->prev = nullptr;
  } else if (on_expiring(t)) {
    expiring_unlink(t);
  }
  t->state = timer_stopped;
}

void timer_tick() {
  for (net_timer* t = timers.list; t;) {
    // Read first, because timer_stop clears the link.
    net_timer* next = t->next;
    if (next == t) {
      std::printf("PANIC: Timer loop at %lx\n",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(t) & 0xffffffffu));
      platform_exit(1);
    }
    if (t->state == timer_running && --t->count == 0) {
      timer_stop(t);
      t->state = timer_expired;
      t->prev = nullptr;
      t->next = timers.expiring;
      if (timers.expiring) timers.expiring->prev = t;
      timers.expiring = t;
    }
    t = next;
  }
  while (timers.expiring) {
    net_timer* t = timers.expiring;
    // Unlinked before the call, so the function can restart its own timer. Counting is over by
    // then: a start of 1 expires on the next tick.
    expiring_unlink(t);
    if (t->func) t->func(t->arg);
  }
}

uint32_t timer_ticks_to_next() {
  uint32_t next = UINT32_MAX;
  for (const net_timer* t = timers.list; t; t = t->next) {
    if (t->state != timer_running) continue;
    uint32_t left = t->count == 0 ? 1 : t->count;
    if (left < next) next = left;
    if (t->next == t) break;  // a self-loop is reported by timer_tick
  }
  return next;
}

}  // namespace tessary
