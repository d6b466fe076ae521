// What a running transfer shows of itself.
#include "ftp/ftp_client_progress.h"

#include <cstdio>
#include <cstring>

#include "ftp/ftp.h"
#include "ftp/ftp_client_state.h"
#include "ftp/ftp_state.h"
#include "platform/clock.h"
#include "platform/console_io.h"
#include "services/services_state.h"
#include "services/session.h"

namespace tessary {
namespace {

ftpc_progress* progress_of(ftp* f) { return f && f->client ? &f->client->progress : nullptr; }

// The screen shows this transfer: its session is current and the user is
// in it, and the console is a terminal.
bool on_screen(const ftp* f) {
  const session* s = services_layer.current;
  return services_layer.ui_mode == conv_mode && s && s->cb == f && con_is_terminal();
}

// Bytes a second from bytes in ms milliseconds (less than a millisecond
// counts as one).
uint32_t rate_of(uint32_t bytes, uint32_t ms) {
  uint64_t r = uint64_t{bytes} * 1000 / (ms ? ms : 1);
  return r > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(r);
}

void draw(ftpc_progress* p, uint32_t now) {
  uint32_t ms = now - p->start_ms;
  uint32_t rate = rate_of(p->bytes, ms);
  char text[128];
  int n;
  if (p->total) {
    n = std::snprintf(text, sizeof text, "%lu of %lu bytes, %lu bytes/s", static_cast<unsigned long>(p->bytes),
                      static_cast<unsigned long>(p->total), static_cast<unsigned long>(rate));
    if (rate && p->bytes <= p->total && n > 0 && n < static_cast<int>(sizeof text))
      n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ", %lu s left",
                         static_cast<unsigned long>((p->total - p->bytes) / rate));
  } else {
    n = std::snprintf(text, sizeof text, "%lu bytes, %lu bytes/s", static_cast<unsigned long>(p->bytes),
                      static_cast<unsigned long>(rate));
  }
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof text)) n = static_cast<int>(sizeof text) - 1;
  // A shorter line than the last one blanks what is left of it.
  std::printf("\r%s%*s", text, ftp_layer.drawn_width > n ? ftp_layer.drawn_width - n : 0, "");
  std::fflush(stdout);
  ftp_layer.drawn_width = n;
  p->drawn = 1;
  p->last_draw_ms = now;
}

}  // namespace

void ftpc_progress_start(ftp* f) {
  ftpc_progress* p = progress_of(f);
  if (!p) return;
  uint32_t total = p->total;
  *p = ftpc_progress{};
  p->total = total;
  // A listing shown on the screen is its own progress.
  if (f->fp == stdout) return;
  p->running = 1;
  p->start_ms = ms_count();
  p->last_draw_ms = p->start_ms - ftpc_redraw_ms;
}

void ftpc_progress_bytes(ftp* f, uint32_t bytes) {
  ftpc_progress* p = progress_of(f);
  if (!p || !p->running) return;
  p->bytes = bytes;
  if (!on_screen(f)) return;
  if (f->client->hash) {
    uint32_t due = bytes / ftpc_hash_bytes;
    if (due > p->hashes) {
      for (uint32_t i = p->hashes; i < due; ++i) std::putchar('#');
      p->hashes = due;
      p->drawn = 1;
      std::fflush(stdout);
    }
    return;
  }
  uint32_t now = ms_count();
  if (bytes != 0 && now - p->last_draw_ms >= ftpc_redraw_ms) draw(p, now);
}

void ftpc_progress_clear(ftp* f) {
  ftpc_progress* p = progress_of(f);
  if (!p || !p->drawn) return;
  if (p->hashes)
    std::printf("\n");
  else
    std::printf("\r%*s\r", ftp_layer.drawn_width, "");
  p->drawn = 0;
  p->hashes = 0;
  ftp_layer.drawn_width = 0;
}

void ftpc_progress_report(ftp* f, uint32_t bytes) {
  ftpc_progress* p = progress_of(f);
  if (!p || !p->running) return;
  p->running = 0;
  if (!on_screen(f)) return;
  uint32_t ms = ms_count() - p->start_ms;
  std::printf("%lu bytes in %lu.%03lu s, %lu bytes/s\n", static_cast<unsigned long>(bytes),
              static_cast<unsigned long>(ms / 1000), static_cast<unsigned long>(ms % 1000),
              static_cast<unsigned long>(rate_of(bytes, ms)));
}

void ftpc_progress_stop(ftp* f) {
  ftpc_progress* p = progress_of(f);
  if (!p) return;
  ftpc_progress_clear(f);
  p->running = 0;
  p->total = 0;
}

}  // namespace tessary
