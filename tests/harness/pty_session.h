// Runs a real program on a pseudo-terminal, types keys and reads what the
// screen shows. Every wait is bounded.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tessary::test {

struct pty_options {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // added to (or replacing) the environment
  std::string cwd;                          // empty: keep
};

class pty_session {
 public:
  explicit pty_session(const pty_options& opts);
  ~pty_session();
  pty_session(const pty_session&) = delete;
  pty_session& operator=(const pty_session&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Types bytes as keys.
  void type(const std::string& keys);
  void type_line(const std::string& line) { type(line + "\r"); }
  void f10() { type("\x1b[21~"); }
  void del() { type("\x1b[3~"); }

  // Waits until the screen output seen since the last mark contains text;
  // returns false after the timeout.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything the program has written so far, and since the last mark.
  const std::string& screen() const { return out_; }
  std::string since_mark() const { return out_.substr(mark_); }
  // Starts a new mark at the end of what has been read.
  void mark() { mark_ = out_.size(); }
  // Reads what arrives within the given time.
  void drain(std::chrono::milliseconds for_how_long);

  // Waits for the program to end; returns its exit status, or -1 after the
  // timeout (the program is then killed), or 128 + signal.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a signal to the program (only the one this session started).
  void signal(int sig);

 private:
  void read_some(int timeout_ms);
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string out_;
  std::size_t mark_ = 0;
};

// A temporary directory removed with its contents at the end of the scope.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace tessary::test
