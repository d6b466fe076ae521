// Host names to addresses for every command that takes one. A bracketed
// dotted quad and the names of hosts.net are answered at once; any other
// name goes to the name service that the resolver installs at start-up,
// whose answer comes later, from the main loop. The caller goes on in its
// done function either way.
#pragma once
#include <cstdint>

#include "core/addr.h"

namespace tessary {

// Where an answer came from.
enum : uint8_t { name_from_table = 0, name_from_cache = 1, name_from_server = 2, name_from_brackets = 3 };
// How a lookup ended.
enum : uint8_t {
  name_found = 0,
  name_unknown = 1,    // no such name (or no name service to ask)
  name_no_answer = 2,  // the name servers did not answer in time
  name_failed = 3,     // the name servers could not answer
  name_given_up = 4,   // the user gave up the wait
  name_bad_address = 5,  // in brackets, but not four numbers from 0 to 255
};

struct name_result {
  uint8_t status;
  uint8_t source;         // name_found: where it came from
  ipaddr address;         // name_found
  ipaddr server;          // name_from_server: the server that answered
  uint32_t ttl;           // seconds the answer is kept (cache and server)
  const char* name;       // as asked
  const char* canonical;  // the name the answer belongs to (after aliases), or none
};

using name_done = void (*)(void* arg, const name_result& result);

// What the resolver hands down.
struct name_service {
  // Starts a lookup of a name that hosts.net does not hold. Calls done and
  // returns false when the answer is at hand (the cache, no servers, a name
  // that cannot be asked); true when the answer will come.
  bool (*start)(const char* name, name_done done, void* arg);
  // Lookups still waiting for their answer.
  unsigned (*waiting)();
  // Ends every waiting lookup: each done is called with name_given_up.
  void (*give_up)();
};

// Installs the name service (null: none, hosts.net only).
void name_service_install(const name_service* service);
// Looks the name up; true when the answer is awaited (done not yet called).
bool name_lookup(const char* name, name_done done, void* arg);
unsigned name_lookups_waiting();
void name_lookups_give_up();
// Prints what went wrong with a lookup that found nothing: unknown_format
// (one %s, the name) for a name that does not exist; the name service's own
// texts for a timeout, a failure or a wait given up.
void name_report_failure(const name_result& result, const char* unknown_format);

}  // namespace tessary
