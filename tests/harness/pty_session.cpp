/*
 * Drives a child program over a pseudo-terminal and collects what it prints in out_, which grows
 * only through read_some. wait_for searches that text from mark_ and moves mark_ past the match,
 * so successive waits consume the output in order. Nothing reads in the background: output stays
 * in the terminal until one of the calls fetches it. The waits for text and for exit therefore
 * read as they go, since a child blocked on a full terminal could not go on to its end.
 */
#include "tests/harness/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessary::test {

using clock_type = std::chrono::steady_clock;

pty_session::pty_session(const pty_options& opts) {
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : opts.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the atexit handlers and the buffered stdio output
    // that the fork copied from the parent; wait_exit then reports 127, or 126 for a failed chdir.
    _exit(127);
  }
  if (pid_ < 0) master_ = -1;
}

pty_session::~pty_session() {
  // Once the child has been reaped its pid may belong to another process, so exited_ bars the
  // kill.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (master_ >= 0) close(master_);
}

void pty_session::type(const std::string& keys) {
  std::size_t done = 0;
  auto deadline = clock_type::now() + std::chrono::seconds(5);
  while (done < keys.size() && clock_type::now() < deadline) {
    ssize_t n = write(master_, keys.data() + done, keys.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    } else {
      read_some(10);  // let the program drain its input
    }
  }
}

void pty_session::read_some(int timeout_ms) {
  if (master_ < 0) return;
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[65536];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
}

bool pty_session::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = clock_type::now() + timeout;
  // Each round searches only what is new since the last one (and the few
  // bytes before it that a match may start in), so waiting through a large
  // output costs its length, not its square.
  std::size_t from = mark_;
  for (;;) {
    std::size_t at = out_.find(text, from);
    if (at != std::string::npos) {
      mark_ = at + text.size();
      return true;
    }
    // With 100 bytes read and a text of 5, from becomes 96: the last 4 bytes are searched again,
    // as a match may begin there. max keeps it from falling back before mark_.
    if (out_.size() >= text.size()) from = std::max(from, out_.size() - text.size() + 1);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    if (left <= 0) return false;
    read_some(static_cast<int>(left < 50 ? left : 50));
  }
}

void pty_session::drain(std::chrono::milliseconds for_how_long) {
  auto deadline = clock_type::now() + for_how_long;
  while (clock_type::now() < deadline) read_some(20);
}

int pty_session::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = clock_type::now() + timeout;
  while (!exited_) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      break;
    }
    if (clock_type::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      exited_ = true;
      return -1;
    }
    read_some(20);
  }
  // Fetches, without waiting, output written just before the end.
  read_some(0);
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child ended by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void pty_session::signal(int sig) {
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

temp_dir::temp_dir() {
  char tmpl[] = "/tmp/tessary-test-XXXXXX";
  char* p = mkdtemp(tmpl);
  // An empty path_ records the failure, and the destructor then removes nothing.
  path_ = p ? p : "";
}

temp_dir::~temp_dir() {
  if (!path_.empty()) {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

void temp_dir::write(const std::string& name, const std::string& content) const {
  std::ofstream f(file(name), std::ios::binary);
  f << content;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tessary::test
