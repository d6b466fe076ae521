// The real lzhmail and dvmail: mail in, the compressor run, "Done" back,
// the idle end, the version refusals, the mailbox directory and the peers.
//
// The compressor is a small shell script installed as LZHUF.EXE in a
// temporary drive root; each run appends its argument count and arguments,
// NUL-terminated, to a file, so a test sees exactly which arguments every
// run got and how many runs there were, and leaves the file "ran" in its
// working directory. lzhmail ends two seconds after its
// last message, so tables of cases run their programs side by side and wait
// for that once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/harness/pty_session.h"

namespace tessary::lzhmail::test {
namespace {

using namespace std::chrono_literals;
using tessary::test::read_file;
using tessary::test::temp_dir;
using clock_type = std::chrono::steady_clock;
using words = std::vector<std::string>;
using env_list = std::vector<std::pair<std::string, std::optional<std::string>>>;  // nullopt: unset

constexpr const char* too_old = "Must run DESQview version 2.26 or higher\r\n";

// A program the test started, with its output in files.
struct child {
  pid_t pid = -1;
  clock_type::time_point started;
  clock_type::time_point ended;
  int status = -1;  // exit status, or 128 + signal; -1 while running or when killed
  bool done = false;
  std::string out_path;
  std::string err_path;

  child() = default;
  // Copying is ruled out because the destructor kills and reaps the process; two owners would do
  // so twice.
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child() {
    // pid must be positive because kill(-1) would signal every process the user may signal. A
    // process already reaped is skipped, since the system may have given its number to another
    // one.
    if (pid > 0 && !done) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  std::string out() const { return read_file(out_path); }
  std::string err() const { return read_file(err_path); }
  // Meaningful only after wait() has returned true, because the end time is set only there.
  double seconds() const { return std::chrono::duration<double>(ended - started).count(); }

  // Waits for the end; false (and the program killed) after the timeout.
  bool wait(std::chrono::milliseconds timeout = 15s) {
    auto deadline = clock_type::now() + timeout;
    while (!done) {
      int st = 0;
      // WNOHANG returns 0 while the program runs, so the loop can look at the deadline every 5 ms
      // instead of blocking.
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        ended = clock_type::now();
        done = true;
        // A program ended by signal 9 gives 128 + 9 = 137, which keeps it apart from the small
        // exit statuses the tests expect.
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (r < 0 || clock_type::now() >= deadline) {
        kill(pid, SIGKILL);
        // The killed process is reaped at once so that no zombie remains. done then keeps the
        // destructor from signalling it again, and status stays -1.
        waitpid(pid, nullptr, 0);
        done = true;
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// Numbers the output files across all tests, since several programs run in the same directory and
// must not overwrite each other's output.
int output_counter = 0;

// The address of the socket at `path`; false when the path does not fit.
bool unix_address(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // The size must be strictly smaller because the terminating NUL is copied too: with the 108
  // bytes of Linux, 107 characters fit.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Starts argv with the environment changes, standard input from /dev/null
// and standard output and error into files in `dir`.
std::unique_ptr<child> spawn(const std::string& dir, const words& argv, const env_list& env) {
  auto c = std::make_unique<child>();
  std::string tag = dir + "/run" + std::to_string(++output_counter);
  c->out_path = tag + ".out";
  c->err_path = tag + ".err";
  // Taken before the fork, so a measured run time includes the start of the process and cannot
  // come out too short.
  c->started = clock_type::now();
  c->pid = fork();
  if (c->pid == 0) {
    // Runs in the forked child, so the test's own environment stays as it is. The entries apply in
    // order, and a later one for the same name wins.
    for (const auto& [name, value] : env) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    int in = open("/dev/null", O_RDONLY);
    int out = open(c->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(c->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 means that the files could not be opened and 127 that the program could not be executed.
    // _exit leaves without running the test program's exit handlers in the child.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    // execv wants a null-terminated array of char pointers. They point into argv, which lives on
    // in the child until the new program replaces it.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return c;
}

// One drive root with the recording compressor and one mailbox directory.
struct bed {
  // Must stay the first member: root and dv are initialized from it, in order of declaration.
  temp_dir tmp;
  std::string root = tmp.file("root");
  std::string dv = tmp.file("dv");
  env_list extra;  // added after the defaults, so a row can change them

  // Makes the drive root only. The mailbox directory is left to the program, and several tests
  // check whether it was made.
  bed() { mkdir(root.c_str(), 0700); }

  std::string calls_path() const { return tmp.file("calls"); }

  void install(const std::string& name = "LZHUF.EXE", mode_t mode = 0755, const std::string& shebang = "/bin/sh") const {
    std::string path = root + "/" + name;
    // printf repeats its format for each argument, so a run with e, a and b appends the fields 3,
    // e, a, b, each ended by NUL. A run without arguments appends just 0 and still counts as a
    // run. calls() reads this format back.
    tmp.write("root/" + name, "#!" + shebang + "\nprintf '%s\\0' \"$#\" \"$@\" >> '" + calls_path() + "'\n: > ran\n");
    // Sets the exact mode whatever the umask is; a case with 0644 relies on the file not being
    // executable.
    chmod(path.c_str(), mode);
  }

  env_list env() const {
    // DV_VERSION is removed so that a value in the environment of the test run cannot change the
    // results.
    env_list e = {{"DV_DIR", dv}, {"LZHMAIL_ROOT", root}, {"DV_VERSION", std::nullopt}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  std::unique_ptr<child> lzhmail() const { return spawn(tmp.path(), {LZHMAIL_BIN}, env()); }

  // Runs dvmail to the end (bounded).
  std::unique_ptr<child> dvmail(const std::string& text, const std::string& name = "BRDLZH") const {
    auto c = spawn(tmp.path(), {DVMAIL_BIN, name, text}, env());
    // Blocks until dvmail ends, at most for the default timeout, so callers can read status and
    // output right away.
    c->wait();
    return c;
  }

  // The mailbox's socket path.
  std::string socket() const { return (mailbox_dir.empty() ? dv : mailbox_dir) + "/BRDLZH"; }
  std::string mailbox_dir;  // where the mailbox is when DV_DIR is not `dv`

  // Waits until the mailbox takes connections; false after the timeout.
  bool wait_open(std::chrono::milliseconds timeout = 10s) const {
    sockaddr_un addr;
    if (!unix_address(socket(), addr)) return false;
    auto deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline) {
      // Uses a new socket for each attempt. A successful one is closed without sending anything,
      // so the program must put up with a connection that brings no mail.
      int fd = socket_fd();
      bool up = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      if (fd >= 0) close(fd);
      if (up) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The seqpacket type keeps record boundaries, so a message sent in one piece arrives as one
  // record. It is static because the test for a left-behind socket binds one by itself.
  static int socket_fd() { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0); }

  // The compressor's runs, each one's arguments.
  std::vector<words> calls() const {
    std::string log = read_file(calls_path());
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < log.size()) {
      std::size_t end = log.find('\0', at);
      // A last field without its NUL is not complete and is left out.
      if (end == std::string::npos) break;
      fields.push_back(log.substr(at, end - at));
      at = end + 1;
    }
    std::vector<words> runs;
    for (std::size_t i = 0; i < fields.size();) {
      // The count tells where a run ends, which the NUL bytes alone cannot: the fields 0, 2, x, y
      // become a run without words and a run with x and y.
      std::size_t n = std::strtoul(fields[i].c_str(), nullptr, 10);
      ++i;
      words w;
      for (std::size_t k = 0; k < n && i < fields.size(); ++k) w.push_back(fields[i++]);
      runs.push_back(w);
    }
    return runs;
  }
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A message and the words the compressor gets from it.
struct mail_row {
  std::string message;
  words args;
};

// Starts lzhmail in `b` (its compressor installed), mails it each row's
// message in turn and checks that every one is answered "Done", that the
// program ends by its idle timer, and that the compressor ran once per
// message with that row's words. `lz` is the program, ended.
void mail_each(const bed& b, const std::vector<mail_row>& rows, std::unique_ptr<child>& lz) {
  // The program is handed back through a parameter because googletest's ASSERT macros work only in
  // functions that return void.
  lz = b.lzhmail();
  ASSERT_TRUE(b.wait_open());
  std::vector<words> expect;
  for (const mail_row& r : rows) {
    // Each mail is answered before the next is sent, so the log of runs has the order of the rows.
    auto m = b.dvmail(r.message);
    EXPECT_EQ(m->status, 0) << "message \"" << r.message << "\": " << m->err();
    EXPECT_EQ(m->out(), "Done\n") << "message \"" << r.message << "\"";
    expect.push_back(r.args);
  }
  // The log is compared after the program has ended, when no further run can be added to it.
  ASSERT_TRUE(lz->wait());
  EXPECT_EQ(lz->status, 0);
  EXPECT_EQ(b.calls(), expect);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link counts as existing even if its target does
  // not.
  return lstat(path.c_str(), &st) == 0;
}

TEST(LzhmailMailTest, each_message_runs_the_compressor_with_its_words_shows_the_text_and_is_answered_done) {
  bed b;
  b.install();
  const std::vector<mail_row> rows = {
      {"e a.txt a.lzh", {"e", "a.txt", "a.lzh"}},
      {"", {}},
      {"a\ab  c", {"a\ab", "c"}},  // BEL reaches the compressor
  };
  std::unique_ptr<child> lz;
  // A failed ASSERT in the helper leaves only the helper; this macro makes the test stop as well.
  ASSERT_NO_FATAL_FAILURE(mail_each(b, rows, lz));
  // The screen: each message and a line end, BEL left out.
  EXPECT_EQ(lz->out(), "e a.txt a.lzh\r\n\r\nab  c\r\n");
  EXPECT_EQ(lz->err(), "");
  EXPECT_TRUE(exists(b.root + "/ran")) << "the compressor did not run in the drive root";
  EXPECT_FALSE(exists(b.socket())) << "the mailbox is left behind";
}

TEST(LzhmailMailTest, a_message_can_add_arguments_but_never_a_second_command) {
  bed b;
  b.install();
  // The expected words show that only blanks separate: shell operators, quotes and line breaks
  // arrive as plain characters, either inside a word or as a word of their own.
  const std::vector<mail_row> rows = {
      {"x;touch pwned", {"x;touch", "pwned"}},
      {"x && touch pwned", {"x", "&&", "touch", "pwned"}},
      {"x | touch pwned", {"x", "|", "touch", "pwned"}},
      {"x & touch pwned", {"x", "&", "touch", "pwned"}},
      {"$(touch pwned)", {"$(touch", "pwned)"}},
      {"`touch pwned`", {"`touch", "pwned`"}},
      {"x\ntouch pwned", {"x\ntouch", "pwned"}},
      {"x\r\ntouch pwned", {"x\r\ntouch", "pwned"}},
      {"x > pwned", {"x", ">", "pwned"}},
      {"x < /etc/passwd", {"x", "<", "/etc/passwd"}},
  };
  // One run per message, each with the message's words: nothing else ran.
  std::unique_ptr<child> lz;
  ASSERT_NO_FATAL_FAILURE(mail_each(b, rows, lz));
  // Looks where such a file would appear: in the drive root, where the compressor runs, and in the
  // directory the programs are started from.
  for (const std::string& dir : {b.root, b.tmp.path()}) EXPECT_FALSE(exists(dir + "/pwned")) << dir;
}

TEST(LzhmailMailTest, a_message_of_32767_bytes_runs_and_a_longer_one_stops_the_program_with_a_report) {
  bed b;
  b.install();
  auto lz = b.lzhmail();
  ASSERT_TRUE(b.wait_open());

  std::string longest(32767, 'x');
  auto ok = b.dvmail(longest);
  EXPECT_EQ(ok->out(), "Done\n");
  // One byte over the limit: lzhmail stops without answering, so dvmail reports the missing reply
  // and exits with 1.
  auto too_long = b.dvmail(std::string(32768, 'y'));
  EXPECT_EQ(too_long->status, 1);
  EXPECT_EQ(too_long->out(), "");
  EXPECT_TRUE(contains(too_long->err(), "no reply")) << too_long->err();

  ASSERT_TRUE(lz->wait());
  EXPECT_EQ(lz->status, 1);
  EXPECT_TRUE(contains(lz->err(), "32768 bytes")) << lz->err();
  // One run with one word: the message that was too long neither reached the compressor nor the
  // screen.
  EXPECT_EQ(b.calls(), (std::vector<words>{{longest}}));
  EXPECT_EQ(lz->out(), longest + "\r\n");
}

TEST(LzhmailCompressorTest, one_that_cannot_be_started_is_reported_and_the_mail_still_answered) {
  struct row {
    const char* name;
    void (*set_up)(const bed&);
    bool runs;
  };
  // A missing interpreter is a case of its own: the file exists and is executable, but the program
  // named after #! does not. The last row shows that a lower-case file name is found as well.
  const row rows[] = {
      {"missing", [](const bed&) {}, false},
      {"a directory", [](const bed& b) { mkdir((b.root + "/LZHUF.EXE").c_str(), 0700); }, false},
      {"not executable", [](const bed& b) { b.install("LZHUF.EXE", 0644); }, false},
      {"interpreter missing", [](const bed& b) { b.install("LZHUF.EXE", 0755, "/nonexistent/sh"); }, false},
      {"installed in lower case", [](const bed& b) { b.install("lzhuf.exe"); }, true},
  };
  std::vector<std::unique_ptr<bed>> beds;
  std::vector<std::unique_ptr<child>> runs;
  for (const row& r : rows) {
    beds.push_back(std::make_unique<bed>());
    r.set_up(*beds.back());
    runs.push_back(beds.back()->lzhmail());
  }
  // Every program is mailed before any is waited for. Waiting in this loop would let the idle
  // timers of the later ones run out before their mail.
  for (std::size_t i = 0; i < beds.size(); ++i) {
    ASSERT_TRUE(beds[i]->wait_open()) << rows[i].name;
    auto m = beds[i]->dvmail("e a b");
    EXPECT_EQ(m->out(), "Done\n") << rows[i].name;
  }
  for (std::size_t i = 0; i < beds.size(); ++i) {
    const row& r = rows[i];
    ASSERT_TRUE(runs[i]->wait()) << r.name;
    // A compressor that fails to start is not a failure of lzhmail: it shows the complaint and
    // then the message, answers, and ends with 0.
    EXPECT_EQ(runs[i]->status, 0) << r.name;
    if (r.runs) {
      EXPECT_EQ(beds[i]->calls(), (std::vector<words>{{"e", "a", "b"}})) << r.name;
      EXPECT_EQ(runs[i]->out(), "e a b\r\n") << r.name;
    } else {
      EXPECT_EQ(runs[i]->out(), "Bad command or file name\r\ne a b\r\n") << r.name;
      EXPECT_TRUE(contains(runs[i]->err(), "cannot run \\LZHUF.EXE")) << r.name << ": " << runs[i]->err();
    }
  }
}

TEST(LzhmailCompressorTest, a_drive_root_that_cannot_be_opened_is_reported_before_anything_else) {
  bed b;
  b.extra = {{"LZHMAIL_ROOT", b.tmp.file("missing")}};
  auto lz = b.lzhmail();
  ASSERT_TRUE(lz->wait());
  EXPECT_EQ(lz->status, 1);
  EXPECT_TRUE(contains(lz->err(), "cannot open the drive root")) << lz->err();
  EXPECT_EQ(lz->out(), "");
  // The root is checked before the mailbox is set up, so the directory must not exist.
  EXPECT_FALSE(exists(b.dv));
}

TEST(LzhmailTimerTest, ends_two_seconds_after_start_without_mail_and_each_message_starts_the_two_seconds_again) {
  bed idle;
  bed mailed;
  // Only this bed needs a compressor; the idle one receives no mail and so runs none.
  mailed.install();
  auto quiet = idle.lzhmail();
  auto busy = mailed.lzhmail();
  ASSERT_TRUE(mailed.wait_open());
  // Mail well after start-up, so that the restarted timer runs out clearly
  // later than the first one would have.
  std::this_thread::sleep_until(busy->started + 1200ms);
  // Taken before dvmail starts, so the span measured from here is not shorter than the restarted
  // timer.
  auto sent = clock_type::now();
  auto m = mailed.dvmail("e a b");
  EXPECT_EQ(m->out(), "Done\n");

  ASSERT_TRUE(quiet->wait());
  ASSERT_TRUE(busy->wait());
  EXPECT_EQ(quiet->status, 0);
  EXPECT_EQ(busy->status, 0);
  EXPECT_EQ(quiet->out(), "");
  EXPECT_GE(quiet->seconds(), 2.0);
  EXPECT_LT(quiet->seconds(), 8.0) << "the idle timer did not end the program";
  double after_mail = std::chrono::duration<double>(busy->ended - sent).count();
  EXPECT_GE(after_mail, 2.0) << "the message did not start the two seconds again";
  EXPECT_LT(after_mail, 8.0);
}

TEST(LzhmailVersionProgramTest, refuses_without_or_under_an_old_multitasker_and_runs_from_2_26) {
  struct row {
    const char* version;
    const char* screen;  // nullptr: it runs and answers
    const char* report;  // on standard error
  };
  const row rows[] = {
      {"0", "No DESQview!\r\n", ""},
      {"0000", "No DESQview!\r\n", ""},
      {"0002", too_old, ""},
      {"0200", too_old, ""},
      {"0219", too_old, ""},
      {"8000", too_old, ""},
      {"021A", nullptr, ""},
      {"021a", nullptr, ""},
      {"0300", nullptr, ""},
      {"", nullptr, ""},  // unset: 021A
      {"2.26", "", "DV_VERSION"},
      {"12345", "", "DV_VERSION"},
  };
  std::vector<std::unique_ptr<bed>> beds;
  std::vector<std::unique_ptr<child>> runs;
  for (const row& r : rows) {
    beds.push_back(std::make_unique<bed>());
    beds.back()->install();
    // The row with an empty version adds no entry, so DV_VERSION stays unset there and the default
    // applies. Setting it to an empty string would be a different case.
    if (*r.version) beds.back()->extra.push_back({"DV_VERSION", std::string(r.version)});
    runs.push_back(beds.back()->lzhmail());
  }
  for (std::size_t i = 0; i < beds.size(); ++i) {
    // A refused version opens no mailbox, so waiting for one would use up the whole timeout.
    if (rows[i].screen) continue;
    ASSERT_TRUE(beds[i]->wait_open()) << rows[i].version;
    EXPECT_EQ(beds[i]->dvmail("e a b")->out(), "Done\n") << rows[i].version;
  }
  for (std::size_t i = 0; i < beds.size(); ++i) {
    const row& r = rows[i];
    ASSERT_TRUE(runs[i]->wait()) << r.version;
    if (r.screen) {
      EXPECT_EQ(runs[i]->status, 1) << r.version;
      EXPECT_EQ(runs[i]->out(), r.screen) << r.version;
      // An empty report is found in any text, so this checks only the rows with a malformed
      // version. Those show nothing on the screen and complain on standard error.
      EXPECT_TRUE(contains(runs[i]->err(), r.report)) << r.version << ": " << runs[i]->err();
      EXPECT_FALSE(exists(beds[i]->dv)) << r.version << ": the mailbox directory was made";
      EXPECT_TRUE(beds[i]->calls().empty()) << r.version;
    } else {
      EXPECT_EQ(runs[i]->status, 0) << r.version;
      EXPECT_EQ(runs[i]->out(), "e a b\r\n") << r.version;
    }
  }
}

TEST(LzhmailMailboxTest, the_directory_defaults_to_the_runtime_directory) {
  bed b;
  b.install();
  std::string run = b.tmp.file("run");
  mkdir(run.c_str(), 0700);
  // These entries come after the defaults, so DV_DIR is removed again. dvmail gets the same
  // environment and has to arrive at the same directory.
  b.extra = {{"DV_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", run}};
  // Tells socket(), and through it wait_open(), where to look, as dv is not used in this test.
  b.mailbox_dir = run + "/dv";
  auto lz = b.lzhmail();
  ASSERT_TRUE(b.wait_open());
  EXPECT_EQ(b.dvmail("e a b")->out(), "Done\n");
  ASSERT_TRUE(lz->wait());
  EXPECT_EQ(lz->status, 0);
  struct stat st;
  ASSERT_EQ(stat((run + "/dv").c_str(), &st), 0);
  // The program makes the dv directory itself, open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(b.calls(), (std::vector<words>{{"e", "a", "b"}}));
}

TEST(LzhmailMailboxTest, a_directory_that_cannot_be_made_or_trusted_is_reported) {
  struct row {
    const char* name;
    std::string (*set_up)(const bed&);  // gives DV_DIR
    const char* report;
  };
  const row rows[] = {
      {"parent missing", [](const bed& b) { return b.tmp.file("no/such/dv"); }, "cannot make the mailbox directory"},
      {"a file", [](const bed& b) {
         b.tmp.write("dv", "");
         return b.dv;
       }, "is not a directory"},
      {"writable by others", [](const bed& b) {
         mkdir(b.dv.c_str(), 0700);
         // A separate chmod is needed because mkdir applies the umask: with 022, a requested 0777
         // would become 0755 and others could not write.
         chmod(b.dv.c_str(), 0777);
         return b.dv;
       }, "can be written by other users"},
      {"too long for a socket", [](const bed& b) { return b.tmp.file(std::string(120, 'd')); }, "too long"},
      {"a file in the mailbox's place", [](const bed& b) {
         mkdir(b.dv.c_str(), 0700);
         b.tmp.write("dv/BRDLZH", "");
         return b.dv;
       }, "is not a mailbox"},
  };
  for (const row& r : rows) {
    bed b;
    b.install();
    // The set-up has to run before the program starts, since it both prepares the directory and
    // names it.
    b.extra = {{"DV_DIR", r.set_up(b)}};
    auto lz = b.lzhmail();
    ASSERT_TRUE(lz->wait()) << r.name;
    EXPECT_EQ(lz->status, 1) << r.name;
    EXPECT_TRUE(contains(lz->err(), r.report)) << r.name << ": " << lz->err();
    EXPECT_EQ(lz->out(), "") << r.name;
  }
}

TEST(LzhmailMailboxTest, one_program_per_mailbox_and_a_socket_left_behind_is_taken_over) {
  bed taken;
  taken.install();
  auto first = taken.lzhmail();
  ASSERT_TRUE(taken.wait_open());

  bed stale;
  stale.install();
  mkdir(stale.dv.c_str(), 0700);
  {
    // A mailbox whose program is gone: the socket stays, nobody listens.
    int fd = bed::socket_fd();
    sockaddr_un addr;
    ASSERT_TRUE(unix_address(stale.socket(), addr));
    // bind creates the socket file and close does not remove it. As nobody listens, a connection
    // to it is refused, which is the state a program that died leaves.
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  // Started only after the dead socket is in place, so it has to take the name over.
  auto taker = stale.lzhmail();

  auto second = taken.lzhmail();
  // The second program gives up at once, well before the idle timer of the first runs out; the
  // first must still be running for its mail below.
  ASSERT_TRUE(second->wait());
  EXPECT_EQ(second->status, 1);
  EXPECT_TRUE(contains(second->err(), "already open")) << second->err();

  // Succeeds only after the takeover, because the dead socket refuses connections.
  ASSERT_TRUE(stale.wait_open());
  EXPECT_EQ(stale.dvmail("e a b")->out(), "Done\n");
  // Shows that the refused second program did not disturb the mailbox of the first.
  EXPECT_EQ(taken.dvmail("e c d")->out(), "Done\n");
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(taker->wait());
  EXPECT_EQ(first->status, 0);
  EXPECT_EQ(taker->status, 0);
  EXPECT_EQ(stale.calls(), (std::vector<words>{{"e", "a", "b"}}));
  EXPECT_EQ(taken.calls(), (std::vector<words>{{"e", "c", "d"}}));
}

TEST(LzhmailPeerTest, mail_from_another_user_is_closed_unanswered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  // Copied out because getpwnam returns storage that a later lookup may overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;

  bed b;
  b.install();
  // Let the stranger reach the socket; lzhmail must still refuse it.
  chmod(b.tmp.path().c_str(), 0711);
  mkdir(b.dv.c_str(), 0711);
  // Search permission for others is enough to reach the socket. The directory stays unwritable for
  // them, as lzhmail refuses one that others can write.
  chmod(b.dv.c_str(), 0711);
  auto lz = b.lzhmail();
  ASSERT_TRUE(b.wait_open());
  // Possible only now that the socket exists. On Linux, connecting needs write permission on the
  // socket file.
  ASSERT_EQ(chmod(b.socket().c_str(), 0777), 0);

  // Exit status: 0 closed unanswered, 1 answered, 2 could not mail at all.
  sockaddr_un addr;
  // Done before the fork so that a failure is reported by the test itself and not inside the
  // child.
  ASSERT_TRUE(unix_address(b.socket(), addr));
  child stranger;
  stranger.pid = fork();
  if (stranger.pid == 0) {
    // The groups go first and the user last: after setuid the process no longer has the right to
    // change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    // The 5 seconds end before the parent's 10, so a connection that is held open shows up as exit
    // status 3 and not as a killed child.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const char text[] = "e stranger.txt stranger.lzh";
    // If the other side has closed already, the send fails, which also counts as unanswered.
    // MSG_NOSIGNAL turns the SIGPIPE that would kill the child into an error.
    if (send(fd, text, sizeof text - 1, MSG_NOSIGNAL) < 0) _exit(0);
    char reply[64];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    if (n < 0 && errno == ECONNRESET) n = 0;  // closed with the message unread
    _exit(n > 0 ? 1 : n == 0 ? 0 : 3);
  }
  ASSERT_GT(stranger.pid, 0);
  ASSERT_TRUE(stranger.wait(10s));
  EXPECT_EQ(stranger.status, 0) << "0 closed unanswered, 1 answered, 2 could not connect, 3 no end seen, "
                                   "128 + signal";

  // The program's own user is still served.
  EXPECT_EQ(b.dvmail("e a b")->out(), "Done\n");
  ASSERT_TRUE(lz->wait());
  EXPECT_EQ(lz->status, 0);
  EXPECT_EQ(b.calls(), (std::vector<words>{{"e", "a", "b"}}));
  EXPECT_FALSE(contains(lz->out(), "stranger"));
}

TEST(LzhmailTerminalTest, the_cursor_goes_to_the_top_left_and_is_shown_before_any_text) {
  bed b;
  b.install();
  tessary::test::pty_options o;
  o.argv = {LZHMAIL_BIN};
  o.env = {{"DV_DIR", b.dv}, {"LZHMAIL_ROOT", b.root}, {"DV_VERSION", "021A"}};
  tessary::test::pty_session s(o);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(b.wait_open());
  EXPECT_EQ(b.dvmail("e a b")->out(), "Done\n");
  ASSERT_TRUE(s.wait_for("e a b"));
  EXPECT_EQ(s.wait_exit(10s), 0);
  // Position 0 means that nothing may come before the two sequences, cursor to row 1, column 1 and
  // cursor on. With output going to a file they are absent, as the exact comparisons in the other
  // tests show.
  EXPECT_EQ(s.screen().find("\x1b[1;1H\x1b[?25h"), 0u) << s.screen();
}

TEST(LzhmailCommandLineTest, help_version_and_wrong_use) {
  struct row {
    words argv;
    int status;
    const char* out;  // a part of standard output
    const char* err;  // a part of standard error
  };
  // Status 2 stands for wrong use and 1 for a correct call that fails, such as mail to a mailbox
  // that does not exist. The version rows check only the program name, so a new version number
  // does not break them.
  const row rows[] = {
      {{LZHMAIL_BIN, "--help"}, 0, "Usage: lzhmail\n", ""},
      {{LZHMAIL_BIN, "--version"}, 0, "lzhmail ", ""},
      {{LZHMAIL_BIN, "x"}, 2, "", "takes no arguments"},
      {{LZHMAIL_BIN, "--help", "x"}, 2, "", "takes no arguments"},
      {{DVMAIL_BIN, "--help"}, 0, "Usage: dvmail NAME TEXT\n", ""},
      {{DVMAIL_BIN, "--version"}, 0, "dvmail ", ""},
      {{DVMAIL_BIN}, 2, "", "Usage: dvmail"},
      {{DVMAIL_BIN, "BRDLZH"}, 2, "", "Usage: dvmail"},
      {{DVMAIL_BIN, "a", "b", "c"}, 2, "", "Usage: dvmail"},
      {{DVMAIL_BIN, "../x", "e a b"}, 2, "", "not a mailbox name"},
      {{DVMAIL_BIN, "", "e a b"}, 2, "", "not a mailbox name"},
      {{DVMAIL_BIN, "NOBODY", "e a b"}, 1, "", "there is no mailbox NOBODY"},
  };
  bed b;
  for (const row& r : rows) {
    auto c = spawn(b.tmp.path(), r.argv, b.env());
    std::string line;
    for (const std::string& a : r.argv) line += " " + a;
    ASSERT_TRUE(c->wait()) << line;
    EXPECT_EQ(c->status, r.status) << line;
    EXPECT_TRUE(contains(c->out(), r.out)) << line << ": " << c->out();
    EXPECT_TRUE(contains(c->err(), r.err)) << line << ": " << c->err();
    // Each outcome uses one stream only: success leaves standard error empty, and failure leaves
    // standard output empty.
    if (r.status == 0) EXPECT_EQ(c->err(), "") << line;
    else EXPECT_EQ(c->out(), "") << line;
  }
  // Checked after all rows, so it also covers dvmail looking for a mailbox that is not there.
  EXPECT_FALSE(exists(b.dv)) << "a wrong command line made the mailbox directory";
}

}  // namespace
}  // namespace tessary::lzhmail::test
