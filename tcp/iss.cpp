// Initial sequence numbers: the counter plus a keyed hash of the sockets
// (SipHash-2-4 over the two addresses and ports).
#include "tcp/iss.h"

#include <cstring>

#include "platform/random.h"
#include "platform/clock.h"
#include "tcp/tcb.h"
#include "tcp/tcp_layer_state.h"

namespace tessary {

namespace {

uint64_t iss_key[2];
bool iss_keyed = false;

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// SipHash-2-4 of a 12-byte message, which fits in one block and the tail.
uint64_t siphash12(const uint8_t (&m)[12], uint64_t k0, uint64_t k1) {
  sip_state s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
              k1 ^ 0x7465646279746573ull};
  uint64_t w = 0;
  for (int i = 0; i < 8; i++) w |= uint64_t{m[i]} << (8 * i);
  s.v3 ^= w;
  s.round();
  s.round();
  s.v0 ^= w;
  uint64_t tail = uint64_t{12} << 56;
  for (int i = 0; i < 4; i++) tail |= uint64_t{m[8 + i]} << (8 * i);
  s.v3 ^= tail;
  s.round();
  s.round();
  s.v0 ^= tail;
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; i++) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void iss_draw_key() {
  if (system_random(iss_key, sizeof iss_key) != 0) {
    // No system source: fall back on the clock, which is still better than
    // no key at all.
    iss_key[0] = 0x9e3779b97f4a7c15ull ^ bios_tick_count();
    iss_key[1] = reinterpret_cast<std::uintptr_t>(&iss_key) * 0xbf58476d1ce4e5b9ull;
  }
  iss_keyed = true;
}

}  // namespace

void tcp_iss_init() { iss_draw_key(); }

uint32_t tcp_iss_offset(const sockpair& pair) {
  if (!iss_keyed) iss_draw_key();
  uint8_t m[12];
  store_be32(m, pair.local.address);
  store_be16(m + 4, pair.local.port);
  store_be32(m + 6, pair.remote.address);
  store_be16(m + 10, pair.remote.port);
  return static_cast<uint32_t>(siphash12(m, iss_key[0], iss_key[1]));
}

uint32_t tcp_iss_next(const sockpair& pair) {
  tcp_layer.iss_counter += tcp_iss_per_tick;
  return tcp_layer.iss_counter + tcp_iss_offset(pair);
}

}  // namespace tessary
