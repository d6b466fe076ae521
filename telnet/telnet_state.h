// The Telnet layer's mutable state as one record: the server's listener
// and the caps its start line sets.
#pragma once

#include "services/session.h"
#include "telnet/server_guard.h"

namespace tessary {

struct tcb;

struct telnet_state {
  tcb* listener = nullptr;  // the server's listener, or none while stopped
  telnetd_limits limit{nsessions, nsessions, 60};
};

extern telnet_state telnet_layer;

}  // namespace tessary
