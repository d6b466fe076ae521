// lzhmail's entry: the stand-in machine is booted and the program runs on it.
#include <cstdio>
#include <cstring>

#include "dv_interface.h"
#include "dv_standin.h"
#include "lzhmail.h"

namespace {

// Answers the two information options, or boots the machine and runs the mail loop on it. The
// order is fixed: standin_boot has to succeed, and dv_attach has to come before lzhmail_run, which
// talks to the attached machine. The exit status is 2 for a wrong command line, 1 for a failed
// boot and otherwise lzhmail_run's own.
constexpr const char* usage_text =
    "Usage: lzhmail\n"
    "Runs the compressor \\LZHUF.EXE (in LZHMAIL_ROOT, else the working directory)\n"
    "for every message mailed to the mailbox BRDLZH, with the message as its\n"
    "arguments; shows each message, answers \"Done\", and ends when no mail has\n"
    "come for two seconds.\n"
    "Mail it with: dvmail BRDLZH 'e file.txt file.lzh'\n"
    "Environment: LZHMAIL_ROOT, DV_DIR (the mailbox directory), DV_VERSION.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    // An option counts only when it stands alone; "--help x" ends in the error below.
    if (std::strcmp(argv[1], "--help") == 0 && argc == 2) {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0 && argc == 2) {
      std::printf("lzhmail %s\n", LZHMAIL_VERSION);
      return 0;
    }
    std::fprintf(stderr, "lzhmail: takes no arguments (see lzhmail --help)\n");
    return 2;
  }
  if (!tessary::lzhmail::standin_boot()) return 1;
  tessary::lzhmail::dv_attach(tessary::lzhmail::standin_machine());
  int status = tessary::lzhmail::lzhmail_run();
  std::fflush(stdout);
  return status;
}
