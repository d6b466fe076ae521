// The event log: one time-stamped line on the console for each thing the
// servers and the guards want the operator to see.
#pragma once

namespace tessary {

struct tcb;

// "<date> <remote socket> - <text>", or "<date> - <text>" without a TCB.
void log_event(const tcb* t, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tessary
