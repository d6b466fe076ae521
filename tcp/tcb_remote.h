// The remote socket of a connection, for the log line.
#pragma once
#include "core/addr.h"

namespace tessary {

struct tcb;
socket tcb_remote_socket(const tcb* t);

}  // namespace tessary
