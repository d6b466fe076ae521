// First-fit allocator with a roving pointer over the heap arena.
#include "core/alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/core_state.h"
#include "platform/arena.h"

namespace tessary {

namespace {

heap_state& heap = core_layer.heap;

constexpr std::size_t break_step = 256;

void list_setup() {
  if (heap.base) return;
  heap.base = static_cast<mem_header*>(arena_sbrk(mem_unit));
  heap.base->s.ptr = heap.base;
  heap.base->s.units = 1;
  heap.allocp = heap.base;
  heap.free_units = 1;
}

std::size_t offset_of(const void* p) {
  return static_cast<std::size_t>(static_cast<const unsigned char*>(p) - arena_base());
}

// A block handed out by malloc: inside the arena, on a unit boundary, not
// heap.base, and marked in use.
bool in_use_block(const mem_header* p) {
  if (!arena_contains(p) || p == heap.base) return false;
  if (offset_of(p) % mem_unit != 0) return false;
  return p->s.ptr == p;
}

// Adds a run of fresh memory to the free list as blocks of at most
// mem_max_units units.
void add_memory(unsigned char* mem, std::size_t bytes) {
  std::size_t units = bytes / mem_unit;
  while (units > 0) {
    std::size_t take = units > mem_max_units ? mem_max_units : units;
    auto* h = reinterpret_cast<mem_header*>(mem);
    h->s.ptr = h;
    h->s.units = static_cast<uint16_t>(take);
    free(h + 1);
    mem += take * mem_unit;
    units -= take;
  }
}

}  // namespace

void* malloc(std::size_t n) {
  list_setup();
  if (n > mem_max_request) {
    ++heap.malloc_fails;
    return nullptr;
  }
  // Even an empty request takes one unit of its own beside the header, so
  // that no request fits heap.base's single unit.
  if (n == 0) n = 1;
  auto units = static_cast<uint16_t>((n + mem_unit - 1) / mem_unit + 1);
  mem_header* prev = heap.allocp;
  mem_header* p = prev->s.ptr;
  for (;;) {
    if (p->s.units >= units) {
      if (p->s.units == units) {
        prev->s.ptr = p->s.ptr;
      } else {
        p->s.units = static_cast<uint16_t>(p->s.units - units);
        p += p->s.units;
        p->s.units = units;
      }
      heap.allocp = prev;
      p->s.ptr = p;
      heap.free_units -= units;
      return p + 1;
    }
    if (p == heap.allocp) {
      p = heap_grow(units);
      if (!p) {
        ++heap.malloc_fails;
        return nullptr;
      }
    }
    prev = p;
    p = p->s.ptr;
  }
}

void free(void* ap) {
  if (!ap) return;
  list_setup();
  auto* p = static_cast<mem_header*>(ap) - 1;
  if (!in_use_block(p)) {
    // A pointer outside the arena is reported without reading through it;
    // inside, the header may sit off a unit boundary, so it is copied out.
    const void* ptr = nullptr;
    if (arena_contains(p)) std::memcpy(&ptr, p, sizeof ptr);
    auto ra = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::printf("p->s.ptr: 0x%zx  p: 0x%zx\n",
                arena_contains(ptr) ? offset_of(ptr) : static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(ptr)),
                arena_contains(p) ? offset_of(p) : static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(p)));
    std::fflush(stdout);
    std::printf("WARNING!! freeing garbage (0x%zx) pc = 0x%x %x\n",
                arena_contains(ap) ? offset_of(ap) : static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(ap)),
                static_cast<unsigned>(ra >> 32), static_cast<unsigned>(ra & 0xffffffffu));
    std::fflush(stdout);
    return;
  }
  heap.free_units += p->s.units;
  mem_header* q = heap.allocp;
  while (!(p > q && p < q->s.ptr)) {
    if (q >= q->s.ptr && (p > q || p < q->s.ptr)) break;
    q = q->s.ptr;
  }
  // Merge upward, never past the largest block size.
  if (p + p->s.units == q->s.ptr && std::size_t{p->s.units} + q->s.ptr->s.units <= mem_max_units) {
    p->s.units = static_cast<uint16_t>(p->s.units + q->s.ptr->s.units);
    p->s.ptr = q->s.ptr->s.ptr;
  } else {
    p->s.ptr = q->s.ptr;
  }
  // Merge downward; heap.base is never merged with.
  if (q != heap.base && q + q->s.units == p && std::size_t{q->s.units} + p->s.units <= mem_max_units) {
    q->s.units = static_cast<uint16_t>(q->s.units + p->s.units);
    q->s.ptr = p->s.ptr;
  } else {
    q->s.ptr = p;
  }
  heap.allocp = q;
}

void* calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > mem_max_request / size) {
    ++heap.malloc_fails;
    return nullptr;
  }
  std::size_t m = count * size;
  void* p = malloc(m);
  if (p) std::memset(p, 0, m);
  return p;
}

std::size_t heap_free_bytes() {
  list_setup();
  return heap.free_units * mem_unit;
}

bool heap_in_reserve() { return heap_free_bytes() < heap.reserve; }

void* malloc_low(std::size_t n) {
  // What the request takes, header included, rounded up as malloc does.
  std::size_t need = ((n ? n : 1) + mem_unit - 1) / mem_unit * mem_unit + mem_unit;
  std::size_t have = heap_free_bytes();
  if (n > mem_max_request || have < need || have - need < heap.reserve) {
    ++heap.malloc_fails;
    return nullptr;
  }
  return malloc(n);
}

void* calloc_low(std::size_t count, std::size_t size) {
  if (size != 0 && count > mem_max_request / size) {
    ++heap.malloc_fails;
    return nullptr;
  }
  std::size_t m = count * size;
  void* p = malloc_low(m);
  if (p) std::memset(p, 0, m);
  return p;
}

std::size_t heap_init() {
  list_setup();
  unsigned char* base = static_cast<unsigned char*>(arena_sbrk(0));
  std::size_t grown = 0;
  while (arena_sbrk(break_step)) grown += break_step;
  if (grown) add_memory(base, grown);
  heap.reserve = arena_size() / mem_reserve_share;
  return grown;
}

mem_header* heap_grow(uint16_t units) {
  std::size_t bytes = std::size_t{units} * mem_unit;
  auto* mem = static_cast<unsigned char*>(arena_sbrk(bytes));
  if (!mem) return nullptr;
  add_memory(mem, bytes);
  return heap.allocp;
}

std::size_t heap_free_total() {
  list_setup();
  std::size_t total = 0;
  mem_header* p = heap.base;
  do {
    total += std::size_t{p->s.units} * mem_unit;
    p = p->s.ptr;
  } while (p != heap.base);
  return total;
}

char* str_dup(const char* text) {
  std::size_t n = std::strlen(text) + 1;
  auto* p = static_cast<char*>(malloc(n));
  if (p) std::memcpy(p, text, n);
  return p;
}

int16_t cmd_memstat(int, char**) {
  list_setup();
  std::printf("malloc fails %u\n", unsigned{heap.malloc_fails});
  std::size_t total = 0;
  mem_header* p = heap.base;
  do {
    std::printf("0x%zx %zu", offset_of(p), std::size_t{p->s.units} * mem_unit);
    std::printf(p == heap.allocp ? " <-- allocp\n" : "\n");
    total += std::size_t{p->s.units} * mem_unit;
    p = p->s.ptr;
  } while (p != heap.base);
  std::printf("Total: %zu bytes\n", total);
  std::fflush(stdout);
  return 0;
}

}  // namespace tessary
