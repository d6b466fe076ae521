// The dns command (name servers, search domain, status and cache) and the
// lookup command, which shows what a name resolves to and where the answer
// came from.
#include "tcp/resolver_cmd.h"

#include <cstdio>
#include <cstring>

#include "core/cmd_table.h"
#include "core/name_lookup.h"
#include "tcp/resolver.h"
#include "tcp/resolver_cache.h"
#include "tcp/tcp_layer_state.h"
#include "wire/dns_message.h"

namespace tessary {

namespace {

// A dotted quad, bracketed or not; 0 when the text is anything else.
ipaddr server_address(const char* text) {
  // Skips an opening bracket; the loop below stops at the closing one or at the end of the text.
  const char* p = text[0] == '[' ? text + 1 : text;
  unsigned dots = 0;
  bool digit = false;
  for (const char* q = p; *q && *q != ']'; ++q) {
    // Each dot needs a digit since the last one, so "10..0.1" is refused at its second dot.
    if (*q == '.') {
      if (!digit) return 0;
      ++dots;
      digit = false;
    } else if (*q >= '0' && *q <= '9') {
      digit = true;
    } else {
      return 0;
    }
  }
  // Three dots and a digit after the last make four parts; "10.0.1" has two dots and gives 0. How
  // large each number is does not matter to this check.
  if (dots != 3 || !digit) return 0;
  return addr_parse(p);
}

int16_t dns_server(int argc, char** argv) {
  resolver_settings& settings = tcp_layer.resolver.settings;
  if (argc < 2) {
    std::printf("Name servers:");
    if (settings.server_count == 0) std::printf(" none");
    for (unsigned i = 0; i < settings.server_count; ++i) std::printf(" %s", addr_format(settings.servers[i]));
    std::printf("\n");
    return 0;
  }
  // The word counts only when it stands alone; among addresses it goes to server_address and is
  // refused as a bad one.
  if (argc == 2 && std::strcmp(argv[1], "none") == 0) {
    settings.server_count = 0;
    return 0;
  }
  if (argc - 1 > resolver_servers_max) {
    std::printf("At most %d name servers\n", resolver_servers_max);
    return 1;
  }
  // The addresses are gathered here first, so one bad argument returns with the old list and its
  // count untouched.
  ipaddr given[resolver_servers_max] = {};
  for (int i = 1; i < argc; ++i) {
    given[i - 1] = server_address(argv[i]);
    if (given[i - 1] == 0) {
      std::printf("Bad name server address %s\n", argv[i]);
      return 1;
    }
  }
  for (int i = 0; i < argc - 1; ++i) settings.servers[i] = given[i];
  settings.server_count = static_cast<uint8_t>(argc - 1);
  return 0;
}

int16_t dns_domain(int argc, char** argv) {
  resolver_settings& settings = tcp_layer.resolver.settings;
  if (argc < 2) {
    std::printf("Search domain: %s\n", settings.domain[0] ? settings.domain : "none");
    return 0;
  }
  // An empty string is how the settings say there is no search domain, and candidate_name then
  // tries only the name as given.
  if (std::strcmp(argv[1], "none") == 0) {
    settings.domain[0] = '\0';
    return 0;
  }
  // Room is kept for a one-label name in front of it.
  if (!dns_name_valid(argv[1]) || std::strlen(argv[1]) > dns_name_text - 3) {
    std::printf("Bad domain name %s\n", argv[1]);
    return 1;
  }
  std::strcpy(settings.domain, argv[1]);
  // A final dot is dropped, so "example.com." is stored as "example.com". candidate_name puts its
  // own dot between name and domain, and the name it builds then has no dot at the end.
  std::size_t n = std::strlen(settings.domain);
  if (settings.domain[n - 1] == '.') settings.domain[n - 1] = '\0';
  return 0;
}

int16_t dns_status(int, char**) {
  // With a count of 1 both handlers only print their setting and return before they touch argv, so
  // a null argv will do.
  dns_server(1, nullptr);
  dns_domain(1, nullptr);
  const resolver_counters_t& c = tcp_layer.resolver.counters;
  std::printf("DNS: queries %lu tcp %lu answers %lu ignored %u timeouts %u failures %u\n",
              static_cast<unsigned long>(c.queries), static_cast<unsigned long>(c.streams),
              static_cast<unsigned long>(c.answers), unsigned{c.ignored}, unsigned{c.timeouts}, unsigned{c.failures});
  bool heading = false;
  for (const auto& e : tcp_layer.resolver.cache) {
    // Expired entries stay in the table until a find or a put comes across them. They are passed
    // over here, not freed, and the heading waits for the first live entry, so a cache without one
    // prints nothing.
    if (!e.name || resolver_cache_left(e) == 0) continue;
    if (!heading) std::printf("Cache:\n");
    heading = true;
    std::printf("%-32s %-15s %6lu s\n", e.name, addr_format(e.address),
                static_cast<unsigned long>(resolver_cache_left(e)));
  }
  return 0;
}

}  // namespace

// The last row has no name and carries the list of subcommands as text, so a new subcommand needs
// both a row and a word there.
const cmd_entry dns_cmds[] = {
    {"server", dns_server, 0, nullptr, nullptr},
    {"domain", dns_domain, 0, nullptr, nullptr},
    {"status", dns_status, 0, nullptr, nullptr},
    {nullptr, nullptr, 0, "dns subcommands: server domain status", nullptr},
};

namespace {

// Carries the outcome from lookup_done to cmd_lookup when the answer comes before name_lookup
// returns: 0 for found, 1 for failed.
int16_t lookup_result = 0;  // of the last lookup answered

// Runs either inside name_lookup, as for a cached name, or later when a reply or a timeout ends
// the lookup. The resolver frees its record right after this call, so the texts in r must be used
// here and not kept.
void lookup_done(void*, const name_result& r) {
  if (r.status != name_found) {
    name_report_failure(r, "Unknown host %s\n");
    lookup_result = 1;
    std::fflush(stdout);
    return;
  }
  lookup_result = 0;
  std::printf("%s is %s", r.name, addr_format(r.address));
  // The second name is shown only when it differs from the one asked, as after following an alias.
  if (r.canonical && !dns_name_equal(r.canonical, r.name)) std::printf(" (%s)", r.canonical);
  switch (r.source) {
    case name_from_table:
      std::printf(", from hosts.net\n");
      break;
    case name_from_brackets:
      std::printf(", an address in brackets\n");
      break;
    case name_from_cache:
      std::printf(", from the cache (%lu s left)\n", static_cast<unsigned long>(r.ttl));
      break;
    // Only an answer fresh from a server has r.server filled in by the resolver. Its ttl is the
    // smallest met along the alias chain, while for a cached answer it is the time left.
    default:
      std::printf(", from name server %s (kept %lu s)\n", addr_format(r.server), static_cast<unsigned long>(r.ttl));
      break;
  }
  std::fflush(stdout);
}

}  // namespace

int16_t cmd_dns(int argc, char** argv) { return subcmd(dns_cmds, argc, argv); }

int16_t cmd_lookup(int, char** argv) {
  // True means the lookup is still waiting: the command returns 0 and lookup_done prints the
  // outcome later. Otherwise lookup_done has already run and its result is the command's.
  if (name_lookup(argv[1], lookup_done, nullptr)) return 0;
  return lookup_result;
}

}  // namespace tessary
