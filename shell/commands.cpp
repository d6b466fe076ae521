// The main command table and the shell's own commands.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "files/dir.h"
#include "ftp/ftp_client.h"
#include "ftp/ftpd.h"
#include "ip/ip_cmd.h"
#include "ip/ping.h"
#include "link/line_cmd.h"
#include "link/serial.h"
#include "platform/exit.h"
#include "services/console.h"
#include "services/session.h"
#include "services/services_state.h"
#include "shell/attach.h"
#include "shell/cmd.h"
#include "shell/terminal.h"
#include "tcp/resolver_cmd.h"
#include "tcp/tcp_cmd.h"
#include "telnet/telnet.h"

namespace tessary {

// The order decides prefix matches and the ? listing.
const cmd_entry main_cmds[] = {
    {"", cmd_go_to_session, 0, nullptr, nullptr},
    {"attach", cmd_attach, 2, "attach port <comm> <mtu> [slip|cslip|adaptive]", nullptr},
    {"baud", cmd_baud, 0, "baud [rate]", nullptr},
    {"close", cmd_close, 0, "close [n]", nullptr},
    {"dir", cmd_dir, 0, "dir [-w|/w] [pattern]", nullptr},
    {"dns", cmd_dns, 0, "dns <subcommand> [words]", nullptr},
    {"echo", cmd_echo, 0, "echo [refuse|accept]", "echo [refuse|accept]"},
    {"eol", cmd_eol, 0, "eol [unix|standard]", "eol options: unix, standard"},
    {"exit", cmd_exit, 0, "exit", nullptr},
    {"ftp", cmd_ftp, 2, "ftp <address> [port]", nullptr},
    {"hostname", cmd_hostname, 0, "hostname [name]", nullptr},
    // After hostname, so that "h" and "ho" still reach it.
    {"help", cmd_help, 0, "help [command]", nullptr},
    {"kick", cmd_kick, 0, "kick [n]", nullptr},
    {"ip", cmd_ip, 0, "ip <subcommand> [words]", nullptr},
    {"lookup", cmd_lookup, 2, "lookup <host>", nullptr},
    // After lookup, so that "l" still reaches it.
    {"line", cmd_line, 0, "line", nullptr},
    {"memstat", cmd_memstat, 0, "memstat", nullptr},
    {"modem", cmd_modem, 0, "modem", nullptr},
    {"ping", cmd_ping, 0, "ping [<host> [interval] | clear]", nullptr},
    {"play", cmd_play, 2, "play <filename>", nullptr},
    {"record", cmd_record, 0, "record [file|off]", nullptr},
    {"reset", cmd_reset, 0, "reset [n]", nullptr},
    {"session", cmd_session, 0, "session [n]", nullptr},
    {"start", cmd_start, 0, "start <servername> [port] [word n]...", nullptr},
    {"stop", cmd_stop, 0, "stop <servername>", nullptr},
    {"tcp", cmd_tcp, 0, "tcp <subcommand> [words]", nullptr},
    {"telnet", cmd_telnet, 2, "telnet <address> [port]", nullptr},
    {"upload", cmd_upload, 0, "upload [file|stop]", nullptr},
    {"?", cmd_help, 0, "? [command]", nullptr},
    {nullptr, nullptr, 0, "Unknown command; type \"?\" for list", nullptr},
};

// The row with the null name ends the table, and its usage is the list that help_for prints. A new
// server needs a row above it and its name in that text.
const cmd_entry start_cmds[] = {
    {"ftp", ftpd_start, 0, nullptr, nullptr},
    {"telnet", telnet_start, 0, nullptr, nullptr},
    {nullptr, nullptr, 0, "start options: ftp, telnet", nullptr},
};

const cmd_entry stop_cmds[] = {
    {"ftp", ftpd_stop, 0, nullptr, nullptr},
    {"telnet", telnet_stop, 0, nullptr, nullptr},
    {nullptr, nullptr, 0, "stop options: ftp, telnet", nullptr},
};

namespace {

// The commands whose first word is a subcommand, and their tables.
struct subtable_row {
  // The key: help_for compares it with the func of the row found in main_cmds, so renaming a
  // command there does not break the link.
  cmd_func func;
  const cmd_entry* table;
};
// A command that hands its words to a table of its own needs a row here too; without one, help
// prints its usage line but not its subcommands.
const subtable_row subtables[] = {
    {cmd_dns, dns_cmds}, {cmd_ip, ip_cmds}, {cmd_start, start_cmds}, {cmd_stop, stop_cmds}, {cmd_tcp, tcp_cmds},
};

// "? WORD": the usage of the command the word reaches and the list of its
// subcommands.
int16_t help_for(const char* word) {
  // Stays null when the search is skipped for an empty word, which is why the message below has a
  // text of its own to fall back on.
  const cmd_entry* end = nullptr;
  // The first row of main_cmds has an empty name, so an empty word is kept out of the search and
  // reported as unknown.
  const cmd_entry* row = word[0] ? cmd_find_row(main_cmds, word, &end) : nullptr;
  if (!row) {
    std::printf("%s\n", end ? end->usage : "Unknown command; type \"?\" for list");
    return -1;
  }
  // The usage may be null in a row, and %s must not be given a null pointer, so the name stands
  // in.
  std::printf("Usage: %s\n", row->usage ? row->usage : row->name);
  for (const subtable_row& sub : subtables) {
    if (sub.func != row->func) continue;
    // Walks to the closing row for its text, so each table listed in subtables must end in a null
    // name with a usage that is not null. For "? stop" this prints "stop options: ftp, telnet"
    // under the usage line.
    const cmd_entry* last = sub.table;
    while (last->name) ++last;
    std::printf("%s\n", last->usage);
  }
  return 0;
}

}  // namespace

int16_t cmd_help(int argc, char** argv) {
  // Only the first word after the command counts; further ones are ignored.
  if (argc >= 2) return help_for(argv[1]);
  std::printf("Main commands:\n");
  int n = 0;
  for (const cmd_entry* row = main_cmds; row->name; ++row) {
    ++n;
    // Every fourth name ends its line and is not padded; the others fill a column of 16, so a name
    // of 16 characters or more would run into the next.
    if (n % 4 == 0) {
      std::printf("%s\n", row->name);
    } else {
      std::printf("%-16s", row->name);
    }
  }
  // Ends a last line that is not full. With 29 rows, 29 % 4 is 1, so the last name stands alone
  // and still needs its newline; with 28 the loop would have written it.
  if (n % 4 != 0) std::printf("\n");
  return 0;
}

// There is no return statement, so this relies on platform_exit not coming back.
int16_t cmd_exit(int, char**) {
  platform_exit(0);
}

int16_t cmd_hostname(int argc, char** argv) {
  if (argc < 2) {
    std::printf("%s\n", services_layer.hostname);
  } else if (std::strlen(argv[1]) >= sizeof services_layer.hostname) {
    // Never cut: the name is refused and the old one stays.
    std::printf("Host name too long: at most %u characters\n",
                static_cast<unsigned>(sizeof services_layer.hostname - 1));
    return 1;
  } else {
    // The copy fits with its closing NUL because the branch above has turned away any name as long
    // as the array or longer.
    std::strcpy(services_layer.hostname, argv[1]);
  }
  return 0;
}

int16_t cmd_echo(int argc, char** argv) {
  if (argc < 2) {
    std::printf(services_layer.echo_refuse ? "Refuse\n" : "Accept\n");
    return 0;
  }
  // The first letter alone decides, in lower case: "r" and "refuse" do the same. An empty word
  // reaches the default and changes nothing.
  switch (argv[1][0]) {
    case 'r': services_layer.echo_refuse = 1; return 0;
    case 'a': services_layer.echo_refuse = 0; return 0;
    default: return -1;
  }
}

int16_t cmd_eol(int argc, char** argv) {
  if (argc < 2) {
    std::printf(services_layer.eol_unix ? "Unix\n" : "Standard\n");
    return 0;
  }
  // Unlike echo, the whole word must match: "u" or "Unix" returns -1 and the setting stays as it
  // was.
  if (std::strcmp(argv[1], "unix") == 0) {
    services_layer.eol_unix = 1;
  } else if (std::strcmp(argv[1], "standard") == 0) {
    services_layer.eol_unix = 0;
  } else {
    return -1;
  }
  return 0;
}

// Uses the same table that subtables gives to help_for, so what help looks up and what runs stay
// in step.
int16_t cmd_start(int argc, char** argv) { return subcmd(start_cmds, argc, argv); }
int16_t cmd_stop(int argc, char** argv) { return subcmd(stop_cmds, argc, argv); }

}  // namespace tessary
