// The servers' time-stamped log line.
#include "shell/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "core/addr.h"
#include "tcp/tcb.h"

namespace tessary {

void log_event(const tcb* t, const char* format, ...) {
  std::time_t now = std::time(nullptr);
  char when[32];
  // ctime ends its text with a newline, which strip_eol takes off the copy so that the event stays
  // on one line. A null result gives an empty date.
  char* text = std::ctime(&now);
  std::snprintf(when, sizeof when, "%s", text ? text : "");
  strip_eol(when);
  if (t) {
    std::printf("%s %s - ", when, socket_format(t->conn.remote));
  } else {
    std::printf("%s - ", when);
  }
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::printf("\n");
}

}  // namespace tessary
