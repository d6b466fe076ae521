// The event log: one time-stamped line on the console for each thing the
// servers and the guards want the operator to see.
#pragma once

namespace tessary {

struct tcb;

// "<date> <remote socket> - <text>", or "<date> - <text>" without a TCB.
// The text is shown as core/shown_text.h shows bytes from the network,
// and cut at 1023 bytes before that.
void log_event(const tcb* t, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tessary
