// Name service messages: the query this host asks and the checks and
// reading of a reply. Pure code over byte buffers; the resolver that sends
// and waits lives with TCP.
//
// A reply is taken only as the answer to the query it names: the same
// identifier, a response to a standard query, the one question asked
// (name, type A, class IN). Every length is checked against the message
// before use: labels of at most 63 bytes, names of at most 255, compression
// pointers followed at most dns_max_jumps times, each resource record
// inside the message.
#pragma once
#include <cstdint>

#include "core/addr.h"

namespace tessary {

constexpr uint16_t dns_port = 53;
constexpr uint16_t dns_header_size = 12;
constexpr uint16_t dns_udp_max = 512;      // the most a reply over UDP carries
constexpr unsigned dns_max_name = 255;     // bytes of a name on the wire
constexpr unsigned dns_max_label = 63;
constexpr unsigned dns_name_text = 254;    // room for a name as text, terminator included
constexpr unsigned dns_max_jumps = 32;     // compression pointers followed in one name
constexpr unsigned dns_max_aliases = 8;    // CNAME records followed for one name
constexpr uint32_t dns_max_ttl = 86400;    // answers are kept a day at most

constexpr uint16_t dns_type_a = 1;
constexpr uint16_t dns_type_cname = 5;
constexpr uint16_t dns_class_in = 1;

// What a reply says about the name asked.
enum : uint8_t {
  dns_answer = 0,       // address holds its A record
  dns_alias = 1,        // the CNAME chain ends at target, which needs a query of its own
  dns_no_name = 2,      // the name does not exist (NXDOMAIN)
  dns_no_data = 3,      // the name exists but has no address
  dns_truncated = 4,    // cut short (TC): ask again over TCP
  dns_server_fail = 5,  // the server could not answer (SERVFAIL, REFUSED, ...)
  dns_mismatch = 6,     // not the answer to this query: to be ignored
  dns_malformed = 7,    // a length or a name past the message or its limits
  dns_alias_loop = 8,   // more than dns_max_aliases CNAME records, or a loop
};

struct dns_reply {
  uint8_t result;
  uint8_t rcode;
  uint8_t aliases;          // CNAME records followed
  ipaddr address;           // dns_answer
  uint32_t ttl;             // the smallest TTL on the way to the answer
  char target[dns_name_text];  // the name the chain ends at (the canonical name)
};

// The text of a name checked and made ready to ask: a trailing dot taken
// off, labels of 1 to 63 bytes of printable characters, at most 253
// characters. False when it cannot be asked.
bool dns_name_valid(const char* name);
// Builds a standard query with recursion desired for the A record of name
// into out; its length, or 0 when the name is not valid or out is too small.
uint16_t dns_query_build(uint8_t* out, uint16_t room, uint16_t id, const char* name);
// Reads msg (len bytes) as the reply to query id for name.
void dns_reply_parse(const uint8_t* msg, uint16_t len, uint16_t id, const char* name, dns_reply& out);
// Name text comparison as the name service has it (ASCII, without regard
// to case; a trailing dot on either ignored).
bool dns_name_equal(const char* a, const char* b);

}  // namespace tessary
