// Random frames through the header decompressor, after slots filled from a
// few sound uncompressed frames. Every datagram it rebuilds must be sound
// (its IP checksum right, its length field the chain's), and must come
// back unchanged through a second compressor and decompressor pair. The
// arena is checked after every input.
//
// An input is a run of records: a control byte, a length byte, then that
// many frame bytes. Control bit 0 puts a right IP checksum into an
// uncompressed frame (which a fuzzer would seldom find), bit 1 tosses
// before the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/pktbuf.h"
#include "link/cslip.h"
#include "wire/checksum.h"
#include "tests/ip/fuzz_arena.h"

namespace {

using namespace tessary;

void fail() { __builtin_trap(); }

// A TCP/IP header pair of 40 bytes for slot `slot`, sent uncompressed.
void seed(cslip_rx& rx, uint8_t slot) {
  uint8_t h[40] = {0x45, 0, 0, 40, 0, 1, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  h[20] = 4;
  h[21] = slot;
  h[23] = 23;
  h[32] = 0x50;
  h[33] = 0x10;
  h[34] = 8;
  store_be16(h + 10, static_cast<uint16_t>(~ip_word_sum(h, 10)));
  h[0] = 0x75;
  h[9] = slot;
  pktbuf* f = pktbuf_from_data(h, sizeof h);
  if (cslip_decompress(rx, &f) != cslip_got::datagram) fail();
  pktbuf_free_chain(f);
}

// Gives an uncompressed frame the IP checksum its restored header needs.
void fix_checksum(uint8_t* f, std::size_t n) {
  const std::size_t ihl = 4u * (f[0] & 0x0F);
  if (n < 20 || ihl < 20 || ihl > n || (f[0] & 0xF0) != 0x70) return;
  const uint8_t first = f[0], slot = f[9];
  f[0] = static_cast<uint8_t>(0x40 | (first & 0x0F));
  f[9] = 6;
  store_be16(f + 10, 0);
  store_be16(f + 10, static_cast<uint16_t>(~ip_word_sum(f, ihl / 2)));
  f[0] = first;
  f[9] = slot;
}

void check_datagram(const pktbuf* d) {
  if (pktbuf_check(d)) fail();
  uint8_t h[60];
  uint16_t len = pktbuf_len(d);
  if (len < 20) fail();
  pktbuf* copy = pktbuf_copy(d, len < 60 ? len : 60);
  if (!copy) return;
  std::memcpy(h, copy->data, copy->cnt);
  const uint16_t ihl = static_cast<uint16_t>(4 * (h[0] & 0x0F));
  const bool sound = (h[0] >> 4) == 4 && ihl <= copy->cnt && ip_word_sum(h, ihl / 2u) == 0xFFFF &&
                     get_be16(h + 2) == len && h[9] == 6;
  pktbuf_free(copy);
  if (!sound) fail();
}

cslip decoder, echo;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::arena_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::size_t free_at_start = heap_free_total();
  decoder = cslip{};
  echo = cslip{};
  for (uint8_t s = 0; s < 3; ++s) seed(decoder.rx, s);
  uint8_t frame[256];
  for (std::size_t at = 0; at + 2 <= size;) {
    const uint8_t control = data[at];
    std::size_t n = data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    std::memcpy(frame, data + at, n);
    at += n;
    if (n == 0) continue;
    if (control & 1) fix_checksum(frame, n);
    if (control & 2) cslip_toss(decoder.rx);
    pktbuf* f = pktbuf_from_data(frame, static_cast<uint16_t>(n));
    if (!f) continue;
    // Frames that are neither kind never reach the decompressor.
    if (!(frame[0] & 0x80) && (frame[0] & 0xF0) != 0x70) {
      pktbuf_free_chain(f);
      continue;
    }
    if (cslip_decompress(decoder.rx, &f) != cslip_got::datagram) {
      if (f) fail();
      continue;
    }
    check_datagram(f);
    const uint32_t len = pktbuf_len(f);
    pktbuf* want = pktbuf_copy(f, static_cast<uint16_t>(len));
    const cslip_sent sent = cslip_compress(echo.tx, &f);
    if (sent == cslip_sent::compressed || sent == cslip_sent::uncompressed) {
      if (cslip_decompress(echo.rx, &f) != cslip_got::datagram) fail();
    }
    if (want && f) {
      if (pktbuf_len(f) != len) fail();
      pktbuf* got = pktbuf_copy(f, static_cast<uint16_t>(len));
      if (got && std::memcmp(got->data, want->data, len) != 0) fail();
      pktbuf_free(got);
    }
    pktbuf_free(want);
    pktbuf_free_chain(f);
  }
  fuzz::release_and_check(free_at_start);
  return 0;
}
