// The initial-sequence-number counter, advanced by the clock pass.
#pragma once
#include <cstdint>

namespace tessary {

extern uint32_t tcp_iss_counter;
constexpr uint32_t tcp_iss_per_tick = 250000;

}  // namespace tessary
