// ICMP: input, echo replies, error messages, counters and name tables.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"
#include "ip/ip.h"
#include "wire/icmp_header.h"

namespace tessary {

struct icmp_counters_t {
  uint32_t chksum_err;
  uint32_t no_space;  // never added to
  uint32_t icmp;      // errors not sent because the offending datagram was ICMP
  uint32_t bdcsts;
  uint32_t limited;   // errors not sent because the rate limit held them
};

// The errors this host sends are paced by a token bucket, as routers pace
// theirs, so that a flood of datagrams to closed ports neither fills the
// line with answers nor reflects them at a third party: a burst of
// icmp_error_burst, then one every icmp_error_interval_ms (40 a second).
// Echo replies are not paced.
constexpr uint16_t icmp_error_burst = 10;
constexpr uint32_t icmp_error_interval_ms = 25;
struct icmp_error_bucket {
  uint16_t spent;     // tokens taken and not yet given back; 0: full
  uint32_t since_ms;  // when the next token began to grow back
};

// ICMP's share of the IP layer's state (ip/ip_state.h).
struct icmp_state {
  icmp_counters_t counters{};
  uint32_t in_count[icmp_types]{};   // messages received, by type
  uint32_t out_count[icmp_types]{};  // messages sent, by type
  icmp_error_bucket bucket{};
};

// Name tables; an entry without a name is null. Index only below the sizes.
extern const char* const icmp_type_names[icmp_types];
constexpr int unreach_names_count = 6;
extern const char* const unreach_names[unreach_names_count];
constexpr int exceed_names_count = 2;
extern const char* const exceed_names[exceed_names_count];

// Safe lookups: null when the type or code has no name.
const char* icmp_type_name(unsigned type);
const char* icmp_unreach_name(unsigned code);
const char* icmp_exceed_name(unsigned code);

// The protocol handler for protocol 1; owns the chain.
void icmp_accept(pktbuf* chain, uint8_t protocol, ipaddr source, ipaddr dest, uint8_t tos,
                 uint16_t length, int broadcast);

// Sends an error about the datagram with this header and data chain. The
// caller keeps the chain (it is only copied from). argument is read only
// for type 12: it points at the pointer octet. -1 when nothing was sent,
// else the result of ip_transmit.
int icmp_error(const ip_header& header, const pktbuf* chain, uint8_t type, uint8_t code,
               const uint8_t* argument);

}  // namespace tessary
