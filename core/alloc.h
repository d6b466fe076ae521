// The program's own first-fit allocator over the heap arena.
//
// Free list: circular, address ordered, with a roving pointer (`heap.allocp`).
// One unit is one mem_header (16 bytes on a 64-bit machine); a block holds at
// most 65535 units. A block in use has its header's ptr pointing at itself.
// These functions live in namespace tessary and do not replace the C
// library's malloc, which the runtimes keep for themselves.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tessary {

union mem_header {
  struct {
    mem_header* ptr;  // free: next free block in address order; in use: itself
    uint16_t units;   // block size in units, header included
  } s;
  alignas(16) unsigned char align[16];
};
static_assert(sizeof(mem_header) == 16, "one unit is 16 bytes");

constexpr std::size_t mem_unit = sizeof(mem_header);
constexpr uint16_t mem_max_units = 65535;
// The largest request the allocator can meet in one block.
constexpr std::size_t mem_max_request = (std::size_t{mem_max_units} - 1) * mem_unit;

// The allocator's share of the core's state (core/core_state.h).
struct heap_state {
  // The first unit of the arena, so that memstat's offsets start at 0 with
  // it; it is always on the free list and never handed out.
  mem_header* base = nullptr;
  mem_header* allocp = nullptr;  // the roving pointer into the free list
  std::size_t free_units = 0;    // units on the free list, base included
  uint16_t malloc_fails = 0;     // requests refused
  std::size_t reserve = 0;       // see below
};

// Requests are byte counts; one larger than a block can hold fails (counted
// in heap.malloc_fails) instead of wrapping into a short allocation.
[[nodiscard]] void* malloc(std::size_t n);
void free(void* ap);
[[nodiscard]] void* calloc(std::size_t count, std::size_t size);

// The share of the heap that low-priority allocations leave alone, so that
// the console, ICMP echo and connections already set up still find memory
// while a flood of fragments or half-open calls lasts. heap_init makes it
// a sixteenth of the arena (256 KiB of 4 MiB). Kept in heap.reserve.
constexpr std::size_t mem_reserve_share = 16;

// A low-priority request (reassembly, the half-open calls of a listener, new
// server calls): met like malloc only when the heap keeps heap.reserve bytes
// free afterwards; otherwise none, counted in heap.malloc_fails.
[[nodiscard]] void* malloc_low(std::size_t n);
[[nodiscard]] void* calloc_low(std::size_t count, std::size_t size);
// True when the free heap has come down into the reserve.
bool heap_in_reserve();

std::size_t heap_init();
mem_header* heap_grow(uint16_t units);

// Sum of the free list's sizes in bytes, heap.base included: what memstat
// prints as its total. Tests compare it before and after.
std::size_t heap_free_total();
// The same figure, kept up to date by malloc and free rather than counted.
std::size_t heap_free_bytes();

// Owned copy of a text, or none when memory runs out.
[[nodiscard]] char* str_dup(const char* text);

int16_t cmd_memstat(int argc, char** argv);

}  // namespace tessary
