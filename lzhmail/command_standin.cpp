// Command interpreter stand-in: split at blanks, resolve in the drive root,
// run directly and wait.
#include "command_standin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "root_path.h"
#include "unique_fd.h"

// Turns a command line into an argument vector and starts the program through an open descriptor.
// command_run checks that the first word names a regular file, then forks; the child enters the
// drive root and executes that same descriptor. An errno sent back over a pipe tells the parent of
// a failed start, while the program's own exit status is collected and dropped.
extern char** environ;

namespace tessary::lzhmail {
namespace {

void bad_command(const std::string& program, int err) {
  std::fputs("Bad command or file name\r\n", stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "lzhmail: cannot run %s in %s: %s\n", program.c_str(), root_name().c_str(),
               std::strerror(err));
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
  // Without a NUL, find gives npos and substr keeps the whole line.
  line = line.substr(0, line.find('\0'));
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Trailing blanks leave i equal to start, so "a  b " gives just "a" and "b".
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

int command_run(std::string_view line) {
  std::vector<std::string> words = split_command_line(line);
  if (words.empty()) return 0;
  std::fflush(stdout);
  std::fflush(stderr);

  // Not close-on-exec: a script runs through /dev/fd/N, which must stay open.
  unique_fd program(root_open_path(words[0], O_PATH));
  if (!program) {
    bad_command(words[0], errno);
    return 0;
  }
  struct stat st;
  if (fstat(program.get(), &st) < 0) {
    bad_command(words[0], errno);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    bad_command(words[0], S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    return 0;
  }

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // These pointers lead into words, which must stay unchanged until the exec.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it unwritten.
  int report[2];
  if (pipe2(report, O_CLOEXEC) < 0) return -1;
  unique_fd report_rd(report[0]);
  unique_fd report_wr(report[1]);

  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int err = 0;
    if (fchdir(root_fd()) < 0 || execveat(program.get(), "", argv.data(), environ, AT_EMPTY_PATH) < 0)
      err = errno;
    ssize_t w = write(report_wr.get(), &err, sizeof err);
    (void)w;
    // _exit skips the atexit handlers; remove_socket, run here, would unlink the parent's mailbox
    // socket.
    _exit(127);
  }
  program.reset();
  // While the parent held this end open, the read below would never see end of file after a
  // successful exec.
  report_wr.reset();

  int err = 0;
  ssize_t n;
  do {
    n = read(report_rd.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);

  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) bad_command(words[0], err);
  return 0;
}

}  // namespace tessary::lzhmail
