// Host names to addresses: brackets and hosts.net here, the rest through
// the installed name service.
#include "core/name_lookup.h"

#include <cstdio>

namespace tessary {

namespace {
// Settles a host name on the spot when brackets or the host table give an address, and otherwise
// hands the question to the installed service. Without a service, such a name ends as unknown. The
// wrappers below test both this shared pointer and the member they call, so a service may leave
// members null.
const name_service* installed = nullptr;
}  // namespace

void name_service_install(const name_service* service) { installed = service; }

bool name_lookup(const char* name, name_done done, void* arg) {
  name_result r{};
  r.name = name ? name : "";
  // A bracketed address that is no address is said so, never wrapped into
  // another host's.
  ipaddr quad = 0;
  if (name && name[0] == '[' && !addr_bracketed(name, &quad)) {
    r.status = name_bad_address;
    done(arg, r);
    return false;
  }
  if (ipaddr a = host_lookup(name)) {
    r.status = name_found;
    r.source = name[0] == '[' ? name_from_brackets : name_from_table;
    r.address = a;
    done(arg, r);
    return false;
  }
  // A bracketed quad is never asked of a server.
  if (name && name[0] != '[' && installed && installed->start) return installed->start(name, done, arg);
  r.status = name_unknown;
  done(arg, r);
  return false;
}

unsigned name_lookups_waiting() { return installed && installed->waiting ? installed->waiting() : 0; }

void name_lookups_give_up() {
  if (installed && installed->give_up) installed->give_up();
}

void name_report_failure(const name_result& result, const char* unknown_format) {
  switch (result.status) {
    case name_found:
      return;
    case name_no_answer:
      std::printf("No answer from the name servers for %s\n", result.name);
      return;
    case name_failed:
      std::printf("The name servers could not look up %s\n", result.name);
      return;
    case name_given_up:
      std::printf("Lookup of %s given up\n", result.name);
      return;
    case name_bad_address:
      std::printf("Bad address %s: four numbers from 0 to 255, such as [10.0.0.1]\n", result.name);
      return;
    default:
      std::printf(unknown_format, result.name);
      return;
  }
}

}  // namespace tessary
