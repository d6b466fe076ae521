// Heap stand-in: one arena of TESSARY_HEAP bytes (unset: 4 MiB), taken once
// at start-up and never grown, handed out through a program break.
#pragma once
#include <cstddef>

namespace tessary {

constexpr std::size_t arena_default_size = 4u << 20;

// Takes the arena once; later calls do nothing. The size comes from
// TESSARY_HEAP when it holds a usable number.
void arena_init();
// Moves the break up by n bytes and returns the old break, or none when the
// arena has no room (the platform refuses).
void* arena_sbrk(std::size_t n);
unsigned char* arena_base();
std::size_t arena_size();
// True when p lies inside the part of the arena handed out so far.
bool arena_contains(const void* p);

}  // namespace tessary
