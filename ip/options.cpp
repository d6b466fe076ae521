// IP options: record route, loose and strict source route.
//
// The walk trusts no octet: it ends at the end of the option bytes, at an
// option whose length octet is missing, below 2 or beyond the option bytes,
// and it writes an address only where all four bytes lie inside the option.
#include <cstdint>

#include "ip/icmp.h"
#include "ip/ip_state.h"
#include "ip/options.h"
#include "wire/ip_wire.h"

namespace tessary {

namespace {

// Where an address at the option's pointer lies, or -1 when the pointer is
// at or past the length octet's end (full) or not a legal slot (below 4, or
// the four bytes would pass the option's end).
int slot_of(const uint8_t* opt, uint8_t len) {
  uint8_t ptr = opt[ip_wire::opt_ptr_octet];
  if (ptr < 4 || ptr >= len || ptr - 1 + 4 > len) return -1;
  return ptr - 1;
}

}  // namespace

int ip_run_options(ip_header& header, pktbuf** chain, bool* strict) {
  *strict = false;
  uint16_t optlen = header.optlen > ip_wire::max_options ? ip_wire::max_options : header.optlen;
  uint16_t pos = 0;
  while (pos < optlen) {
    uint8_t* opt = header.options + pos;
    uint8_t number = opt[0] & ip_wire::opt_number_mask;
    if (number == ip_wire::opt_end) break;
    if (number == ip_wire::opt_nop) {
      ++pos;
      continue;
    }
    if (pos + 1 >= optlen) break;
    uint8_t len = opt[ip_wire::opt_len_octet];
    if (len < 2 || pos + len > optlen) break;
    switch (number) {
      case ip_wire::opt_ssrr:
        *strict = true;
        [[fallthrough]];
      case ip_wire::opt_lsrr:
        if (len > ip_wire::opt_ptr_octet && header.dest == ip_layer.local_address) {
          int slot = slot_of(opt, len);
          if (slot >= 0) {
            header.dest = get_be32(opt + slot);
            store_be32(opt + slot, ip_layer.local_address);
            opt[ip_wire::opt_ptr_octet] = static_cast<uint8_t>(opt[ip_wire::opt_ptr_octet] + 4);
          }
        }
        break;
      case ip_wire::opt_rr: {
        int slot = len > ip_wire::opt_ptr_octet ? slot_of(opt, len) : -1;
        if (slot >= 0) {
          store_be32(opt + slot, ip_layer.local_address);
          opt[ip_wire::opt_ptr_octet] = static_cast<uint8_t>(opt[ip_wire::opt_ptr_octet] + 4);
        } else {
          // Full (or no room for one more address): parameter problem
          // pointing at the option's type octet.
          uint8_t pointer = static_cast<uint8_t>(ip_wire::min_header + pos);
          icmp_error(header, *chain, icmp_param_prob, 0, &pointer);
          pktbuf_free_chain(*chain);
          *chain = nullptr;
          return -1;
        }
        break;
      }
      default:
        break;
    }
    pos = static_cast<uint16_t>(pos + len);
  }
  return 0;
}

}  // namespace tessary
