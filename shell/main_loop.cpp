// Start-up, the main loop, its idle pass and the clock pass.
#include "shell/main_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/core_reset.h"
#include "core/core_state.h"
#include "core/name_lookup.h"
#include "core/timer.h"
#include "core/version.h"
#include "ip/ip.h"
#include "ip/ip_reset.h"
#include "ip/ip_state.h"
#include "ip/ping.h"
#include "ip/udp.h"
#include "link/link_reset.h"
#include "link/serial.h"
#include "link/slip.h"
#include "link/slip_line.h"
#include "platform/clock.h"
#include "platform/droot.h"
#include "platform/idle.h"
#include "services/console.h"
#include "services/services_state.h"
#include "services/session.h"
#include "shell/cmd.h"
#include "shell/command_line.h"
#include "shell/editor.h"
#include "shell/shell_reset.h"
#include "shell/shell_state.h"
#include "tcp/input.h"
#include "tcp/iss.h"
#include "tcp/resolver.h"
#include "tcp/ack_batch.h"
#include "tcp/rack.h"
#include "tcp/rto.h"
#include "tcp/tcp_layer_state.h"
#include "tcp/tcp_reset_layer.h"

namespace tessary {

void clock_pass() {
  uint16_t now = bios_tick_count();
  if (!shell_layer.main_loop.clock_started) {
    shell_layer.main_loop.clock_started = true;
    shell_layer.main_loop.last_tick = now;
    return;
  }
  while (shell_layer.main_loop.last_tick != now) {
    ++shell_layer.main_loop.last_tick;
    ++ip_layer.ping.clock;
    timer_tick();
    tcp_layer.iss_counter += tcp_iss_per_tick;
  }
}

void clock_reset() {
  shell_layer.main_loop = main_loop_state{.wait_base = shell_layer.main_loop.wait_base};
}

void idle_pass() {
  ip_loop_poll();
  // The frames of one read are a batch: their acknowledgments go together
  // at its end (every second full segment at once), and out on the line in
  // this pass.
  tcp_ack_batch_begin();
  for (slip_port* iface = core_layer.iface_list; iface; iface = iface->next)
    if (iface->recv) iface->recv(iface);
  if (tcp_ack_batch_end())
    for (slip_port* iface = core_layer.iface_list; iface; iface = iface->next) {
      slip_tx_next(iface);
      serial_flush(iface->line->serial);
    }
  clock_pass();
  // Losses found by time and the retransmission timeouts wait for
  // deadlines finer than a tick.
  rack_poll();
  rto_poll();
  // The name a command waited for has come (or not): the prompt is back.
  if (services_layer.ui_mode == wait_mode && name_lookups_waiting() <= shell_layer.main_loop.wait_base) command_mode();
  // Whatever the pass printed (data shown by a session, a server's log
  // line) reaches the screen now, in one write, whether or not a key comes;
  // printed over the prompt, it is followed by the prompt and the line.
  std::fflush(stdout);
  editor_redraw_after_output();
  dv_pause();
}

void dv_pause() {
  // Work waiting (a datagram on the loopback queue, a frame for the line)
  // means no waiting at all.
  // Nothing needs a tick until the next timer expires; what arrives in
  // between wakes the wait, and the clock is caught up at once so that what
  // it carries (a ping reply's round trip) is timed against the right tick.
  bool busy = ip_layer.loop_queue != nullptr || slip_tx_pending();
  const int rack_ms = rack_ms_to_next();
  const int rto_ms = rto_ms_to_next();
  const int wake_ms = rack_ms < 0 || (rto_ms >= 0 && rto_ms < rack_ms) ? rto_ms : rack_ms;
  idle_wait(busy, busy ? 0 : timer_ticks_to_next(), busy ? -1 : wake_ms);
  clock_pass();
}

namespace {

// The longest line of the startup file, without its line end.
constexpr std::size_t startup_line_max = 510;

// What makes a line unfit to run, or none: a NUL, CR or LF inside it would
// cut the line where it stands, or join two lines into one.
const char* line_fault(const char* line, std::size_t n) {
  if (std::memchr(line, '\0', n)) return "holds a NUL byte";
  if (std::memchr(line, '\r', n) || std::memchr(line, '\n', n)) return "holds a CR or LF inside it";
  return nullptr;
}

// Runs a line of the main table; a line that cannot be split into words
// says why.
int16_t shell_execute(char* line) {
  int16_t result = cmd_execute(main_cmds, line);
  if (const char* fault = cmd_split_fault()) std::printf("%s\n", fault);
  return result;
}

}  // namespace

void run_startup_file(const char* name, bool named) {
  // The default file may be absent; a file the user named is named back
  // with the reason when it cannot be read.
  FILE* f = dos_fopen(name, "r");
  if (!f) {
    if (named) std::printf("Cannot read startup file %s: %s\n", name, std::strerror(errno));
    return;
  }
  // Each line is read whole, whatever bytes it holds; a line that cannot
  // run as it stands is refused whole, and every line that failed is named
  // by the file and its number after what the command said.
  char line[startup_line_max + 2];
  char shown[startup_line_max + 2];
  for (unsigned number = 1;; ++number) {
    std::size_t n = 0;
    bool too_long = false;
    int c = 0;
    while ((c = std::getc(f)) != EOF && c != '\n') {
      if (n < sizeof line - 1)
        line[n++] = static_cast<char>(c);
      else
        too_long = true;
    }
    if (c == EOF && n == 0) break;
    if (n > 0 && line[n - 1] == '\r') --n;  // a DOS line end
    too_long = too_long || n > startup_line_max;
    const char* fault = too_long ? "is too long (510 bytes at most)" : line_fault(line, n);
    line[n] = '\0';
    if (fault) {
      std::printf("Startup file %s, line %u %s; not run\n", name, number, fault);
      continue;
    }
    std::memcpy(shown, line, n + 1);
    if (shell_execute(line) != 0) std::printf("Startup file %s, line %u: %s\n", name, number, shown);
  }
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
    std::printf("No file can be read or written (no startup file, no hosts.net); set TESSARY_ROOT to a "
                "directory that exists.\n");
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
      if (services_layer.ui_mode == wait_mode) {
        // The wait for a name is given up; its command says so.
        std::printf("\n");
        name_lookups_give_up();
        command_mode();
      } else if (services_layer.ui_mode != cmd_mode) {
        std::printf("\n");
        command_mode();
      }
      continue;
    }
    // While a command waits for a name, keys other than F10 are not taken.
    if (services_layer.ui_mode == wait_mode) continue;
    char* line = nullptr;
    int n = line_edit(k, &line);
    if (n > 0 && line) {
      if (services_layer.ui_mode == cmd_mode) {
        // The parser writes terminators into the line; give it a copy with
        // room for one so that a full 256-byte line stays inside.
        char copy[line_buffer_size + 1];
        std::memcpy(copy, line, static_cast<std::size_t>(n));
        auto body = static_cast<std::size_t>(n);
        // A line handed on without its end (a full buffer, Ctrl-V's key)
        // has not moved to a new line on the screen.
        if (copy[body - 1] != '\n') std::printf("\n");
        if (body > 0 && copy[body - 1] == '\n') --body;
        if (body > 0 && copy[body - 1] == '\r') --body;
        copy[body] = '\0';
        unsigned waiting = name_lookups_waiting();
        if (const char* fault = line_fault(copy, body))
          std::printf("The line %s; not run\n", fault);
        else
          shell_execute(copy);
        // A command that waits for a name server goes on when the answer
        // comes; the prompt comes back then.
        if (services_layer.ui_mode == cmd_mode && name_lookups_waiting() > waiting) {
          shell_layer.main_loop.wait_base = waiting;
          services_layer.ui_mode = wait_mode;
        }
        std::fflush(stdout);
      } else if (services_layer.ui_mode == conv_mode && services_layer.current &&
                 services_layer.current->type != sess_free && services_layer.current->parse) {
        services_layer.current->parse(line, n);
      }
      if (services_layer.ui_mode == cmd_mode) console_show_prompt(shell_prompt);
    }
  }
}

}  // namespace tessary
