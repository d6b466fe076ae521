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

ipaddr addr_parse(const char* text);
const char* addr_format(ipaddr a);
const char* socket_format(const socket& s);
ipaddr host_lookup(const char* name);
uint16_t hex_parse16(const char* text);
uint32_t hex_parse32(const char* text);
void strip_eol(char* text);
int strncase_cmp(const char* a, const char* b, unsigned n);

// Forgets the host cache (start-up state), for tests.
void host_cache_clear();

}  // namespace tessary
