// The ping and ip commands: what they send, count and print.
#include <gtest/gtest.h>

#include "ip/reasm.h"

#include "core/timer.h"
#include "ip/icmp.h"
#include "ip/ip_cmd.h"
#include "ip/ip_state.h"
#include "ip/ping.h"
#include "ip/ping_wait.h"
#include "tests/harness/stdout_capture.h"
#include "tests/ip/ip_fixture.h"

namespace tessary::test {
namespace {

// Runs the ping and ip commands through their handlers and compares the printed text, the
// datagrams sent and the counters left behind. Time moves only when a test calls ticks, which
// advances the ping clock and the timers together, so round trips, intervals and timeouts come out
// exact. A request carries the clock as its sequence number, and reply plays the peer's answer to
// it. Echo id 1 marks requests counted in a host's entry and id 0 the one-shot ones, whose replies
// are shown.
const std::string heading = "Host                Sent    Rcvd   %   Avg RTT  Interval\n";

class PingTest : public IpTest {
 protected:
  std::string ping(std::vector<std::string> args, int16_t* result = nullptr) {
    args.insert(args.begin(), "ping");
    return output_of(cmd_ping, args, result);
  }
  // An echo reply from the peer; returns what it printed.
  std::string reply(uint16_t id, uint16_t seq, ipaddr from = peer_addr) {
    dgram d;
    d.source = from;
    d.data = icmp_message(icmp_echo_reply, 0, id, seq);
    // Flushing first keeps text buffered earlier out of the capture; the flush after arrive gets
    // the reply's own text into it.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    arrive(d);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  // The clock goes up before the timers run, so a request sent by an expiring timer carries the
  // new tick: started at 1000 with 90 ticks to wait, it is stamped 1090 and not 1089.
  static void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      ++ip_layer.ping.clock;
      timer_tick();
    }
  }
  // Runs the clock on; returns what the expiring timers printed.
  static std::string ticks_shown(int n) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    ticks(n);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

// A one-shot request waits ping_wait_ticks (10 s) for an echo reply from
// its target with its sequence number; without one by then the console is
// told "No reply from" the target, once. Replies that answer another
// request (another host, another sequence number, a tracked one) do not
// end the wait.
TEST_F(PingTest, one_shot_without_a_reply_in_ten_seconds_says_so) {
  struct reply_case {
    const char* name;
    std::vector<std::string> pings;  // targets of one-shot pings, all on one tick
    int reply_after;                 // ticks after sending; -1: no reply
    uint16_t reply_id;
    uint16_t reply_seq_offset;       // added to the sending clock
    ipaddr reply_from;
    std::string unanswered;          // what the timeout prints
  };
  const reply_case cases[] = {
      {"no reply", {"[10.0.0.1]"}, -1, 0, 0, peer_addr, "No reply from 10.0.0.1\n"},
      {"reply in time", {"[10.0.0.1]"}, 5, 0, 0, peer_addr, ""},
      {"reply on the last tick", {"[10.0.0.1]"}, static_cast<int>(ping_wait_ticks) - 1, 0, 0, peer_addr, ""},
      {"reply for another request", {"[10.0.0.1]"}, 5, 0, 1, peer_addr, "No reply from 10.0.0.1\n"},
      {"reply from another host", {"[10.0.0.1]"}, 5, 0, 0, far_addr, "No reply from 10.0.0.1\n"},
      {"tracked reply", {"[10.0.0.1]"}, 5, 1, 0, peer_addr, "No reply from 10.0.0.1\n"},
      {"two requests, one reply", {"[10.0.0.1]", "[10.0.0.1]"}, 5, 0, 0, peer_addr, "No reply from 10.0.0.1\n"},
      {"two hosts, one answers", {"[10.0.0.1]", "[192.168.5.9]"}, 5, 0, 0, peer_addr, "No reply from 192.168.5.9\n"},
  };
  for (const reply_case& c : cases) {
    SCOPED_TRACE(c.name);
    ip_layer.ping.clock = 4000;
    // The clock stands still between these pings, so two to the same host carry the same sequence
    // number. One reply must end just one of their waits, which leaves a single line for the
    // other.
    for (const std::string& target : c.pings) EXPECT_EQ(ping({target}), "");
    EXPECT_EQ(take_sent().size(), c.pings.size());
    std::string shown;
    int waited = 0;
    if (c.reply_after >= 0) {
      shown += ticks_shown(c.reply_after);
      waited = c.reply_after;
      std::string line = reply(c.reply_id, static_cast<uint16_t>(4000 + c.reply_seq_offset), c.reply_from);
      EXPECT_NE(line.find(": echo reply id "), std::string::npos) << line;
    }
    // Whatever was spent before the reply is taken off, so each case stands one tick short of the
    // timeout here: with a reply after 5 ticks, 5 + (ping_wait_ticks - 1 - 5). The next single
    // tick is then the one that must print.
    shown += ticks_shown(static_cast<int>(ping_wait_ticks) - 1 - waited);
    EXPECT_EQ(shown, "") << "nothing is said before the time is up";
    EXPECT_EQ(ticks_shown(1), c.unanswered);
    EXPECT_EQ(ticks_shown(3 * static_cast<int>(ping_wait_ticks)), "") << "said once";
    EXPECT_EQ(ip_layer.ping.waits, nullptr);
  }
}

// A reply after the time is up is still shown as the reply it is.
TEST_F(PingTest, a_late_reply_is_shown_after_the_no_reply_line) {
  ip_layer.ping.clock = 100;
  ping({"[10.0.0.1]"});
  EXPECT_EQ(ticks_shown(static_cast<int>(ping_wait_ticks)), "No reply from 10.0.0.1\n");
  // The round trip is the clock now less the sequence number: 100 + ping_wait_ticks - 100 ticks,
  // turned into milliseconds.
  EXPECT_EQ(reply(0, 100), "10.0.0.1: echo reply id 0 seq 100, " +
                               std::to_string(ping_wait_ticks * ms_per_tick) + " ms\n");
}

// An ICMP error about a one-shot request, quoting it, says so at once and
// ends its wait; one about no waiting request (another sequence number, a
// tracked request) says nothing.
TEST_F(PingTest, one_shot_answered_by_unreachable_says_so) {
  struct error_case {
    const char* name;
    uint8_t type, code;
    uint16_t seq_offset;
    bool tracked;
    std::string shown;  // at once
  };
  const error_case cases[] = {
      {"net", icmp_dest_unreach, unreach_net, 0, false, "192.168.5.9: Network unreachable (from 10.0.0.1)\n"},
      {"host", icmp_dest_unreach, unreach_host, 0, false, "192.168.5.9: Host unreachable (from 10.0.0.1)\n"},
      {"prohibited", icmp_dest_unreach, 13, 0, false, "192.168.5.9: code 13 unreachable (from 10.0.0.1)\n"},
      {"time exceeded", icmp_time_exceed, 0, 0, false, "192.168.5.9: Time-to-live time exceeded (from 10.0.0.1)\n"},
      {"another request", icmp_dest_unreach, unreach_net, 1, false, ""},
      {"a tracked request", icmp_dest_unreach, unreach_net, 0, true, ""},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.name);
    ip_layer.ping.clock = 4000;
    EXPECT_EQ(ping({"[192.168.5.9]"}), "");
    auto out = take_sent();
    ASSERT_EQ(out.size(), 1u);
    // The router quotes the request's header and its first 8 bytes.
    bytes quoted(out[0].raw.begin(), out[0].raw.begin() + 28);
    // The quoted ICMP header starts at byte 20, with the id at 24 and 25 and the sequence number
    // at 26 and 27, high byte first. Adding to the low bytes is enough: id 0 becomes 1, and 4000
    // (0FA0h) becomes 4001 without a carry.
    quoted[20 + 5] = static_cast<uint8_t>(quoted[20 + 5] + c.tracked);  // echo id
    quoted[20 + 7] = static_cast<uint8_t>(quoted[20 + 7] + c.seq_offset);
    dgram d;
    d.data = icmp_message(c.type, c.code, 0, 0, quoted);
    EXPECT_EQ(capture_stdout([&] { arrive(d); }), c.shown);
    EXPECT_EQ(take_sent().size(), 0u) << "no error about an error";
    // No ticks pass while the error arrives, so this is the full wait since sending. A request the
    // error did not match must still time out as usual.
    std::string later = ticks_shown(static_cast<int>(ping_wait_ticks));
    EXPECT_EQ(later, c.shown.empty() ? "No reply from 192.168.5.9\n" : "") << "the wait ended with the error";
    EXPECT_EQ(ip_layer.ping.waits, nullptr);
  }
}

TEST_F(PingTest, listing_without_hosts_is_the_heading_alone) { EXPECT_EQ(ping({}), heading); }

TEST_F(PingTest, interval_sends_at_once_and_then_every_90_ticks_for_5_seconds) {
  ip_layer.ping.clock = 1000;
  EXPECT_EQ(ping({"[10.0.0.1]", "5"}), "");
  auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dest(), peer_addr);
  EXPECT_EQ(out[0].length(), 28);
  EXPECT_EQ(out[0].data(), icmp_message(icmp_echo, 0, 1, 1000));
  EXPECT_EQ(ping({}), heading + "10.0.0.1               1       0   0         0         5\n");
  // A tick is 55 ms, so 5 s is 5000 / 55 = 90 ticks, rounded down. One tick short of that nothing
  // may leave.
  ticks(89);
  EXPECT_TRUE(take_sent().empty());
  ticks(1);
  out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data(), icmp_message(icmp_echo, 0, 1, 1090));
  // A tracked reply two ticks later is counted, not shown.
  ticks(2);
  EXPECT_EQ(reply(1, 1090), "");
  // One reply to two requests is 50 per cent, and two ticks of 55 ms make the 110.
  EXPECT_EQ(ping({}), heading + "10.0.0.1               2       1  50       110         5\n");
  EXPECT_EQ(ip_layer.icmp.out_count[icmp_echo], 2);
}

// An entry that has sent nothing yet (one made by ping_add alone) lists 0
// per cent instead of dividing by zero.
TEST_F(PingTest, listing_an_entry_with_nothing_sent_shows_zero_per_cent) {
  ping_entry* e = ping_add(peer_addr);
  ASSERT_TRUE(e);
  e->received = 3;  // a reply counted against no request at all
  EXPECT_EQ(ping({}), heading + "10.0.0.1               0       3   0         0         0\n");
  ping({"clear"});
}

TEST_F(PingTest, new_interval_keeps_the_counts) {
  ping({"[10.0.0.1]", "5"});
  ping({"[10.0.0.1]", "60"});
  EXPECT_EQ(ping({}), heading + "10.0.0.1               2       0   0         0        60\n");
  take_sent();
  // The new interval must replace the old timer, not join it: a 5 s timer still running would send
  // 12 more requests in these 1090 ticks.
  ticks(1090);
  EXPECT_EQ(take_sent().size(), 1u) << "60 s is 1090 ticks";
}

TEST_F(PingTest, interval_0_sends_one_counted_request_and_no_more) {
  ping({"[10.0.0.1]", "0"});
  EXPECT_EQ(take_sent().size(), 1u);
  // Interval 0 makes an entry but starts no repeating timer, so even 110 s of ticks bring no
  // second request.
  ticks(2000);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(ping({}), heading + "10.0.0.1               1       0   0         0         0\n");
}

TEST_F(PingTest, one_shot_reply_is_shown_with_its_round_trip) {
  ip_layer.ping.clock = 700;
  EXPECT_EQ(ping({"[10.0.0.1]"}), "");
  auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data(), icmp_message(icmp_echo, 0, 0, 700));
  ticks(3);
  EXPECT_EQ(reply(0, 700), "10.0.0.1: echo reply id 0 seq 700, 165 ms\n");
  EXPECT_EQ(ping({}), heading) << "a one-shot ping makes no entry";
  // Even for a host with an entry, an untracked reply is shown.
  ping({"[10.0.0.1]", "5"});
  // The clock is at 703 after the three ticks above, hence 0 ms. The id decides, not the host:
  // with id 1 this reply would go into the entry's counts unseen.
  EXPECT_EQ(reply(0, 703), "10.0.0.1: echo reply id 0 seq 703, 0 ms\n");
}

TEST_F(PingTest, clear_forgets_every_host_and_their_replies_are_shown) {
  ping({"[10.0.0.1]", "5"});
  ping({"[10.9.9.9]", "7"});
  ping({"clear"});
  EXPECT_EQ(ping({}), heading);
  ticks(200);
  take_sent();
  // The id is that of a tracked request, but the entry is gone, so the reply is shown like any
  // other. The clock started at 0, and 200 ticks of 55 ms make 11000.
  EXPECT_EQ(reply(1, 0), "10.0.0.1: echo reply id 1 seq 0, 11000 ms\n");
}

TEST_F(PingTest, bad_host_and_bad_interval) {
  int16_t r = 0;
  EXPECT_EQ(ping({"nosuchhost"}, &r), "Host nosuchhost unknown\n");
  EXPECT_EQ(r, 1);
  for (const char* interval : {"-1", "soon", "5s", "4233601", "999999999999"}) {
    // 4233601 is one past the longest interval taken, and 999999999999 does not fit 32 bits. A
    // refused interval must leave no entry and send nothing, which the checks after the loop
    // confirm.
    EXPECT_EQ(ping({"[10.0.0.1]", interval}, &r), std::string("Bad interval ") + interval + "\n");
    EXPECT_EQ(r, 1);
  }
  EXPECT_EQ(ping({}), heading);
  EXPECT_TRUE(take_sent().empty());
  // The longest interval still lists right.
  EXPECT_EQ(ping({"[10.0.0.1]", "4233600"}), "");
  EXPECT_EQ(ping({}), heading + "10.0.0.1               1       0   0         0   4233600\n");
}

// Built on PingTest so that the status tests can make traffic with ping and reply and let time
// pass with ticks.
class IpCmdTest : public PingTest {
 protected:
  std::string ip(std::vector<std::string> args, int16_t* result = nullptr) {
    args.insert(args.begin(), "ip");
    return output_of(cmd_ip, args, result);
  }
};

TEST_F(IpCmdTest, address_and_ttl_are_shown_and_set) {
  int16_t r = 0;
  EXPECT_EQ(ip({"address"}), "10.0.0.2\n");
  EXPECT_EQ(ip({"address", "[10.1.2.3]"}), "");
  EXPECT_EQ(ip_layer.local_address, 0x0A010203u);
  EXPECT_EQ(ip({"a"}), "10.1.2.3\n") << "any prefix of a subcommand";
  EXPECT_EQ(ip({"address", "nosuchhost"}, &r), "Unknown host nosuchhost\n");
  EXPECT_EQ(r, 1);
  EXPECT_EQ(ip_layer.local_address, 0x0A010203u);

  EXPECT_EQ(ip({"ttl"}), "255\n");
  EXPECT_EQ(ip({"ttl", "64"}), "");
  EXPECT_EQ(ip({"ttl"}), "64\n");
  // A value out of range is refused and changes nothing.
  for (const char* bad : {"300", "256", "0", "-1", "4294967340", "6x", ""}) {
    // Some of these would pass if cut down before the range check: 4294967340 is 2^32 + 44, and
    // 300 in 8 bits is also 44.
    EXPECT_EQ(ip({"ttl", bad}, &r), std::string("Bad value: ") + bad + " (1 to 255)\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(ip({"ttl"}), "64\n") << bad;
  }
  EXPECT_EQ(ip({"address", "[10.0.0.256]"}, &r),
            "Bad address [10.0.0.256]: four numbers from 0 to 255, such as [10.0.0.1]\n");
  EXPECT_EQ(r, 1);
  EXPECT_EQ(ip_layer.local_address, 0x0A010203u) << "a bad address changes nothing";
  EXPECT_EQ(ip({"bogus"}), "ip subcommands: address status ttl reasm\n");
}

TEST_F(IpCmdTest, reasm_limit_is_shown_and_set) {
  // The limit belongs to the shared ip_layer, so it is put back at the end. The checks between are
  // EXPECTs, which carry on after a failure and so still reach that line.
  const uint32_t saved = ip_layer.reasm.max_bytes;
  int16_t r = 0;
  EXPECT_EQ(ip({"reasm"}), "131072\n");
  EXPECT_EQ(ip({"reasm", "65536"}), "");
  EXPECT_EQ(ip_layer.reasm.max_bytes, 65536u);
  EXPECT_EQ(ip({"r"}), "65536\n") << "no other subcommand starts with r";
  for (const char* bad : {"0", "-5", "12x", "", "4294967296"}) {
    // 4294967296 is 2^32, one past the largest value taken; cut to 32 bits it would be 0.
    EXPECT_EQ(ip({"reasm", bad}, &r), std::string("Bad value: ") + bad + " (1 to 4294967295)\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(ip_layer.reasm.max_bytes, 65536u) << bad;
  }
  ip_layer.reasm.max_bytes = saved;
}

TEST_F(IpCmdTest, status_shows_the_counters_and_the_types_seen) {
  ping({"[10.0.0.1]"});
  EXPECT_EQ(ip({"status"}),
            "IP: total 1 runt 0 len err 0 vers err 0 chksum err 0 badproto 0\n"
            "ICMP: chksum err 0 no space 0 icmp 0 bdcsts 0 limited 0\n"
            "type  rcvd  sent\n"
            "8     0     1       Echo Request\n"
            "UDP: rcvd 0 sent 0 chksum err 0 len err 0 no port 0\n");
  reply(0, 0);
  dgram bad;
  bad.bad_checksum = true;
  arrive(bad);
  dgram odd;
  odd.protocol = 99;
  odd.data = {1};
  arrive(odd);
  // Set by hand, since a row needs only a count that is not zero; types with nothing received or
  // sent are left out of the table.
  ip_layer.icmp.in_count[9] = 2;  // a type without a name
  // The total takes in what this host sends: the ping, its reply, the datagram with the bad
  // checksum, the one of protocol 99 and the unreachable that answers it make 5. The bad checksum
  // gets no answer, so type 3 shows one sent.
  EXPECT_EQ(ip({"st"}),
            "IP: total 5 runt 0 len err 0 vers err 0 chksum err 1 badproto 1\n"
            "ICMP: chksum err 0 no space 0 icmp 0 bdcsts 0 limited 0\n"
            "type  rcvd  sent\n"
            "0     1     0       Echo Reply\n"
            "3     0     1       Unreachable\n"
            "8     0     1       Echo Request\n"
            "9     2     0     \n"
            "UDP: rcvd 0 sent 0 chksum err 0 len err 0 no port 0\n");
}

TEST_F(IpCmdTest, status_lists_datagrams_being_reassembled) {
  dgram d;
  // Offsets count in eights: field 1 with 8 bytes covers 8 to 16, and field 4 below covers 32 to
  // 40. The gap between them keeps two lines in the list.
  d.flags_offset = ip_flag_mf | 1;
  d.data = bytes(8, 0);
  arrive(d);
  d.flags_offset = ip_flag_mf | 4;
  arrive(d);
  ticks(40);
  // Both fragments say more follow, so the full length is not known yet and len is 0. Nothing has
  // been handed on to ICMP either, which leaves the table of types empty.
  EXPECT_EQ(ip({"status"}),
            "IP: total 2 runt 0 len err 0 vers err 0 chksum err 0 badproto 0\n"
            "Reassembly fragments:\n"
            "src 10.0.0.1 dest 10.0.0.2 id 4660 pctl 1 time 500 len 0\n"
            " offset 8 last 16\n"
            " offset 32 last 40\n"
            "ICMP: chksum err 0 no space 0 icmp 0 bdcsts 0 limited 0\n"
            "type  rcvd  sent\n"
            "UDP: rcvd 0 sent 0 chksum err 0 len err 0 no port 0\n");
}

}  // namespace
}  // namespace tessary::test
