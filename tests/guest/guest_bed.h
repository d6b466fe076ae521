// The guest test bed: a Linux guest in QEMU at the far end of tessary's
// serial line, with the distribution's own SLIP driver.
//
//   tessary --(TCP to 127.0.0.1:PORT, SLIP)--> QEMU ttyS1 --> slattach, sl0
//   10.0.0.2                                   10.0.0.1 (the guest)
//
// The guest (kernel, busybox, net-tools, vsftpd) is built once by
// tests/guest/build-guest from Debian's packages into the build tree. Each
// Guest boots it with the test's own start script appended to the
// initramfs, and takes commands on its console (ttyS0, a Unix socket of
// QEMU's, logged to a file). QEMU is stopped by its process id when the
// object goes.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/guest/line_relay.h"
#include "tests/harness/pty_session.h"
#include "tests/peer/peer_net.h"

namespace tessary::test {

inline constexpr const char* guest_address = "10.0.0.1";

// Start-script lines that run vsftpd on 10.0.0.1:21: anonymous log-in,
// its root /srv/ftp (not writable itself; "pub" takes uploads), active
// mode from port 20.
extern const char* const guest_vsftpd;

// Why no guest can run here (no QEMU, or the guest's packages could not be
// downloaded), or empty when one can. Builds the guest on first use (once
// for all test programs at a time, under a lock).
std::string guest_unavailable();

// What a command run on the guest's console did.
struct guest_result {
  int status = -1;  // the shell's $?; -1 when no answer came in time
  std::string out;  // its standard output and error, line ends as LF
};

class Guest {
 public:
  // Boots the guest; start_script runs as root at the end of its /init,
  // before the console takes commands (line_up PROTOCOL starts slattach
  // and sets sl0 up).
  explicit Guest(const std::string& start_script);
  ~Guest();
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // What tessary's TESSARY_COM1 names: the guest's ttyS1.
  std::string line() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  int line_port() const { return port_; }
  pid_t pid() const { return qemu_; }
  // Seconds from QEMU's start to the start script's end.
  double boot_seconds() const { return boot_seconds_; }

  // Runs a shell command line on the guest and waits for it (bounded).
  guest_result run(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything the console showed so far (QEMU's log of ttyS0).
  std::string console_log() const;

 private:
  bool boot();
  // Reads the console into pending_ until text is in it at or after from.
  bool read_until(const std::string& text, std::chrono::steady_clock::time_point deadline, std::size_t from = 0);
  temp_dir work_;
  std::string error_, pending_;
  int port_ = 0, console_ = -1, serial_ = 0;
  pid_t qemu_ = -1;
  double boot_seconds_ = 0;
};

// A fixture for tests against the guest: skips where no guest can run;
// start_guest() boots the guest, starts tessary on its line and waits
// until the guest's ping gets an answer, and fails the test when any of
// them does not come up. Given relay options, tessary reaches the guest
// through a LineRelay (paced, perhaps damaged) instead of directly.
class GuestTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Call as ASSERT_NO_FATAL_FAILURE(start_guest(...)).
  void start_guest(const std::string& start_script = "line_up slip\n", const tessary_options& t = {},
                   const relay_options* through = nullptr);

  std::unique_ptr<Guest> guest;
  std::unique_ptr<LineRelay> relay;
  std::unique_ptr<PeerTessary> tsy;
};

}  // namespace tessary::test
