// The program's clock ticks from CLOCK_MONOTONIC.
#include "platform/clock.h"

#include <time.h>

namespace tessary {
namespace {

// One tick is 65536 / 1193182 seconds.
constexpr unsigned __int128 tick_num = 65536ull * 1000000000ull;  // ns * 1193182 per tick
constexpr unsigned __int128 tick_den = 1193182ull;

uint16_t (*tick_source)() = nullptr;
uint32_t (*ms_source)() = nullptr;

unsigned long long mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull +
         static_cast<unsigned long long>(ts.tv_nsec);
}

// Zero point shared by ticks, due times and milliseconds, fixed during static initialisation.
const unsigned long long start_ns = mono_ns();

unsigned long long ticks_since_start() {
  // Widened because elapsed times 1193182 would overflow 64 bits after about 4.3 hours.
  unsigned __int128 elapsed = mono_ns() - start_ns;
  return static_cast<unsigned long long>(elapsed * tick_den / tick_num);
}

}  // namespace

uint16_t bios_tick_count() {
  if (tick_source) return tick_source();
  // Wraps to 0 every 65536 ticks, about once an hour.
  return static_cast<uint16_t>(ticks_since_start());
}

int ms_until_next_tick() { return ms_until_tick(1); }

// Counts on the monotonic clock even while a replacement tick source is set.
int ms_until_tick(uint32_t ahead) {
  if (ahead == 0) ahead = 1;
  unsigned __int128 next = ticks_since_start() + ahead;
  // Rounded up, since one nanosecond earlier still counts as the previous tick: tick 1 is due at
  // 54925402 ns.
  unsigned long long due_ns = static_cast<unsigned long long>((next * tick_num + tick_den - 1) / tick_den);
  unsigned long long now = mono_ns() - start_ns;
  // The clock is read a second time here, so the tick may already have begun.
  if (due_ns <= now) return 1;
  // Rounding up keeps a wait from ending before the tick: 54925402 ns left gives 55.
  unsigned long long ms = (due_ns - now + 999999) / 1000000;
  return ms < 1 ? 1 : static_cast<int>(ms);
}

uint32_t ms_count() {
  if (ms_source) return ms_source();
  return static_cast<uint32_t>((mono_ns() - start_ns) / 1000000ull);
}

void clock_set_source(uint16_t (*source)()) { tick_source = source; }

void clock_set_ms_source(uint32_t (*source)()) { ms_source = source; }

}  // namespace tessary
