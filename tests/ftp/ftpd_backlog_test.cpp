// The FTP server and a caller that does not read its replies: the server
// stops reading from it at the send queue's cap, leaving the commands in
// TCP, and goes on with them, in order and none lost, as room comes back.
#include <gtest/gtest.h>

#include <string>

#include "tcp/guard.h"
#include "tcp/tcp_layer_state.h"
#include "tests/ftp/ftpd_fixture.h"

namespace tessary {
namespace {

using test::FtpdFixture;

class FtpdBacklogTest : public FtpdFixture {
 protected:
  void SetUp() override {
    FtpdFixture::SetUp();
    saved_ = tcp_layer.guard;
  }
  void TearDown() override {
    tcp_layer.guard = saved_;
    FtpdFixture::TearDown();
  }
  // The caller reads n bytes of replies: they leave the send queue and
  // on_sent reports the room, as an acknowledgment would.
  static std::string caller_reads(tcb* t, uint16_t n) {
    std::string got;
    if (n > t->snd_count) n = t->snd_count;
    pktbuf* bp = pktbuf_alloc(n ? n : 1);
    bp->cnt = pktbuf_pull(&t->snd_queue, bp->data, n);
    got.assign(reinterpret_cast<char*>(bp->data), bp->cnt);
    t->snd_count = static_cast<uint16_t>(t->snd_count - bp->cnt);
    pktbuf_free(bp);
    ftpd_on_sent(t, tcb_send_room(t));
    return got;
  }
  static int lines_in(const std::string& s) {
    int n = 0;
    for (std::size_t at = 0; (at = s.find("\r\n", at)) != std::string::npos; at += 2) ++n;
    return n;
  }
  tcp_guard_settings saved_{};
};

TEST_F(FtpdBacklogTest, caller_that_does_not_read_is_not_read_from_past_the_cap) {
  struct cap_case {
    uint16_t cap;
    int commands;
    uint16_t read_size;  // what the caller reads at a time once it reads
  };
  const cap_case cases[] = {{64, 1000, 50}, {300, 1000, 1000}, {4096, 90, 100}};
  const std::string junk = "JUNK\r\n";
  const std::string answer = "500 Unknown command\r\n";
  for (const auto& c : cases) {
    tcp_layer.guard.send_cap = c.cap;
    tcb* t = call(static_cast<uint16_t>(4000 + c.cap % 1000));
    t->on_sent = ftpd_on_sent;
    std::string all = caller_reads(t, t->snd_count);  // the greeting
    ASSERT_EQ(all.compare(0, 4, "220 "), 0);
    std::string input;
    for (int i = 0; i < c.commands; ++i) input += junk;
    // Input arrives as far as the window lets it.
    std::size_t delivered = 0;
    auto deliver = [&] {
      std::size_t n = input.size() - delivered;
      if (n > t->rcv_wnd) n = t->rcv_wnd;
      if (n > 1024) n = 1024;
      if (n == 0) return false;
      arrive(t, input.substr(delivered, n));
      delivered += n;
      return true;
    };
    // While the caller reads nothing, the server stops at the cap and the
    // window closes on the commands left unread.
    for (int i = 0; i < 100 && deliver(); ++i) ASSERT_LT(t->snd_count, c.cap + tcp_text_max) << c.cap;
    const bool capped = uint32_t{c.cap} < answer.size() * c.commands;
    if (capped) {
      EXPECT_TRUE(tcp_send_backlog(t)) << c.cap;
      EXPECT_TRUE(t->rcv_count != 0 || rec(t)->pending) << "commands wait in TCP";
      // What the server holds is bounded by the window: at most one
      // window taken off TCP and one more waiting in it.
      EXPECT_LT(delivered, input.size()) << "the caller had to stop sending";
      const auto answered = static_cast<std::size_t>(lines_in(test::chain_text(t->snd_queue)));
      EXPECT_LE(delivered - answered * junk.size(), 2u * 2048) << c.cap;
    } else {
      EXPECT_EQ(delivered, input.size());
    }
    // The caller starts reading: every command is answered, in order.
    std::string replies;
    for (int round = 0; round < 10000; ++round) {
      replies += caller_reads(t, c.read_size);
      ASSERT_LT(t->snd_count, c.cap + tcp_text_max) << c.cap;
      bool more = deliver();
      if (!more && t->snd_count == 0 && t->rcv_count == 0 && !rec(t)->pending) break;
    }
    EXPECT_EQ(delivered, input.size());
    std::string expect;
    for (int i = 0; i < c.commands; ++i) expect += answer;
    EXPECT_EQ(replies, expect) << c.cap;
    tcb_force_close(t, close_reset);
  }
}

}  // namespace
}  // namespace tessary
