// Heap stand-in: one fixed arena with a program break inside it.
#include "platform/arena.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/exit.h"

namespace tessary {
namespace {

// Hands out memory from one block by moving a break upward, with no way to give any back. The
// block is taken on first use, since arena_sbrk, arena_base and arena_size each call arena_init,
// which does nothing once base is set.
unsigned char* base = nullptr;
std::size_t size = 0;
std::size_t brk_off = 0;

std::size_t size_from_env() {
  const char* text = std::getenv("TESSARY_HEAP");
  if (!text || !*text) return arena_default_size;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  constexpr unsigned long long least = 4096, most = 1ull << 30;
  // *end rejects trailing text, so "64k" falls back to the default size.
  if (errno || *end || v < least || v > most) {
    std::fprintf(stderr, "TESSARY_HEAP=%s is not a size from %llu to %llu bytes; using %zu\n", text,
                 least, most, arena_default_size);
    return arena_default_size;
  }
  return static_cast<std::size_t>(v);
}

}  // namespace

void arena_init() {
  if (base) return;
  // aligned_alloc wants a multiple of the alignment: 5000 becomes 5008.
  size = (size_from_env() + 15) & ~std::size_t{15};
  base = static_cast<unsigned char*>(std::aligned_alloc(16, size));
  if (!base) {
    std::fprintf(stderr, "cannot take a heap arena of %zu bytes\n", size);
    platform_exit(1);
  }
}

void* arena_sbrk(std::size_t n) {
  arena_init();
  // Comparing with the space left avoids an overflow in brk_off + n and keeps brk_off within size.
  if (n > size - brk_off) return nullptr;
  void* old = base + brk_off;
  brk_off += n;
  return old;
}

unsigned char* arena_base() {
  arena_init();
  return base;
}

std::size_t arena_size() {
  arena_init();
  return size;
}

bool arena_contains(const void* p) {
  auto* b = static_cast<const unsigned char*>(p);
  // Only bytes already handed out count, not the whole block.
  return base && b >= base && b < base + brk_off;
}

}  // namespace tessary
