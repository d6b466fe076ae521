// ICMP: input, echo replies, error messages, counters and name tables.
#include "ip/icmp.h"

#include "ip/ip_state.h"
#include "ip/ping.h"
#include "ip/protocols.h"
#include "platform/clock.h"
#include "wire/ip_wire.h"

namespace tessary {

// Indexed by the ICMP type number; the nullptr entries hold the place of types without a name, so
// that "Echo Request" stays at 8.
const char* const icmp_type_names[icmp_types] = {
    "Echo Reply",    nullptr,     nullptr,          "Unreachable",     "Source Quench",
    "Redirect",      nullptr,     nullptr,          "Echo Request",    nullptr,
    nullptr,         "Time Exceeded", "Parameter Problem", "Timestamp", "Timestamp Reply",
    "Information Request", "Information Reply",
};
const char* const unreach_names[unreach_names_count] = {
    "Network", "Host", "Protocol", "Port", "Fragmentation", "Source route",
};
const char* const exceed_names[exceed_names_count] = {"Time-to-live", "Fragment reassembly"};

// None for a type past the table and also for an unnamed one inside it, such as 6, so callers must
// expect none.
const char* icmp_type_name(unsigned type) { return type < icmp_types ? icmp_type_names[type] : nullptr; }
const char* icmp_unreach_name(unsigned code) {
  return code < unreach_names_count ? unreach_names[code] : nullptr;
}
const char* icmp_exceed_name(unsigned code) {
  return code < exceed_names_count ? exceed_names[code] : nullptr;
}

// Takes the chain: every path frees it except an echo request that is answered, where the same
// data becomes the reply and passes to ip_transmit.
void icmp_accept(pktbuf* chain, uint8_t, ipaddr source, ipaddr dest, uint8_t tos, uint16_t length,
                 int broadcast) {
  if (broadcast) {
    ++ip_layer.icmp.counters.bdcsts;
    pktbuf_free_chain(chain);
    return;
  }
  // A message that is all zeros, checksum included, sums to the other form
  // of zero (FFFFh); peers send such an echo reply to an all-zero request.
  uint16_t check = ip_checksum(nullptr, chain, length);
  if (check != 0 && check != 0xffff) {
    ++ip_layer.icmp.counters.chksum_err;
    pktbuf_free_chain(chain);
    return;
  }
  if (length < icmp_wire::header) {  // too short for a header: nothing to act on
    pktbuf_free_chain(chain);
    return;
  }
  icmp_header header{};
  icmp_header_get(header, &chain);
  if (header.type < icmp_types) ++ip_layer.icmp.in_count[header.type];
  switch (header.type) {
    case icmp_echo_reply:
      ping_reply(source, dest, header);
      break;
    case icmp_dest_unreach:
    case icmp_source_quench:
    case icmp_time_exceed: {
      ip_header quoted{};
      // This takes the quoted IP header off the chain, which then begins with the quoted
      // datagram's own data.
      if (ip_header_get(quoted, &chain) < 0) break;
      // About one of this host's echo requests: ping says so. The quoted
      // ICMP header is the request's first 8 bytes.
      if (quoted.protocol == ip_proto_icmp && header.type != icmp_source_quench) {
        // The quote must name this host as sender and hold a whole ICMP header before that header
        // is read; otherwise the message is dropped.
        if (quoted.source == ip_layer.local_address && pktbuf_len(chain) >= icmp_wire::header) {
          icmp_header echo{};
          icmp_header_get(echo, &chain);
          ping_error(quoted.dest, source, header.type, header.code, echo);
        }
        break;
      }
      // The handler only borrows the chain, which is freed below once it returns.
      if (ip_error_handler error = ip_protocol_error_handler(quoted.protocol))
        error(quoted.source, quoted.dest, header.type, header.code, chain);
      break;
    }
    case icmp_echo: {
      // Only the type changes; the other header fields and the data go back as they came, so
      // length still holds.
      header.type = icmp_echo_reply;
      pktbuf* reply = icmp_header_put(header, chain);
      if (!reply) break;
      ++ip_layer.icmp.out_count[icmp_echo_reply];
      // The addresses swap: the reply leaves from the address the request was sent to.
      ip_transmit(dest, source, ip_proto_icmp, tos, 0, reply, length, 0, 0);
      return;
    }
    default:
      break;
  }
  pktbuf_free_chain(chain);
}

namespace {

// Takes a token from the bucket after giving back those grown since the
// last; false when none is left.
bool icmp_error_token() {
  const uint32_t now = ms_count();
  // With nothing spent the clock restarts, so idle time earns no credit beyond a full bucket.
  if (ip_layer.icmp.bucket.spent == 0) {
    ip_layer.icmp.bucket.since_ms = now;
  } else {
    const uint32_t grown = (now - ip_layer.icmp.bucket.since_ms) / icmp_error_interval_ms;
    if (grown >= ip_layer.icmp.bucket.spent) {
      ip_layer.icmp.bucket.spent = 0;
      ip_layer.icmp.bucket.since_ms = now;
    } else {
      ip_layer.icmp.bucket.spent = static_cast<uint16_t>(ip_layer.icmp.bucket.spent - grown);
      // Moves on by whole intervals only, so that a part interval is not lost. With 3 spent and
      // 2.5 intervals gone, 2 tokens come back, 1 stays spent and the half interval counts towards
      // the next.
      ip_layer.icmp.bucket.since_ms += grown * icmp_error_interval_ms;
    }
  }
  if (ip_layer.icmp.bucket.spent >= icmp_error_burst) return false;
  ++ip_layer.icmp.bucket.spent;
  return true;
}

}  // namespace

// Only reads the chain; the caller still owns it and must free it, whatever is returned.
int icmp_error(const ip_header& header, const pktbuf* chain, uint8_t type, uint8_t code,
               const uint8_t* argument) {
  // No error is sent about an ICMP datagram, so errors cannot set off further errors. Tested
  // before the bucket, so these spend no token.
  if (header.protocol == ip_proto_icmp) {
    if (type < icmp_types) ++ip_layer.icmp.out_count[type];
    ++ip_layer.icmp.counters.icmp;
    return -1;
  }
  if (!icmp_error_token()) {
    ++ip_layer.icmp.counters.limited;
    return -1;
  }
  if (type < icmp_types) ++ip_layer.icmp.out_count[type];
  uint16_t have = pktbuf_len(chain);
  uint16_t dlen = have < icmp_wire::quoted_data ? have : icmp_wire::quoted_data;
  if (dlen == 0) return -1;
  pktbuf* copy = pktbuf_copy(chain, dlen);
  if (!copy) return -1;
  pktbuf* quoted = ip_header_put(header, copy);
  if (!quoted) return -1;
  icmp_header ih{};
  ih.type = type;
  ih.code = code;
  // The argument's byte goes in the high half of the 16-bit field, the first byte after the
  // checksum: 20 becomes 1400h.
  if (type == icmp_param_prob && argument) ih.echo_id = static_cast<uint16_t>(*argument << 8);
  pktbuf* message = icmp_header_put(ih, quoted);
  if (!message) {
    // icmp_header_put leaves the data with its caller when it fails, so the quote is freed here.
    pktbuf_free_chain(quoted);
    return -1;
  }
  // The length must match what was built: with no options and 8 data bytes, 8 + 20 + 0 + 8 = 36.
  uint16_t optlen = header.optlen > ip_wire::max_options ? ip_wire::max_options : header.optlen;
  return ip_transmit(ip_layer.local_address, header.source, ip_proto_icmp, header.tos, 0, message,
                     static_cast<uint16_t>(icmp_wire::header + ip_wire::min_header + optlen + dlen), 0, 0);
}

}  // namespace tessary
