// The ip command: address, status, ttl and the reassembly's limit.
#include "ip/ip_cmd.h"

#include <cstdio>
#include <cstdlib>

#include "core/cmd_table.h"
#include "core/name_lookup.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "ip/reasm.h"
#include "ip/udp.h"

namespace tessary {

namespace {

// Implements the subcommands that show or change IP's settings and print its counters. cmd_ip
// passes the arguments to subcmd with the table ip_cmds, and the handlers work directly on the IP
// layer's global variables. Setting the address goes through name_lookup, which answers by calling
// address_named; address_result carries the outcome back to ip_address when that answer came
// during the call.
int16_t address_result = 0;  // of the last address whose name came at once

void address_named(void*, const name_result& r) {
  if (r.status != name_found || r.address == 0) {
    name_report_failure(r, "Unknown host %s\n");
    address_result = 1;
  } else {
    ip_layer.local_address = r.address;
    address_result = 0;
  }
  std::fflush(stdout);
}

int16_t ip_address(int argc, char** argv) {
  if (argc < 2) {
    std::printf("%s\n", addr_format(ip_layer.local_address));
    return 0;
  }
  if (name_lookup(argv[1], address_named, nullptr)) return 0;
  return address_result;
}

int16_t ip_ttl(int argc, char** argv) {
  if (argc < 2) {
    std::printf("%u\n", unsigned{ip_layer.default_ttl});
    return 0;
  }
  uint32_t ttl = 0;
  if (!value_word(argv[1], 1, 255, &ttl)) return 1;
  ip_layer.default_ttl = static_cast<uint8_t>(ttl);
  return 0;
}

// The most the reassembly may hold, in bytes; at least one unit.
int16_t ip_reasm(int argc, char** argv) {
  if (argc < 2) {
    std::printf("%lu\n", static_cast<unsigned long>(ip_layer.reasm.max_bytes));
    return 0;
  }
  uint32_t v = 0;
  if (!value_word(argv[1], 1, 0xFFFFFFFFu, &v)) return 1;
  ip_layer.reasm.max_bytes = v;
  return 0;
}

int16_t ip_status(int, char**) {
  const ip_counters_t& ip = ip_layer.counters;
  std::printf("IP: total %ld runt %u len err %u vers err %u", static_cast<long>(ip.total), unsigned{ip.runt},
              unsigned{ip.len_err}, unsigned{ip.vers_err});
  std::printf(" chksum err %u badproto %u\n", unsigned{ip.chksum_err}, unsigned{ip.badproto});
  if (ip_layer.reasm.list) {
    std::printf("Reassembly fragments:\n");
    for (const reasm_entry* e = ip_layer.reasm.list; e; e = e->next) {
      std::printf("src %s", addr_format(e->source));
      std::printf(" dest %s", addr_format(e->dest));
      unsigned long left = e->timer.state == timer_running ? e->timer.count : 0;
      std::printf(" id %u pctl %u time %lu len %u\n", unsigned{e->id}, unsigned{e->protocol}, left,
                  unsigned{e->length});
      for (const frag_entry* f = e->fragments; f; f = f->next)
        std::printf(" offset %u last %u\n", unsigned{f->offset}, unsigned{f->last});
    }
  }
  const icmp_counters_t& icmp = ip_layer.icmp.counters;
  std::printf("ICMP: chksum err %u no space %u icmp %u bdcsts %u limited %u\n", unsigned{icmp.chksum_err},
              unsigned{icmp.no_space}, unsigned{icmp.icmp}, unsigned{icmp.bdcsts}, unsigned{icmp.limited});
  std::printf("type  rcvd  sent\n");
  for (unsigned t = 0; t < icmp_types; ++t) {
    if (ip_layer.icmp.in_count[t] == 0 && ip_layer.icmp.out_count[t] == 0) continue;
    std::printf("%-6u%-6u%-6u", t, unsigned{ip_layer.icmp.in_count[t]}, unsigned{ip_layer.icmp.out_count[t]});
    if (const char* name = icmp_type_name(t)) std::printf("  %s", name);
    std::printf("\n");
  }
  const udp_counters_t& udp = ip_layer.udp.counters;
  std::printf("UDP: rcvd %lu sent %lu chksum err %u len err %u no port %u\n",
              static_cast<unsigned long>(udp.rcvd), static_cast<unsigned long>(udp.sent), unsigned{udp.chksum_err},
              unsigned{udp.len_err}, unsigned{udp.no_port});
  return 0;
}

}  // namespace

// The row with the null name ends the table. Its text lists the subcommands by hand, so a new row
// needs its name added there too.
const cmd_entry ip_cmds[] = {
    {"address", ip_address, 0, nullptr, nullptr},
    {"status", ip_status, 0, nullptr, nullptr},
    {"ttl", ip_ttl, 0, nullptr, nullptr},
    {"reasm", ip_reasm, 0, nullptr, nullptr},
    {nullptr, nullptr, 0, "ip subcommands: address status ttl reasm", nullptr},
};

int16_t cmd_ip(int argc, char** argv) { return subcmd(ip_cmds, argc, argv); }

}  // namespace tessary
