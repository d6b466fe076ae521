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
#include "link/serial.h"
#include "platform/exit.h"
#include "shell/attach.h"
#include "shell/cmd.h"
#include "shell/console.h"
#include "shell/session.h"
#include "shell/settings.h"
#include "shell/terminal.h"
#include "tcp/resolver_cmd.h"
#include "tcp/tcp_cmd.h"
#include "telnet/telnet.h"

namespace tessary {

// The order decides prefix matches and the ? listing.
const cmd_entry main_cmds[] = {
    {"", cmd_go_to_session, 0, nullptr, nullptr},
    {"attach", cmd_attach, 2, "attach port <comm> <mtu>", nullptr},
    {"baud", cmd_baud, 0, nullptr, nullptr},
    {"close", cmd_close, 0, nullptr, nullptr},
    {"dir", cmd_dir, 0, nullptr, nullptr},
    {"dns", cmd_dns, 0, nullptr, nullptr},
    {"echo", cmd_echo, 0, nullptr, "echo [refuse|accept]"},
    {"eol", cmd_eol, 0, nullptr, "eol options: unix, standard"},
    {"exit", cmd_exit, 0, nullptr, nullptr},
    {"ftp", cmd_ftp, 2, "ftp <address>", nullptr},
    {"hostname", cmd_hostname, 0, nullptr, nullptr},
    {"kick", cmd_kick, 0, nullptr, nullptr},
    {"ip", cmd_ip, 0, nullptr, nullptr},
    {"lookup", cmd_lookup, 2, "lookup <host>", nullptr},
    {"memstat", cmd_memstat, 0, nullptr, nullptr},
    {"modem", cmd_modem, 0, nullptr, nullptr},
    {"ping", cmd_ping, 0, nullptr, nullptr},
    {"play", cmd_play, 2, "play <filename>", nullptr},
    {"record", cmd_record, 0, nullptr, nullptr},
    {"reset", cmd_reset, 0, nullptr, nullptr},
    {"session", cmd_session, 0, nullptr, nullptr},
    {"start", cmd_start, 2, "start <servername>", nullptr},
    {"stop", cmd_stop, 2, "stop <servername>", nullptr},
    {"tcp", cmd_tcp, 0, nullptr, nullptr},
    {"telnet", cmd_telnet, 2, "telnet <address>", nullptr},
    {"upload", cmd_upload, 0, nullptr, nullptr},
    {"?", cmd_help, 0, nullptr, nullptr},
    {nullptr, nullptr, 0, "Unknown command; type \"?\" for list", nullptr},
};

// The closing row's text lists the servers by hand, so a new row here needs its name added there,
// and a matching row in stop_cmds.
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

// Lists main_cmds in table order, four names to a line, up to the row whose name is null. The
// first row's name is empty rather than null, so it does not end the loop: it is counted and fills
// the first column with blanks.
int16_t cmd_help(int, char**) {
  std::printf("Main commands:\n");
  int n = 0;
  for (const cmd_entry* row = main_cmds; row->name; ++row) {
    ++n;
    // The fourth name of a line ends it and needs no padding; the others are padded to 16 columns.
    if (n % 4 == 0) {
      std::printf("%s\n", row->name);
    } else {
      std::printf("%-16s", row->name);
    }
  }
  // Closes a last line that is not full. The table's 27 named rows leave 27 % 4 = 3, so the
  // newline is printed; with 28 rows the loop would already have ended the line.
  if (n % 4 != 0) std::printf("\n");
  return 0;
}

int16_t cmd_exit(int, char**) {
  // Nothing is returned after this call, so platform_exit must not come back.
  platform_exit(0);
}

int16_t cmd_hostname(int argc, char** argv) {
  if (argc < 2) {
    std::printf("%s\n", hostname);
  } else {
    // A name too long for the array is cut to fit. strncpy writes no closing zero when the source
    // fills the space it is given, so the next line sets the last byte itself.
    std::strncpy(hostname, argv[1], sizeof hostname - 1);
    hostname[sizeof hostname - 1] = '\0';
  }
  return 0;
}

// Without a word it shows the setting. Otherwise only the first letter decides, so "r" and
// "refuse" do the same; any other letter returns -1 and changes nothing.
int16_t cmd_echo(int argc, char** argv) {
  if (argc < 2) {
    std::printf(echo_refuse ? "Refuse\n" : "Accept\n");
    return 0;
  }
  switch (argv[1][0]) {
    case 'r': echo_refuse = 1; return 0;
    case 'a': echo_refuse = 0; return 0;
    default: return -1;
  }
}

// Unlike cmd_echo this compares the whole word, in lower case: "u" or "Unix" returns -1 and leaves
// the setting as it was.
int16_t cmd_eol(int argc, char** argv) {
  if (argc < 2) {
    std::printf(eol_unix ? "Unix\n" : "Standard\n");
    return 0;
  }
  if (std::strcmp(argv[1], "unix") == 0) {
    eol_unix = 1;
  } else if (std::strcmp(argv[1], "standard") == 0) {
    eol_unix = 0;
  } else {
    return -1;
  }
  return 0;
}

int16_t cmd_start(int argc, char** argv) { return subcmd(start_cmds, argc, argv); }
int16_t cmd_stop(int argc, char** argv) { return subcmd(stop_cmds, argc, argv); }

}  // namespace tessary
