// The clients' texts for a refused open and for a connection's end.
#include "tcp/close_line.h"

#include <cstdio>

#include "ip/icmp.h"
#include "tcp/tcb.h"
#include "tcp/tcp.h"

namespace tessary {

// Codes other than the two named fall to "invalid address". The texts are string literals, so the
// caller must not free them.
const char* tcp_open_error_text(uint16_t code) {
  switch (code) {
    case tcp_err_exists: return "connection already exists";
    case tcp_err_no_memory: return "no space";
    default: return "invalid address";
  }
}

void tcp_print_close_line(const tcb* t) {
  uint8_t reason = t->close_reason;
  // The reason is checked against the table's size before it is used as an index; one beyond it
  // prints "?".
  std::printf("%s (%s", tcp_state_name(t->state), reason < tcp_reason_count ? tcp_reason_names[reason] : "?");
  if (reason == close_icmp) {
    if (t->icmp_type == icmp_dest_unreach) {
      // A code without a name is printed as its number, so an unnamed 99 gives ": code 99
      // unreachable".
      if (const char* name = icmp_unreach_name(t->icmp_code))
        std::printf(": %s unreachable", name);
      else
        std::printf(": code %u unreachable", t->icmp_code);
    } else if (t->icmp_type == icmp_time_exceed) {
      if (const char* name = icmp_exceed_name(t->icmp_code))
        std::printf(": %s time exceeded", name);
      else
        std::printf(": code %u time exceeded", t->icmp_code);
    }
  }
  std::printf(")\n");
}

}  // namespace tessary
