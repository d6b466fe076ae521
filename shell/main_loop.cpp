// Start-up, the main loop, its idle pass and the clock pass.
#include "shell/main_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/core_reset.h"
#include "core/name_lookup.h"
#include "core/timer.h"
#include "core/version.h"
#include "ip/ip.h"
#include "ip/ip_reset.h"
#include "ip/ping.h"
#include "ip/udp.h"
#include "link/link_reset.h"
#include "link/slip.h"
#include "link/serial.h"
#include "platform/clock.h"
#include "platform/droot.h"
#include "platform/idle.h"
#include "shell/cmd.h"
#include "shell/command_line.h"
#include "shell/console.h"
#include "shell/editor.h"
#include "shell/session.h"
#include "tcp/input.h"
#include "shell/shell_reset.h"
#include "tcp/iss.h"
#include "tcp/resolver.h"
#include "tcp/ack_batch.h"
#include "tcp/tcp_reset_layer.h"

namespace tessary {

namespace {
bool clock_started = false;
uint16_t last_tick = 0;
unsigned wait_base = 0;  // lookups that were waiting before the one the prompt waits for
}  // namespace

void clock_pass() {
  uint16_t now = bios_tick_count();
  if (!clock_started) {
    clock_started = true;
    last_tick = now;
    return;
  }
  while (last_tick != now) {
    ++last_tick;
    ++ping_clock;
    timer_tick();
    tcp_iss_counter += tcp_iss_per_tick;
  }
}

void clock_reset() {
  clock_started = false;
  last_tick = 0;
}

void idle_pass() {
  ip_loop_poll();
  // The frames of one read are a batch: their acknowledgments go together
  // at its end (every second full segment at once), and out on the line in
  // this pass.
  tcp_ack_batch_begin();
  for (slip_port* iface = iface_list; iface; iface = iface->next)
    if (iface->recv) iface->recv(iface);
  if (tcp_ack_batch_end())
    for (slip_port* iface = iface_list; iface; iface = iface->next) {
      slip_tx_next(iface->dev);
      serial_flush(iface->dev);
    }
  clock_pass();
  // The name a command waited for has come (or not): the prompt is back.
  if (ui_mode == wait_mode && name_lookups_waiting() <= wait_base) command_mode();
  // Whatever the pass printed (data shown by a session, a server's log
  // line) reaches the screen now, in one write, whether or not a key comes.
  std::fflush(stdout);
  dv_pause();
}

void dv_pause() {
  // Work waiting (a datagram on the loopback queue, a frame for the line)
  // means no waiting at all.
  // Nothing needs a tick until the next timer expires; what arrives in
  // between wakes the wait, and the clock is caught up at once so that what
  // it carries (a ping reply's round trip) is timed against the right tick.
  bool busy = ip_loop_queue != nullptr || slip_tx_pending();
  idle_wait(busy, busy ? 0 : timer_ticks_to_next());
  clock_pass();
}

void run_startup_file(const char* name, bool named) {
  // The default file may be absent; a file the user named is named back
  // with the reason when it cannot be read.
  FILE* f = dos_fopen(name, "r");
  if (!f) {
    if (named) std::printf("Cannot read startup file %s: %s\n", name, std::strerror(errno));
    return;
  }
  char line[512];
  while (std::fgets(line, sizeof line, f)) cmd_execute(main_cmds, line);
  if (named && std::ferror(f)) std::printf("Cannot read startup file %s: %s\n", name, std::strerror(errno));
  std::fclose(f);
}

int tessary_main(int argc, char** argv) {
  if (int status = command_line_options(argc, argv); status >= 0) return status;
  console_init();
  std::printf("Tessary v%s\n", version_text);
  std::printf("A TCP/IP host for one serial line, with SLIP framing.\n");
  std::printf("Type \"?\" for the commands; F10 returns to this prompt.\n");
  std::fflush(stdout);
  sessions_init();
  tcp_iss_init();
  tcp_register();
  udp_register();
  resolver_install();
  if (!droot_init()) {
    int e = errno;
    std::printf("Cannot open the drive root %s: %s\n", droot_name(), std::strerror(e));
  }
  // Every layer starts from its reset state, the lowest first.
  core_reset();
  link_reset();
  ip_reset();
  tcp_reset_layer();
  shell_reset();
  const char* named = command_line_startup_file(argc, argv);
  run_startup_file(named ? named : startup_file, named != nullptr);
  command_mode();
  for (;;) {
    int16_t k = kb_poll();
    if (k == key_none) {
      idle_pass();
      continue;
    }
    if (k == key_f10) {
      if (ui_mode == wait_mode) {
        // The wait for a name is given up; its command says so.
        std::printf("\n");
        name_lookups_give_up();
        command_mode();
      } else if (ui_mode != cmd_mode) {
        std::printf("\n");
        command_mode();
      }
      continue;
    }
    // While a command waits for a name, keys other than F10 are not taken.
    if (ui_mode == wait_mode) continue;
    char* line = nullptr;
    int n = line_edit(k, &line);
    if (n > 0 && line) {
      if (ui_mode == cmd_mode) {
        // The parser writes terminators into the line; give it a copy with
        // room for one so that a full 256-byte line stays inside.
        char copy[line_buffer_size + 1];
        std::memcpy(copy, line, static_cast<std::size_t>(n));
        copy[n] = '\0';
        unsigned waiting = name_lookups_waiting();
        cmd_execute(main_cmds, copy);
        // A command that waits for a name server goes on when the answer
        // comes; the prompt comes back then.
        if (ui_mode == cmd_mode && name_lookups_waiting() > waiting) {
          wait_base = waiting;
          ui_mode = wait_mode;
        }
        std::fflush(stdout);
      } else if (ui_mode == conv_mode && current && current->type != sess_free && current->parse) {
        current->parse(line, n);
      }
      if (ui_mode == cmd_mode) {
        std::printf("tessary> ");
        std::fflush(stdout);
      }
    }
  }
}

}  // namespace tessary
