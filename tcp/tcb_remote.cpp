// The remote socket of a connection, for the log line.
#include "tcp/tcb_remote.h"

#include "tcp/tcb.h"

namespace tessary {

socket tcb_remote_socket(const tcb* t) { return t ? t->conn.remote : socket{0, 0}; }

}  // namespace tessary
