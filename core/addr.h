// Addresses, sockets, the host table and the small text helpers.
#pragma once
#include <cstdint>

namespace tessary {

using ipaddr = uint32_t;  // host order; first dotted octet most significant

struct socket {
  ipaddr address;
  uint16_t port;
};

inline bool operator==(const socket& a, const socket& b) {
  return a.address == b.address && a.port == b.port;
}

constexpr const char* hosts_file = "/hosts.net";

// A dotted quad: four decimal numbers from 0 to 255 joined by dots; false
// for anything else ("300.1.1.1", "1.2", "1.2.3" and a fifth part stop at
// the part that is wrong). *end is where the quad ends.
bool addr_quad(const char* text, ipaddr* address, const char** end);
// A quad that ends the text, or ends at a ']' or a blank; 0 otherwise.
ipaddr addr_parse(const char* text);
// "[a.b.c.d]" (the closing bracket may be left off), nothing after it.
bool addr_bracketed(const char* text, ipaddr* address);
const char* addr_format(ipaddr a);
const char* socket_format(const socket& s);
ipaddr host_lookup(const char* name);
uint16_t hex_parse16(const char* text);
uint32_t hex_parse32(const char* text);
void strip_eol(char* text);
int strncase_cmp(const char* a, const char* b, unsigned n);

// The host table's share of the core's state (core/core_state.h): the last
// name host_lookup found in hosts.net, and its address.
struct host_cache {
  char* name = nullptr;
  ipaddr addr = 0;
};

// Forgets the host cache (start-up state).
void host_cache_clear();

}  // namespace tessary
