/*
 * Boots a Linux guest in QEMU for the tests, runs shell commands on its serial console and joins
 * tessary to its second serial port. The image is built at most once per process; a Guest then
 * appends its own start script to that image and starts QEMU, trying up to three times. Console
 * output gathers in pending_, which read_until fills and run cuts up by numbered markers, so
 * commands go one at a time. GuestTest starts the guest first, then the optional relay, then
 * tessary, and takes them down in the opposite order.
 */
#include "tests/guest/guest_bed.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/harness/kernel_socket.h"

namespace tessary::test {
namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const qemu_program = "qemu-system-x86_64";

// What became of building the guest: a reason to skip (nothing can be
// downloaded), an error (the build itself broke), or neither.
struct guest_image {
  // At most one of the two is filled; both empty means the image is ready to boot.
  std::string skip, error;
};

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // An index equal to the length is still a valid start, so an empty PATH gets one pass. For
  // "/usr/bin:/bin" the starts are 0 and 9; the next, 14, is past the length of 13 and ends the
  // loop.
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string file = dirs.substr(at, end - at) + "/" + program;
    if (access(file.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Runs build-guest once per process, under a lock on the image directory so
// that test programs started side by side build it once.
const guest_image& built_image() {
  // The static's initializer runs on the first call only, so a skip or an error is remembered too
  // and later callers get it without a new build.
  static const guest_image image = [] {
    guest_image g;
    if (!on_path(qemu_program)) {
      g.skip = std::string("no ") + qemu_program + " (Debian's qemu-system-x86)";
      return g;
    }
    std::string dir = TESSARY_GUEST_DIR;
    ::mkdir(dir.c_str(), 0755);
    // Close-on-exec matters here: a flock lasts while any copy of the descriptor is open, so a
    // process left over from the build would otherwise keep other test programs waiting.
    int lock = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    std::string command = std::string(TESSARY_BUILD_GUEST) + " '" + dir + "' 2>&1";
    std::string out;
    // Stays -1 if popen fails. WIFEXITED is false for that value, so the failure ends up as an
    // error, not as a skip.
    int status = -1;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      status = ::pclose(p);
    }
    if (lock >= 0) ::close(lock);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Exit status 2 from the build script means skip. Every other non-zero status, or death by a
    // signal, is an error that makes the tests fail.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
      g.skip = out.empty() ? "the guest's packages could not be downloaded" : out;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      g.error = "build-guest failed: " + out;
    return g;
  }();
  return image;
}

// A cpio archive (newc) holding one file, start.sh, as the kernel reads an
// initramfs: each header and each file's data padded to four bytes.
std::string start_archive(const std::string& script) {
  std::string a;
  auto add = [&a](const std::string& name, const std::string& data, unsigned mode) {
    // Six characters of magic and 13 fields of eight hex digits make 110, plus the terminating
    // NUL.
    char header[111];
    std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, mode, 0u,
                  0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                  static_cast<unsigned>(name.size() + 1), 0u);
    // The name's size in the header counts its NUL, which is why one is appended below. For
    // start.sh, 110 + 8 + 1 = 119 bytes, so one byte of padding brings the data to offset 120.
    // Padding is worked out from the start of this string, so the archive must itself be placed at
    // a multiple of four.
    a += header;
    a += name;
    a += '\0';
    a.append((4 - a.size() % 4) % 4, '\0');
    a += data;
    a.append((4 - a.size() % 4) % 4, '\0');
  };
  add("start.sh", script, 0100644);
  // The newc format ends an archive with an empty entry of this name.
  add("TRAILER!!!", "", 0);
  return a;
}

// A port on 127.0.0.1 that nothing listens on now (QEMU takes it a moment
// later; a clash shows as QEMU's exit and the boot tries another).
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Port 0 lets the kernel choose a free port; getsockname then tells which one. If any step fails
  // the function returns 0.
  sockaddr_in a = ipv4_address("127.0.0.1", 0);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

// Shell text for a guest's start script. The quoted 'CONF' keeps the shell from expanding anything
// in the configuration. With background=NO the server stays in the foreground, so the & is what
// lets the script go on to its last line.
const char* const guest_vsftpd =
    "mkdir -p /srv/ftp/pub && chown ftp /srv/ftp/pub && chmod 755 /srv/ftp\n"
    "cat >/etc/vsftpd.conf <<'CONF'\n"
    "listen=YES\nlisten_ipv6=NO\nlisten_address=10.0.0.1\nbackground=NO\n"
    "anonymous_enable=YES\nno_anon_password=NO\nlocal_enable=NO\nanon_root=/srv/ftp\n"
    "write_enable=YES\nanon_upload_enable=YES\nanon_umask=022\n"
    "port_enable=YES\nconnect_from_port_20=YES\npasv_enable=NO\n"
    "secure_chroot_dir=/var/empty\nnopriv_user=nobody\nftp_username=ftp\n"
    "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
    "idle_session_timeout=60\ndata_connection_timeout=60\n"
    "CONF\n"
    "vsftpd /etc/vsftpd.conf >/tmp/vsftpd.out 2>&1 &\n"
    "wait_listening 21\n";

// The first call may take as long as the whole build. A broken build is not reported here but
// through the Guest's error.
std::string guest_unavailable() { return built_image().skip; }

Guest::Guest(const std::string& start_script) {
  if (work_.path().empty()) {
    error_ = "no work directory";
    return;
  }
  const guest_image& image = built_image();
  if (!image.skip.empty() || !image.error.empty()) {
    // Only one of the two has text, so the sum is simply that one.
    error_ = image.skip + image.error;
    return;
  }
  std::string initramfs = read_file(std::string(TESSARY_GUEST_DIR) + "/initramfs.gz");
  if (initramfs.empty()) {
    error_ = "no initramfs.gz in " TESSARY_GUEST_DIR;
    return;
  }
  // The kernel finds the next archive only at a multiple of four.
  initramfs.append((4 - initramfs.size() % 4) % 4, '\0');
  work_.write("initrd", initramfs + start_archive(start_script));
  for (int attempt = 0; attempt < 3; ++attempt) {
    // boot() leaves error_ alone when it succeeds, so an earlier attempt's message has to go
    // first.
    error_.clear();
    if (boot()) return;
  }
}

bool Guest::boot() {
  port_ = free_port();
  std::string sock = work_.file("console.sock"), log = work_.file("console.log");
  ::unlink(sock.c_str());
  // no_timer_check: under emulation on a loaded machine the guest's early
  // test of its timer interrupt can miss its window and panic the kernel
  // ("IO-APIC + timer doesn't work!"); the emulated timer does work.
  std::vector<std::string> argv = {
      qemu_program, "-accel", "tcg", "-m", "256", "-smp", "1", "-nodefaults", "-no-user-config", "-display", "none",
      "-no-reboot", "-kernel", std::string(TESSARY_GUEST_DIR) + "/vmlinuz", "-initrd", work_.file("initrd"),
      "-append", "console=ttyS0 quiet panic=-1 no_timer_check",
      "-chardev", "socket,id=con,path=" + sock + ",server=on,wait=off,logfile=" + log,
      "-serial", "chardev:con",
      "-chardev", "socket,id=line,host=127.0.0.1,port=" + std::to_string(port_) + ",server=on,wait=off",
      "-serial", "chardev:line"};
  // Both limits below count from here: 20 s for the console socket and 90 s for the ready line,
  // the second including the first.
  auto start = clock_type::now();
  int out = ::open(work_.file("qemu.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  qemu_ = ::fork();
  if (qemu_ == 0) {
    // QEMU goes with the test program, even one killed at its time limit.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    std::vector<char*> args;
    // The pointers lead into argv's strings, which must stay unchanged until execvp.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test program. The parent
    // sees a failed exec as QEMU having ended.
    _exit(127);
  }
  if (out >= 0) ::close(out);
  if (qemu_ < 0) {
    error_ = "fork failed";
    return false;
  }
  // The console's socket appears once QEMU has set its devices up.
  auto deadline = start + 20s;
  while (console_ < 0 && clock_type::now() < deadline) {
    int st = 0;
    if (::waitpid(qemu_, &st, WNOHANG) == qemu_) {
      // The process is reaped and its number may be reused, so the destructor must not signal it.
      qemu_ = -1;
      error_ = "QEMU ended: " + read_file(work_.file("qemu.out"));
      return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      console_ = fd;
    } else {
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(20ms);
    }
  }
  if (console_ < 0) {
    error_ = "no console socket from QEMU";
    return false;
  }
  // Software emulation on a loaded machine: a boot of some seconds may take
  // several times that.
  if (!read_until("tessary-guest: ready\n", start + 90s)) {
    error_ = "the guest did not get ready; console: " + console_log();
    return false;
  }
  // Boot messages would otherwise show up in the output of the first run().
  pending_.clear();
  boot_seconds_ = std::chrono::duration<double>(clock_type::now() - start).count();
  return true;
}

Guest::~Guest() {
  if (console_ >= 0) ::close(console_);
  // Besides having nothing to stop, kill with 0 or -1 would signal the whole process group or
  // every process it may reach.
  if (qemu_ <= 0) return;
  ::kill(qemu_, SIGTERM);
  int st = 0;
  // 150 waits of 20 ms give QEMU about 3 s to end before it is killed.
  for (int i = 0; i < 150; ++i) {
    if (::waitpid(qemu_, &st, WNOHANG) == qemu_) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(qemu_, SIGKILL);
  ::waitpid(qemu_, &st, 0);
}

// Text already in pending_ counts at once, even past the deadline. Carriage returns are dropped on
// the way in, so callers match plain "\n". False means either that time ran out or that the
// console closed; what was read stays in pending_.
bool Guest::read_until(const std::string& text, clock_type::time_point deadline, std::size_t from) {
  while (pending_.find(text, from) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    if (left <= 0) return false;
    pollfd q{console_, POLLIN, 0};
    if (::poll(&q, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(console_, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\r') pending_ += buf[i];
  }
  return true;
}

guest_result Guest::run(const std::string& command, std::chrono::milliseconds timeout) {
  guest_result r;
  if (console_ < 0) return r;
  // The number keeps a late marker of a timed-out command from ending a later one, and the space
  // after it keeps 1 from matching 10.
  std::string marker = "tessary-guest-done " + std::to_string(++serial_) + " ";
  // The marker is split in the command line, so that only its output
  // matches.
  std::string line = command + "\necho \"tessary-guest-\"\"done " + std::to_string(serial_) + " $?\"\n";
  for (std::size_t at = 0; at < line.size();) {
    ssize_t n = ::send(console_, line.data() + at, line.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return r;
    at += static_cast<std::size_t>(n);
  }
  if (!read_until(marker, clock_type::now() + timeout)) {
    r.out = pending_;
    return r;
  }
  std::size_t at = pending_.find(marker);
  // The marker may arrive before the status and its newline do. Searching from the marker on skips
  // the newlines of the command's own output.
  if (!read_until("\n", clock_type::now() + 2s, at)) return r;
  std::size_t eol = pending_.find('\n', at);
  r.out = pending_.substr(0, at);
  // With "hello\ntessary-guest-done 1 0\n" pending, the marker is at 6 and 21 long, and the
  // newline is at 28. The output is "hello\n" and the status is the one character between, 0.
  r.status = std::atoi(pending_.substr(at + marker.size(), eol - at - marker.size()).c_str());
  pending_.erase(0, eol + 1);
  return r;
}

std::string Guest::console_log() const { return read_file(work_.file("console.log")); }

void GuestTest::SetUp() {
  std::string why = guest_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
}

void GuestTest::TearDown() {
  tsy.reset();
  relay.reset();
  guest.reset();
}

// A failed ASSERT returns only from this function, so a test has to check for fatal failures after
// calling it.
void GuestTest::start_guest(const std::string& start_script, const tessary_options& t,
                            const relay_options* through) {
  guest = std::make_unique<Guest>(start_script);
  ASSERT_TRUE(guest->ok()) << guest->error();
  std::printf("guest ready in %.1f s\n", guest->boot_seconds());
  if (through) {
    relay = std::make_unique<LineRelay>(guest->line_port(), *through);
    ASSERT_TRUE(relay->ok()) << relay->error();
  }
  tsy = std::make_unique<PeerTessary>(relay ? relay->line() : guest->line(), t);
  ASSERT_TRUE(tsy->ok()) << tsy->error();
  if (!t.wait_link) return;
  // Whole seconds, rounded down and at least 1: 500 ms would otherwise become 0. The run itself
  // gets 10 s more, so that ping's own limit comes first and its report is still read.
  long secs = std::chrono::duration_cast<std::chrono::seconds>(t.link_timeout).count();
  guest_result r = guest->run("ping -q -c 1 -w " + std::to_string(secs < 1 ? 1 : secs) + " " + tessary_address,
                              t.link_timeout + 10s);
  ASSERT_EQ(r.status, 0) << "the link did not come up: " << r.out << "\n" << tsy->console().screen()
                         << "\nthe guest's console:\n" << guest->console_log();
}

}  // namespace tessary::test
