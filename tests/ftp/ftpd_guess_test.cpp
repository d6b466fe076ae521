// Password guessing held back: each refused PASS is logged with the
// caller's address, and that address's calls that are not logged in read
// nothing more until a wait that doubles with each failure (1 s to 16 s)
// has passed; pipelined guesses wait their turn, time passing tick by tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/ftpd_guess.h"
#include "tests/ftp/ftpd_fixture.h"

namespace tessary {
namespace {

using test::FtpdFixture;

constexpr ipaddr other_addr = 0x0a000003;  // 10.0.0.3
const char* const refused = "550 Permission denied\r\n";

class FtpdGuessTest : public FtpdFixture {
 protected:
  void SetUp() override {
    FtpdFixture::SetUp();
    root_.write("ftpusers", "joe secret \\ 7\n");
  }
  // Ticks until the call answers something, at most the limit; the ticks
  // it took (limit + 1 when it stayed silent) and the answer.
  uint32_t ticks_to_answer(tcb* t, uint32_t limit, std::string& answer) {
    for (uint32_t n = 0; n <= limit; ++n) {
      answer = replies(t);
      if (!answer.empty()) return n;
      pass_ticks(1);
    }
    return limit + 1;
  }
  static uint32_t ticks_of(uint32_t ms) { return (ms + ms_per_tick - 1) / ms_per_tick; }
  // The call refused last waits a tick more than the others.
  static uint32_t own_ticks_of(uint32_t ms) { return ticks_of(ms) + 1; }
};

// A caller that mistypes once waits about a second; one that keeps
// guessing, pipelined, is answered 1, 2, 4, 8, 16, 16 s apart, each
// failure logged with its address.
TEST_F(FtpdGuessTest, pipelined_guesses_are_answered_after_a_wait_that_doubles_to_its_cap) {
  tcb* t = call();
  std::string lines = "USER joe\r\nPASS a\r\n";
  for (int i = 0; i < 5; ++i) lines += "PASS " + std::string(1, static_cast<char>('b' + i)) + "\r\n";
  lines += "PASS secret\r\nPWD\r\n";
  EXPECT_EQ(say(t, lines), std::string("331 Enter PASS command\r\n") + refused);
  const uint32_t waits_ms[] = {1000, 2000, 4000, 8000, 16000, 16000};  // 47 s: within the log-in time
  for (std::size_t k = 0; k < std::size(waits_ms); ++k) {
    uint32_t wait = waits_ms[k];
    std::string answer;
    uint32_t took = ticks_to_answer(t, ticks_of(wait) + 5, answer);
    EXPECT_EQ(took, own_ticks_of(wait)) << wait;
    if (k + 1 == std::size(waits_ms))
      EXPECT_EQ(answer, "230 Logged in\r\n257 \"\\\" is current directory\r\n");
    else
      EXPECT_EQ(answer, refused) << wait;
  }
  for (int n = 1; n <= 6; ++n)
    EXPECT_NE(log_.find("10.0.0.1:4000 - FTP log-in as joe refused; failure " + std::to_string(n) +
                        " from this address, next command read in " +
                        std::to_string(waits_ms[n - 1] / 1000) + " s\n"),
              std::string::npos)
        << n << log_;
  // Logged in, the call is no longer held.
  EXPECT_EQ(say(t, "NOOP\r\n"), "200 NOOP ok\r\n");
}

// The wait belongs to the address: a second call from it that has not
// logged in waits too, one already logged in does not, nor does a call
// from another address.
TEST_F(FtpdGuessTest, the_wait_holds_every_call_of_the_address_that_is_not_logged_in) {
  tcb* in = call(4000);
  login(in, "joe", "secret");
  tcb* guesser = call(4001);
  tcb* second = call(4002);
  tcb* other = call(4003, other_addr);
  EXPECT_EQ(say(guesser, "USER joe\r\nPASS wrong\r\n"), std::string("331 Enter PASS command\r\n") + refused);
  EXPECT_EQ(say(second, "USER joe\r\n"), "");
  EXPECT_EQ(say(in, "NOOP\r\n"), "200 NOOP ok\r\n");
  EXPECT_EQ(say(other, "USER joe\r\n"), "331 Enter PASS command\r\n");
  std::string answer;
  EXPECT_EQ(ticks_to_answer(second, ticks_of(1000) + 5, answer), ticks_of(1000));
  EXPECT_EQ(answer, "331 Enter PASS command\r\n");
  // Two calls guessing at once take turns: each refusal makes the other wait.
  EXPECT_EQ(say(second, "PASS x\r\n"), refused);
  EXPECT_EQ(say(guesser, "PASS y\r\n"), "");
  EXPECT_EQ(ticks_to_answer(guesser, ticks_of(2000) + 5, answer), ticks_of(2000));
  EXPECT_EQ(answer, refused);
  EXPECT_EQ(say(second, "PASS z\r\n"), "");
  EXPECT_EQ(ticks_to_answer(second, ticks_of(4000) + 5, answer), ticks_of(4000));
  EXPECT_EQ(answer, refused);
}

// An address quiet for ten minutes starts again at a second; the table
// has a fixed size, and a new address replaces the one whose last failure
// is oldest, so that a flood of addresses takes no more memory.
TEST_F(FtpdGuessTest, failures_are_forgotten_after_a_quiet_while_and_the_oldest_address_gives_way) {
  tcb* t = call(4000);
  std::string answer;
  for (uint32_t wait : {1000u, 2000u}) {
    EXPECT_EQ(say(t, "USER joe\r\nPASS wrong\r\n"), std::string("331 Enter PASS command\r\n") + refused);
    EXPECT_EQ(say(t, "NOOP\r\n"), "");
    EXPECT_EQ(ticks_to_answer(t, ticks_of(wait) + 5, answer), own_ticks_of(wait));
  }
  fake_ms += ftpd_guess_forget_ms + 1;
  EXPECT_EQ(say(t, "PASS wrong\r\nNOOP\r\n"), refused);
  EXPECT_EQ(ticks_to_answer(t, ticks_of(2000), answer), own_ticks_of(1000)) << "forgotten: a second again";
  // Every slot taken by another address, each failing later than 10.0.0.1.
  std::vector<tcb*> others;
  for (int i = 0; i < ftpd_guess_slots; ++i) {
    pass_ticks(1);
    tcb* o = call(static_cast<uint16_t>(5000 + i), static_cast<ipaddr>(0x0a010000 + i));
    EXPECT_EQ(say(o, "USER joe\r\nPASS wrong\r\n"), std::string("331 Enter PASS command\r\n") + refused) << i;
    tcb_force_close(o, close_reset);
  }
  wait_out_refusal();
  // 10.0.0.1's second failure counts as its first: it was replaced.
  EXPECT_EQ(say(t, "PASS wrong\r\nNOOP\r\n"), refused);
  EXPECT_EQ(ticks_to_answer(t, ticks_of(4000), answer), own_ticks_of(1000));
  // The newest addresses are still held.
  tcb* again = call(6000, static_cast<ipaddr>(0x0a010000 + ftpd_guess_slots - 1));
  EXPECT_EQ(say(again, "USER joe\r\nPASS wrong\r\n"), std::string("331 Enter PASS command\r\n") + refused);
  EXPECT_EQ(say(again, "NOOP\r\n"), "");
  EXPECT_EQ(ticks_to_answer(again, ticks_of(4000), answer), own_ticks_of(2000));
}

}  // namespace
}  // namespace tessary
