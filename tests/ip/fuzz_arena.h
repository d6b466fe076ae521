// What the fuzz targets of the IP layer share: an arena whose free total
// can be compared from one input to the next, and the release, after every
// input, of everything the input left queued, with the check that the
// arena is whole again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/alloc.h"
#include "core/pktbuf.h"
#include "ip/ip.h"
#include "ip/reasm.h"
#include "ip/route.h"
#include "link/slip.h"
#include "tcp/input.h"
#include "ip/udp.h"
#include "ip/ip_reset.h"
#include "link/link_reset.h"

namespace tessary::fuzz {

// Once, from LLVMFuzzerInitialize; TCP registers with IP as at start-up.
inline void arena_init() {
  heap_init();
  tcp_register();
  udp_register();
  // The few units left at the arena's end would join the free list the
  // first time memory runs short, and the free total would then grow.
  for (uint16_t units = 15; units > 0; --units)
    while (heap_grow(units)) {
    }
  // Echo replies are shown on the console; keep the fuzzer's output clean.
  if (!std::freopen("/dev/null", "w", stdout)) return;
}

// At the end of every input: IP and the link back at their start (the
// loopback queue, the datagrams being reassembled, SLIP's frames and the
// routes freed), then aborts when the arena holds less free memory than it
// did at the input's start.
inline void release_and_check(std::size_t free_at_start) {
  ip_reset();
  link_reset();
  if (heap_free_total() != free_at_start) {
    std::fprintf(stderr, "arena: %zu bytes not given back\n", free_at_start - heap_free_total());
    std::abort();
  }
}

}  // namespace tessary::fuzz
