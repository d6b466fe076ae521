// Processes and loopback sockets for the demo tests. Every wait is bounded
// and only processes started here are signalled, by their PID.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tessary::test {

// Starts argv[0] with standard input and output on the given descriptors
// and standard error to a file; returns its PID or -1.
pid_t spawn_on(const std::vector<std::string>& argv, int in, int out, const std::string& err_file);

// Waits for the process; its exit status, 128 + signal, or -1 when it did
// not end in time (it is then killed).
int wait_process(pid_t pid, std::chrono::milliseconds timeout);

// SIGTERM, a short grace, then SIGKILL.
void stop_process(pid_t pid);

// A listening TCP socket on 127.0.0.1 with a port the kernel chose.
struct loopback_listener {
  loopback_listener();
  ~loopback_listener();
  loopback_listener(const loopback_listener&) = delete;
  loopback_listener& operator=(const loopback_listener&) = delete;
  // The next call, or -1 after the timeout.
  int accept_one(std::chrono::milliseconds timeout);
  int fd = -1;
  int port = 0;
};

// A port of 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// A connected socket to 127.0.0.1:port (or another loopback address), or -1.
int connect_loopback(int port, const char* address = "127.0.0.1");

// Reads from fd until the text has arrived or the time is up; returns
// everything read.
std::string read_until(int fd, const std::string& text, std::chrono::milliseconds timeout);

// Writes all of text; false when the socket refused.
bool write_all(int fd, const std::string& text);

}  // namespace tessary::test
