// The real program on a terminal and on a pipe: start-up, the prompt, the
// startup file, bad input, and every way out restoring the terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/harness/pty_session.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

pty_options opts_for(const temp_dir& root, std::vector<std::string> args = {}) {
  pty_options o;
  o.argv = {TESSARY_BIN};
  for (auto& a : args) o.argv.push_back(a);
  o.env["TESSARY_ROOT"] = root.path();
  o.env["TESSARY_COM1"] = "/nonexistent";
  return o;
}

// Runs the program with standard input from a pipe; returns its output and
// exit status.
std::pair<std::string, int> run_piped(const temp_dir& root, const std::string& input) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {"", -1};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[1]);
    close(out[0]);
    setenv("TESSARY_ROOT", root.path().c_str(), 1);
    execl(TESSARY_BIN, TESSARY_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

TEST(ProgramTest, banner_prompt_help_and_exit) {
  temp_dir root;
  pty_session t(opts_for(root));
  ASSERT_TRUE(t.wait_for("Tessary v0.2 Brandle slip only (890421.1)\r\n"));
  ASSERT_TRUE(t.wait_for("tessary> "));
  t.type_line("?");
  ASSERT_TRUE(t.wait_for("Main commands:\r\n" + std::string(16, ' ') + "attach"));
  ASSERT_TRUE(t.wait_for("upload\r\n?" + std::string(15, ' ') + "\r\ntessary> "));
  t.type_line("ex");
  EXPECT_EQ(t.wait_exit(), 0);
}

// Typed at the prompt, short words pick the first row of the real command
// table that they begin, and quotes and expansion reach the command whole.
TEST(ProgramTest, prefixes_quotes_and_expansion_typed_at_the_prompt) {
  temp_dir root;
  pty_options o = opts_for(root);
  o.env["TSY_WORD"] = "set";
  pty_session t(o);
  ASSERT_TRUE(t.wait_for("tessary> "));
  struct typed {
    const char* line;
    const char* screen;
  };
  const typed cases[] = {
      {"e", "\r\nAccept\r\ntessary> "},  // echo, ahead of eol and exit
      {"st", "\r\nstart options: ftp, telnet\r\ntessary> "},  // start, ahead of stop
      {"te", "\r\nUsage: telnet <address> [port]\r\ntessary> "},  // telnet, after tcp
      {"l", "\r\nUsage: lookup <host>\r\ntessary> "},  // lookup, the only word with l
      {"dn", "\r\ndns subcommands: server domain status\r\ntessary> "},  // dns, after dir
      {"he", "\r\nMain commands:\r\n"},  // help, after hostname
      {"hostname \"two words\" # a comment", nullptr},
      {"ho", "\r\ntwo words\r\ntessary> "},
      {"hostname 'x$TSY_WORD'", nullptr},  // single quotes keep the dollar
      {"hostname", "\r\nx$TSY_WORD\r\ntessary> "},
      {"hostname \"${TSY_WORD}${TSY_NONE-fallback}${TSY_WORD+alt}$tsy_word\"", nullptr},
      {"hostname", "\r\nsetfallbackaltset\r\ntessary> "},
      {"hostname \"${TSY_NONE?is not set}\"", "\r\nis not set\r\ntessary> "},
      {"hostname", "\r\nsetfallbackaltset\r\ntessary> "},  // the abandoned line ran nothing
  };
  for (const typed& c : cases) {
    t.type_line(c.line);
    if (c.screen) EXPECT_TRUE(t.wait_for(c.screen)) << c.line;
    else EXPECT_TRUE(t.wait_for("tessary> ")) << c.line;
  }
  t.type_line("ex");
  EXPECT_EQ(t.wait_exit(), 0);
}

TEST(ProgramTest, a_drive_root_that_cannot_be_opened_is_named_with_the_reason) {
  temp_dir root;
  pty_options o = opts_for(root);
  o.env["TESSARY_ROOT"] = root.path() + "/missing";
  pty_session t(o);
  EXPECT_TRUE(t.wait_for("Cannot open the drive root " + root.path() + "/missing: No such file or directory\r\n"
                         "No file can be read or written (no startup file, no hosts.net); set TESSARY_ROOT to a "
                         "directory that exists.\r\n"));
  ASSERT_TRUE(t.wait_for("tessary> "));
  t.type_line("exit");
  EXPECT_EQ(t.wait_exit(), 0);
}

TEST(ProgramTest, f10_at_the_prompt_does_nothing) {
  temp_dir root;
  pty_session t(opts_for(root));
  ASSERT_TRUE(t.wait_for("tessary> "));
  t.f10();
  t.drain(300ms);
  EXPECT_EQ(t.since_mark(), "");
  t.type_line("hostname");
  EXPECT_TRUE(t.wait_for("hostname\r\n\r\ntessary> ")) << "F10 left no byte in the line";
}

TEST(ProgramTest, delete_key_and_other_sequences) {
  temp_dir root;
  pty_session t(opts_for(root));
  ASSERT_TRUE(t.wait_for("tessary> "));
  // Delete acts as backspace; F1 and the cursor keys are swallowed.
  t.type("hostnameXY");
  t.del();
  t.del();
  t.type("\x1bOP\x1b[A\x1b[1;5C \x1b[15~box\r");
  ASSERT_TRUE(t.wait_for("tessary> "));
  t.type_line("hostname");
  EXPECT_TRUE(t.wait_for("\r\nbox\r\n"));
}

// On a real terminal: the arrows move in the line and bring back earlier
// lines, Ctrl-C clears the line and Ctrl-L draws it again; neither leaves a
// byte in the command that runs.
TEST(ProgramTest, keys_edit_the_line_and_bring_back_earlier_lines) {
  temp_dir root;
  pty_session t(opts_for(root));
  ASSERT_TRUE(t.wait_for("tessary> "));
  const std::string up = "\x1b[A", down = "\x1b[B", left = "\x1b[D", right = "\x1bOC", home = "\x1b[H",
                    end = "\x1b[F";
  struct typed {
    const char* name;
    std::string keys;
    std::string shown;  // the hostname the line after it shows
  };
  const typed cases[] = {
      {"a plain line", "hostname alpha\r", "alpha"},
      {"left and a key inserted", "hostnme beta" + left + left + left + left + left + left + left + "a\r", "beta"},
      {"home, then end", "ostname gamm" + home + "h" + end + "a\r", "gamma"},
      {"right over the line", "hoostname del" + home + right + right + "\x7f" + end + "ta\r", "delta"},
      {"up four times: gamma's line", up + up + up + up + "\r", "gamma"},
      {"up to beta's line, down to delta's", up + up + up + up + up + up + up + up + down + down + down + down + "\r",
       "delta"},
      {"ctrl-u after a recall", up + up + "\x15hostname eps\r", "eps"},
      {"ctrl-c clears the line", "hostname zeta\x03" "hostname eta\r", "eta"},
      {"ctrl-l in the middle", "hostname th\x0c" "eta\r", "theta"},
  };
  for (const typed& c : cases) {
    t.type(c.keys);
    ASSERT_TRUE(t.wait_for("tessary> ")) << c.name;
    t.mark();
    t.type_line("hostname");
    EXPECT_TRUE(t.wait_for("hostname\r\n" + c.shown + "\r\ntessary> ")) << c.name << ": " << t.since_mark();
  }
  t.type("hostname\x0c");
  EXPECT_TRUE(t.wait_for("\x1b[H\x1b[2Jtessary> hostname")) << "ctrl-l clears the screen and draws the line";
  t.type("\r");
  EXPECT_TRUE(t.wait_for("theta\r\ntessary> "));
  t.type_line("exit");
  EXPECT_EQ(t.wait_exit(), 0);
}

// A line printed while the user types at the prompt (here the one-shot
// ping's "No reply") takes the prompt's place, and the prompt with what had
// been typed is drawn again below it; the line then runs as typed.
TEST(ProgramTest, a_line_printed_at_the_prompt_is_followed_by_the_prompt_and_the_typed_line) {
  temp_dir root;
  pty_session t(opts_for(root));
  ASSERT_TRUE(t.wait_for("tessary> "));
  t.type_line("hostname kappa");
  ASSERT_TRUE(t.wait_for("tessary> "));
  t.type_line("ip address [10.0.0.2]");
  ASSERT_TRUE(t.wait_for("tessary> "));
  t.type_line("ping [10.9.9.9]");
  ASSERT_TRUE(t.wait_for("tessary> "));
  t.type("hostn\x1b[D");
  ASSERT_TRUE(t.wait_for("hostn\b"));
  t.mark();
  // The prompt's line erased first, then the line printed, then the prompt,
  // what was typed and the cursor where it was.
  EXPECT_TRUE(t.wait_for("\r\x1b[KNo reply from 10.9.9.9\r\ntessary> hostn\b", 30s)) << t.since_mark();
  t.type("\x1b[F" "ame\r");
  EXPECT_TRUE(t.wait_for("name\r\nkappa\r\ntessary> ")) << "End, then the rest typed: " << t.since_mark();
  t.type_line("exit");
  EXPECT_EQ(t.wait_exit(), 0);
}

// Every line of the startup file that fails is named by the file and its
// number after what the command said; a line too long, or holding a NUL or
// a CR, is refused whole; the lines after it still run.
TEST(ProgramTest, startup_file_errors_name_the_file_and_the_line) {
  temp_dir root;
  std::string file = "hostname one\r\nbogus\nip ttl 300\nhostname \"open\n# a comment\n\n";
  file += "hostname " + std::string(600, 'x') + "\n";
  file += std::string("hostname a\0b\n", 13);
  file += "hostname a\rb\n";
  file += "hostname two";  // no line end at the end of the file
  root.write("brdslip.net", file);
  pty_session t(opts_for(root));
  ASSERT_TRUE(t.wait_for("tessary> "));
  const char* shown[] = {
      "Unknown command; type \"?\" for list\r\nStartup file /brdslip.net, line 2: bogus\r\n",
      "Bad value: 300 (1 to 255)\r\nStartup file /brdslip.net, line 3: ip ttl 300\r\n",
      "Unterminated quote: no closing \"\r\nStartup file /brdslip.net, line 4: hostname \"open\r\n",
      "Startup file /brdslip.net, line 7 is too long (510 bytes at most); not run\r\n",
      "Startup file /brdslip.net, line 8 holds a NUL byte; not run\r\n",
      "Startup file /brdslip.net, line 9 holds a CR or LF inside it; not run\r\n",
  };
  for (const char* s : shown) EXPECT_NE(t.screen().find(s), std::string::npos) << s << "\n" << t.screen();
  EXPECT_EQ(t.screen().find("line 1"), std::string::npos) << "a DOS line end is no fault";
  EXPECT_EQ(t.screen().find("line 5"), std::string::npos) << "a comment is no fault";
  t.type_line("hostname");
  EXPECT_TRUE(t.wait_for("hostname\r\ntwo\r\n")) << "the last line ran";
  // Typed: a NUL can only come through Ctrl-V, and the line is refused.
  t.type("hostname \x16");
  t.type(std::string(1, '\0'));
  EXPECT_TRUE(t.wait_for("\r\nThe line holds a NUL byte; not run\r\ntessary> ")) << t.screen();
  t.type_line("hostname");
  EXPECT_TRUE(t.wait_for("hostname\r\ntwo\r\n"));
  t.type_line("exit");
  EXPECT_EQ(t.wait_exit(), 0);
}

TEST(ProgramTest, startup_file_runs_before_the_first_prompt) {
  temp_dir root;
  // A 600-character line is refused whole, never run in two pieces.
  std::string long_line = "hostname " + std::string(600 - 9, 'a');
  root.write("BRDSLIP.NET",
             "# comment\r\n" + long_line + "\r\nzzz\r\nhostname short\r\necho refuse\r\n\x1a" "echo accept\r\n");
  pty_session t(opts_for(root));
  ASSERT_TRUE(t.wait_for("Startup file /brdslip.net, line 2 is too long (510 bytes at most); not run\r\n"
                         "Unknown command; type \"?\" for list\r\nStartup file /brdslip.net, line 3: zzz\r\n"
                         "tessary> "))
      << t.screen();
  EXPECT_EQ(t.screen().find("tessary> "), t.screen().rfind("tessary> ")) << "no prompt between startup lines";
  t.type_line("echo");
  EXPECT_TRUE(t.wait_for("Refuse")) << "the line after Ctrl-Z is not read";
  t.type_line("hostname");
  EXPECT_TRUE(t.wait_for("hostname\r\nshort\r\n"));
}

TEST(ProgramTest, startup_file_from_the_argument_inside_the_root) {
  temp_dir root;
  root.write("other.net", "hostname fromarg\n");
  pty_session t(opts_for(root, {"\\OTHER.NET"}));
  ASSERT_TRUE(t.wait_for("tessary> "));
  t.type_line("hostname");
  EXPECT_TRUE(t.wait_for("fromarg"));
  pty_session u(opts_for(root, {"../../../../etc/passwd"}));
  ASSERT_TRUE(u.wait_for("tessary> "));
  EXPECT_EQ(u.screen().find("Unknown command"), std::string::npos) << "a path outside the root is not read";
}

TEST(ProgramTest, bad_input_never_crashes) {
  temp_dir root;
  std::string nul_file("hostname a\0b\nec\0ho refuse\n", 26);
  nul_file += std::string(3000, '\0') + "\n" + std::string(2000, '\xff') + "\n";
  root.write("brdslip.net", nul_file);
  pty_session t(opts_for(root));
  ASSERT_TRUE(t.wait_for("tessary> "));
  std::string garbage;
  unsigned seed = 7;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1103515245 + 12345;
    char c = static_cast<char>(seed >> 16);
    if (c == 0x1b || c == 3 || c == 0x1a || c == 0x1c || c == 0x16 || c == 0x04) c = 'g';
    garbage += c;
  }
  t.type(garbage);
  t.type(std::string(2000, 'L') + "\r");
  t.type("echo \"unterminated\r");
  t.type("echo " + std::string(200, '$') + "${" + "\r");
  t.type("hostname $PATH$PATH$PATH$PATH$PATH$PATH$PATH$PATH$PATH$PATH$PATH$PATH\r");
  t.drain(500ms);
  t.mark();
  t.type_line("hostname done");
  t.type_line("hostname");
  EXPECT_TRUE(t.wait_for("\r\ndone\r\n"));
  t.type_line("exit");
  EXPECT_EQ(t.wait_exit(), 0);
}

TEST(ProgramTest, memstat_right_after_start_up) {
  temp_dir root;
  pty_session t(opts_for(root));
  ASSERT_TRUE(t.wait_for("tessary> "));
  t.type_line("memstat");
  ASSERT_TRUE(t.wait_for("malloc fails 0\r\n0x0 16\r\n"));
  ASSERT_TRUE(t.wait_for(" bytes\r\n"));
  // The blocks after heap_base, one "0xOFFSET SIZE" line each, add up to
  // the total.
  const std::string& screen = t.screen();
  std::string listing = screen.substr(screen.rfind("0x0 16\r\n") + 8);
  std::size_t at = listing.find("Total: ");
  ASSERT_NE(at, std::string::npos);
  std::size_t total = std::stoul(listing.substr(at + 7));
  std::size_t sum = 16, blocks = 1;
  for (std::size_t line = 0; line < at;) {
    std::size_t end = listing.find("\r\n", line);
    if (end == std::string::npos || end > at) break;
    unsigned long offset = 0, size = 0;
    ASSERT_EQ(std::sscanf(listing.c_str() + line, "0x%lx %lu", &offset, &size), 2) << listing;
    sum += size;
    ++blocks;
    line = end + 2;
  }
  EXPECT_GT(blocks, 1u) << listing;
  EXPECT_EQ(sum, total) << listing;
}

bool echo_on(int fd) {
  termios tio{};
  return tcgetattr(fd, &tio) == 0 && (tio.c_lflag & ECHO) && (tio.c_lflag & ICANON);
}

// The ways out: the exit command (0), a signal, and the fatal stop of a
// port whose device cannot be opened (-1; TESSARY_COM1 names none).
TEST(ProgramTest, terminal_restored_on_every_way_out) {
  for (int sig : {0, SIGTERM, SIGHUP, -1}) {
    temp_dir root;
    pty_session t(opts_for(root));
    ASSERT_TRUE(t.wait_for("tessary> "));
    // The harness's side sees the terminal's settings; while the program
    // runs they are raw.
    int slave_view = -1;
    std::string pts = "/proc/" + std::to_string(t.pid()) + "/fd/0";
    slave_view = open(pts.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_view, 0);
    EXPECT_FALSE(echo_on(slave_view)) << "raw while running";
    if (sig == 0)
      t.type_line("exit");
    else if (sig < 0)
      t.type_line("attach port 1 1006");
    else
      t.signal(sig);
    int rc = t.wait_exit();
    EXPECT_EQ(rc, sig == 0 ? 0 : sig < 0 ? 1 : 128 + sig);
    const char* way = sig == 0 ? "exit" : sig < 0 ? "a fatal stop" : strsignal(sig);
    EXPECT_TRUE(echo_on(slave_view)) << "restored after " << way;
    if (sig < 0) {
      EXPECT_NE(t.screen().find("Program aborting!!!\r\n"), std::string::npos) << t.screen();
    }
    close(slave_view);
  }
}

TEST(ProgramTest, piped_input_is_read_as_keys_and_its_end_exits) {
  temp_dir root;
  auto [out, rc] = run_piped(root, "hostname piped\nhostname\n");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("\npiped\n"), std::string::npos) << out;
  auto [out2, rc2] = run_piped(root, "");
  EXPECT_EQ(rc2, 0);
  EXPECT_NE(out2.find("tessary> "), std::string::npos);
}

}  // namespace
}  // namespace tessary::test

namespace tessary::test {
namespace {

TEST(ProgramTest, help_and_version_end_at_once) {
  temp_dir root;
  auto [help, rc] = [&] {
    pty_session t(opts_for(root, {"--help"}));
    int status = t.wait_exit();
    return std::make_pair(t.screen(), status);
  }();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(help.find("Usage: tessary [STARTUP-FILE]"), std::string::npos) << help;
  EXPECT_NE(help.find("TESSARY_ROOT"), std::string::npos);
  EXPECT_EQ(help.find("Tessary v"), std::string::npos) << "no banner: the program did not start";
  pty_session v(opts_for(root, {"--version"}));
  EXPECT_EQ(v.wait_exit(), 0);
  EXPECT_NE(v.screen().find("tessary 0.2 Brandle slip only (890421.1)"), std::string::npos);
}

// The first word of the command line: the short forms of --help and
// --version, and any other option refused with the usage and status 2,
// before the program starts.
TEST(ProgramTest, options_are_answered_or_refused_before_start_up) {
  struct option_case {
    const char* word;
    int status;
    const char* shown;
  };
  const option_case cases[] = {
      {"-h", 0, "Usage: tessary [STARTUP-FILE]\r\n       tessary -h | --help | -V | --version\r\n"},
      {"--help", 0, "Usage: tessary [STARTUP-FILE]\r\n"},
      {"-V", 0, "tessary 0.2 Brandle slip only (890421.1)\r\n"},
      {"--version", 0, "tessary 0.2 Brandle slip only (890421.1)\r\n"},
      {"--bogus", 2, "tessary: unknown option --bogus\r\nUsage: tessary [STARTUP-FILE]\r\n"},
      {"-x", 2, "tessary: unknown option -x\r\nUsage: tessary [STARTUP-FILE]\r\n"},
      {"-", 2, "tessary: unknown option -\r\nUsage: tessary [STARTUP-FILE]\r\n"},
      {"-help", 2, "tessary: unknown option -help\r\n"},
      {"a.net b.net", 2, "tessary: one startup file at most; b.net is one too many\r\nUsage: tessary [STARTUP-FILE]\r\n"},
      {"-- a.net b.net", 2, "tessary: one startup file at most; b.net is one too many\r\nUsage: tessary [STARTUP-FILE]\r\n"},
  };
  temp_dir root;
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<std::string> words;
    for (std::size_t at = 0, end; at != std::string::npos; at = end == std::string::npos ? end : end + 1) {
      end = std::string(c.word).find(' ', at);
      words.push_back(std::string(c.word).substr(at, end == std::string::npos ? end : end - at));
    }
    pty_session t(opts_for(root, words));
    EXPECT_EQ(t.wait_exit(), c.status);
    EXPECT_NE(t.screen().find(c.shown), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find("Tessary v"), std::string::npos) << "no banner: the program did not start";
  }
}

// A startup file named on the command line that cannot be read is named
// with the reason, after the banner, and the program goes on to the prompt;
// the default file may be missing without a word. After "--" a name that
// begins with '-' is a startup file.
TEST(ProgramTest, a_named_startup_file_that_cannot_be_read_is_named_with_the_reason) {
  struct file_case {
    std::vector<std::string> args;
    const char* shown;  // none: no "Cannot read" line at all
  };
  const file_case cases[] = {
      {{"/nosuch.net"}, "Cannot read startup file /nosuch.net: No such file or directory\r\n"},
      {{"\\nodir\\x.net"}, "Cannot read startup file \\nodir\\x.net: No such file or directory\r\n"},
      {{"/adir"}, "Cannot read startup file /adir: Is a directory\r\n"},
      {{"--", "/nosuch.net"}, "Cannot read startup file /nosuch.net: No such file or directory\r\n"},
      {{}, nullptr},
      {{"--"}, nullptr},
      {{"--", "-odd.net"}, nullptr},
  };
  temp_dir root;
  ASSERT_EQ(mkdir(root.file("adir").c_str(), 0755), 0);
  root.write("-odd.net", "hostname odd\n");
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    pty_session t(opts_for(root, c.args));
    ASSERT_TRUE(t.wait_for("tessary> "));
    const std::string& screen = t.screen();
    if (c.shown) {
      std::size_t at = screen.find(c.shown);
      EXPECT_NE(at, std::string::npos) << screen;
      EXPECT_LT(screen.find("Tessary v"), at) << "the line follows the banner";
    } else {
      EXPECT_EQ(screen.find("Cannot read"), std::string::npos) << screen;
    }
    t.type_line("hostname");
    if (c.args.size() == 2 && c.args[1] == "-odd.net") {
      EXPECT_TRUE(t.wait_for("hostname\r\nodd\r\n")) << "the file after \"--\" ran";
    }
    t.type_line("exit");
    EXPECT_EQ(t.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace tessary::test
