// The program's command line: --help, --version, their short forms, and a
// refusal for any other option or a second startup file.
#include "shell/command_line.h"

#include <cstdio>
#include <cstring>

#include "core/version.h"
#include "shell/main_loop.h"

namespace tessary {

namespace {

// The default file name is written out here by hand; startup_file in shell/main_loop.h holds the
// one that is run, so the two change together.
constexpr const char* usage_text =
    "Usage: tessary [STARTUP-FILE]\n"
    "       tessary -h | --help | -V | --version\n"
    "\n"
    "A TCP/IP host for one serial line with SLIP framing. It runs the startup\n"
    "command file (default /brdslip.net, inside the drive root), then shows the\n"
    "prompt \"tessary> \"; type ? there for the commands. A file name that begins\n"
    "with '-' is given after \"--\".\n"
    "\n"
    "Environment:\n"
    "  TESSARY_ROOT   directory that stands for the DOS drive root (default: .)\n"
    "  TESSARY_COMn   what serial port COM n is: a device[@speed], tcp:HOST:PORT,\n"
    "                 unix:PATH, pty or exec:COMMAND (default: /dev/ttyS<n-1>)\n"
    "  TESSARY_HEAP   heap arena size in bytes (default: 4194304)\n";

// Whole words only: "--hel" or "-hV" matches neither form and ends up refused as unknown.
bool is(const char* word, const char* short_form, const char* long_form) {
  return std::strcmp(word, short_form) == 0 || std::strcmp(word, long_form) == 0;
}

}  // namespace

int command_line_options(int argc, char** argv) {
  if (argc < 2) return -1;
  const char* word = argv[1];
  // A lone "-" is not a file name here: it goes on to the options and is refused.
  if (word[0] != '-' || std::strcmp(word, "--") == 0) {
    // At most one startup file, after an optional "--".
    int files = argc - (std::strcmp(word, "--") == 0 ? 2 : 1);
    if (files <= 1) return -1;
    // The index lands on the second file with or without "--": for "tessary a b" argc is 3 and
    // files 2, so argv[2]; for "tessary -- a b" argc is 4, so argv[3].
    std::fprintf(stderr, "tessary: one startup file at most; %s is one too many\n", argv[argc - files + 1]);
    std::fputs(usage_text, stderr);
    return 2;
  }
  if (is(word, "-h", "--help")) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (is(word, "-V", "--version")) {
    std::printf("tessary %s\n", version_text);
    return 0;
  }
  std::fprintf(stderr, "tessary: unknown option %s\n", word);
  std::fputs(usage_text, stderr);
  return 2;
}

// Call it only after command_line_options has returned -1, since it would return "-h" as a file
// name. "tessary --" gives null, as no word follows.
const char* command_line_startup_file(int argc, char** argv) {
  int at = argc > 1 && std::strcmp(argv[1], "--") == 0 ? 2 : 1;
  return at < argc ? argv[at] : nullptr;
}

}  // namespace tessary
