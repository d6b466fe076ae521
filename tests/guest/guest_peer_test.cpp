// tessary against a Linux guest in QEMU over plain SLIP: the guest's own
// kernel SLIP driver, busybox's ping, telnet, telnetd, ftpget, ftpput and
// nc, and vsftpd.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/guest/guest_bed.h"

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

class GuestPeerTest : public GuestTest {};

TEST_F(GuestPeerTest, pings_cross_the_line_both_ways) {
  ASSERT_NO_FATAL_FAILURE(start_guest());
  guest_result r = guest->run("ping -c 3 10.0.0.2");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("3 packets transmitted, 3 packets received"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tessary::test
