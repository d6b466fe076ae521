// The servers' time-stamped log line.
#include "services/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "core/addr.h"
#include "core/shown_text.h"
#include "tcp/tcb.h"

namespace tessary {

void log_event(const tcb* t, const char* format, ...) {
  std::time_t now = std::time(nullptr);
  char when[32];
  char* text = std::ctime(&now);
  std::snprintf(when, sizeof when, "%s", text ? text : "");
  strip_eol(when);
  if (t) {
    std::printf("%s %s - ", when, socket_format(t->conn.remote));
  } else {
    std::printf("%s - ", when);
  }
  // Names and words in the text may come from the network: no byte of
  // them reaches the screen as a control.
  char text_in[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text_in, sizeof text_in, format, ap);
  va_end(ap);
  if (n < 0) text_in[0] = '\0';
  char shown[shown_size(sizeof text_in)];
  shown_text(shown, sizeof shown, text_in);
  std::printf("%s\n", shown);
}

}  // namespace tessary
