// The option answers and the input interpreter, over plain bytes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "services/console.h"
#include "services/services_state.h"
#include "telnet/telnet.h"

namespace tessary {
namespace {

// Checks how the Telnet client answers option requests and strips commands out of received data,
// with plain bytes and no connection. The option tests go through negotiate(), which hands one
// command to the matching telnet function and returns the reply and editor change. The interpreter
// tests go through feed(), which runs telnet_step() byte by byte and gathers the outcome in a
// result. Everything learned from the peer stays in the telnet record, so a fresh one starts each
// case, while echo refusal is a global that echo_setting holds for a scope.
constexpr uint8_t will = tel_will, wont = tel_wont, do_ = tel_do, dont = tel_dont;

// Holds the global refusal for one scope. The old value is saved before the body overwrites it,
// and the destructor puts it back even when a failed ASSERT leaves the test early.
struct echo_setting {
  explicit echo_setting(int16_t refuse) : saved(services_layer.echo_refuse) { services_layer.echo_refuse = refuse; }
  ~echo_setting() { services_layer.echo_refuse = saved; }
  int16_t saved;
};

// Anything other than the first three commands goes to telnet_dont, so callers must pass one of
// the four.
telnet_answer negotiate(telnet& t, uint8_t command, uint8_t option) {
  switch (command) {
    case will: return telnet_will(t, option);
    case wont: return telnet_wont(t, option);
    case do_: return telnet_do(t, option);
    default: return telnet_dont(t, option);
  }
}

// Each row seeds one option's flags, sends one command and compares the answer and the flags left
// behind. In the row for WONT ECHO while the host echoes, remote_opts[1] goes from 1 to 0, the
// reply is DONT and the editor becomes cooked.
TEST(TelnetOptions, each_request_gets_the_answer_of_the_table) {
  struct {
    const char* what;
    uint8_t command, option;
    uint8_t remote_before, local_before;
    // Written to services_layer.echo_refuse for this row only; 1 turns the answer to WILL ECHO
    // from DO into DONT.
    int16_t refuse;
    // 0 means that nothing is sent back.
    uint8_t reply;
    // 0 means that the editor is left as it is.
    int16_t editor;
    uint8_t remote_after;
  } cases[] = {
      {"WILL ECHO is taken and makes the editor raw", will, 1, 0, 0, 0, do_, edit_raw, 1},
      {"a second WILL ECHO gets no answer", will, 1, 1, 0, 0, 0, 0, 1},
      {"WILL ECHO while echo is refused", will, 1, 0, 0, 1, dont, 0, 0},
      {"WILL BINARY is taken", will, 0, 0, 0, 0, do_, 0, 1},
      {"WILL SGA is taken", will, 3, 0, 0, 0, do_, 0, 1},
      {"WILL SGA again gets no answer", will, 3, 1, 0, 0, 0, 0, 1},
      {"WILL 2 is refused", will, 2, 0, 0, 0, dont, 0, 0},
      {"WILL 5 is refused", will, 5, 0, 0, 0, dont, 0, 0},
      {"WILL 24 is refused", will, 24, 0, 0, 0, dont, 0, 0},
      {"WONT ECHO while the host echoes", wont, 1, 1, 0, 0, dont, edit_cooked, 0},
      {"WONT ECHO while echo is off gets no answer", wont, 1, 0, 0, 0, 0, 0, 0},
      {"WONT SGA while in force", wont, 3, 1, 0, 0, dont, 0, 0},
      {"WONT 5 while off", wont, 5, 0, 0, 0, 0, 0, 0},
      {"WONT 24, never on, gets no answer", wont, 24, 0, 0, 0, 0, 0, 0},
      {"WONT 6, never on, gets no answer", wont, 6, 0, 0, 0, 0, 0, 0},
      {"DO ECHO is refused", do_, 1, 0, 0, 0, wont, 0, 0},
      {"DO BINARY is refused", do_, 0, 0, 0, 0, wont, 0, 0},
      {"DO SGA is refused", do_, 3, 0, 0, 0, wont, 0, 0},
      {"DO 24 is refused", do_, 24, 0, 0, 0, wont, 0, 0},
      {"DONT 0 to 5 while off gets no answer", dont, 3, 0, 0, 0, 0, 0, 0},
      {"DONT 5 while on", dont, 5, 0, 1, 0, wont, 0, 0},
      {"DONT 6, never on, gets no answer", dont, 6, 0, 0, 0, 0, 0, 0},
      {"DONT 255, never on, gets no answer", dont, 255, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    echo_setting setting(c.refuse);
    telnet t{};
    // An option number at or past telnet_nopts has no slot in either array, so the seeding here
    // and the flag checks below both skip it; the reply is still compared.
    if (c.option < telnet_nopts) {
      t.remote_opts[c.option] = c.remote_before;
      t.local_opts[c.option] = c.local_before;
    }
    telnet_answer a = negotiate(t, c.command, c.option);
    EXPECT_EQ(a.reply, c.reply) << c.what;
    EXPECT_EQ(a.editor, c.editor) << c.what;
    if (c.option < telnet_nopts) {
      EXPECT_EQ(t.remote_opts[c.option], c.remote_after) << c.what;
      // The DONT 5 row is the one that starts with the local flag at 1, so there this check shows
      // that the flag was cleared; in the other rows it shows that nothing set it.
      EXPECT_EQ(t.local_opts[c.option], 0) << c.what << ": this side never performs an option";
    }
  }
}

// A peer that answers each of our commands by a rule of its own, after
// opening with requests about options in and out of the table. Peers that
// agree, refuse or echo get one answer per option and then silence; one
// that asks again after each refusal, or contradicts itself in its opening
// and then acknowledges every answer, is answered a bounded number of
// times, and the exchange ends.
TEST(TelnetOptions, peers_that_agree_refuse_or_echo_get_at_most_one_round_per_option) {
  using rule = uint8_t (*)(uint8_t ours);
  // Each rule tests three commands and lets the last arm take the fourth, here DONT, which is
  // acknowledged with WONT.
  const rule agreeing = [](uint8_t c) -> uint8_t { return c == will ? do_ : c == do_ ? will : c == wont ? dont : wont; };
  const rule refusing = [](uint8_t c) -> uint8_t { return c == will ? dont : c == do_ ? wont : c == wont ? dont : wont; };
  const rule echoing = [](uint8_t c) -> uint8_t { return c; };
  // Repeats whatever was refused: DO 24 draws our WONT 24, which brings DO 24 again. Such an
  // exchange ends only when our side stops answering.
  const rule asking_again = [](uint8_t c) -> uint8_t {
    return c == wont ? do_ : c == dont ? will : c == do_ ? wont : dont;
  };
  using commands = std::vector<std::pair<uint8_t, uint8_t>>;
  // One request about each option, as a host's opening has it.
  const commands opening = {{do_, 24}, {do_, 31}, {will, 1}, {will, 3}, {will, 0}, {will, 34},
                            {will, 200}, {dont, 5}, {wont, 6}, {will, 2}, {do_, 255}};
  // The same, with each option of the table also asked the other way.
  commands contradicting = opening;
  // These come after the WILLs of the opening, so in round one option 1 is turned on (DO) and then
  // off (DONT). The agreeing peer sends back WILL and WONT, which flip the flag twice more, and
  // only the cap on answers stops the cycle.
  for (uint8_t option : {0, 1, 3}) contradicting.emplace_back(wont, option);
  struct peer_case {
    const char* what;
    rule reply;            // the peer's answer to each of ours (0: none)
    const commands* first; // what it opens with
    int max_per_option;    // our answers about any one option
  } peers[] = {
      {"always agreeing", agreeing, &opening, 1},
      {"always refusing", refusing, &opening, 2},  // DO ECHO refused: WONT ECHO acknowledged once
      // Its echo of our DO is a DO of its own, refused; the WONT that echoes
      // that refusal turns the option off, acknowledged once.
      {"echoing each command back", echoing, &opening, 3},
      {"asking again after each refusal", asking_again, &opening, telnet_answers_max},
      {"contradicting itself, then agreeing", agreeing, &contradicting, telnet_answers_max},
  };
  for (const auto& p : peers) {
    SCOPED_TRACE(p.what);
    echo_setting setting(0);
    telnet t{};
    // A copy, because the list is replaced after each round and the opening is shared by several
    // peers.
    commands from_peer = *p.first;
    int per_option[256] = {};
    int rounds = 0;
    // The limit of 1000 rounds turns an endless exchange into a failed check below instead of a
    // test that hangs.
    while (!from_peer.empty() && rounds < 1000) {
      rounds++;
      commands next;
      for (auto [command, option] : from_peer) {
        telnet_answer a = negotiate(t, command, option);
        // No answer means that the peer has nothing to react to, so this option's chain ends here
        // unless another command about it is queued.
        if (!a.reply) continue;
        per_option[option]++;
        if (uint8_t back = p.reply(a.reply)) next.emplace_back(back, option);
      }
      // The next round holds only the peer's reactions to this round's answers, in the order they
      // were given. The telnet record is kept, so flags carry over between rounds.
      from_peer = next;
    }
    EXPECT_TRUE(from_peer.empty()) << "still negotiating after " << rounds << " rounds";
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256.
    for (int option = 0; option < 256; option++)
      EXPECT_LE(per_option[option], p.max_per_option) << "option " << option;
    // The upper bounds alone would also pass if nothing were ever answered; this rules that out.
    EXPECT_GE(per_option[24], 1) << "a request is answered";
  }
}

// What the interpreter made of a byte stream.
struct result {
  // The record gets only shown bytes that are also marked to_record, so it can be shorter than the
  // screen text.
  std::string screen, record;
  std::vector<std::pair<uint8_t, uint8_t>> replies;
  // The last editor change asked for, or 0 if there was none.
  int16_t editor = 0;
};

// Can be called repeatedly with the same telnet and result: the interpreter's state lives in t,
// and r is appended to, so a command may begin in one call and end in the next.
void feed(telnet& t, const std::string& bytes, result& r) {
  // Unsigned, so that byte 255 arrives as 255 and not as -1 where char is signed.
  for (unsigned char c : bytes) {
    telnet_action a = telnet_step(t, c);
    if (a.show) r.screen += static_cast<char>(a.byte);
    if (a.show && a.to_record) r.record += static_cast<char>(a.byte);
    if (a.reply) r.replies.emplace_back(a.reply, a.option);
    if (a.editor) r.editor = a.editor;
  }
}

// Appends one char at a time, so a 0 in the list becomes part of the string instead of ending it,
// as the CR NUL row needs.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

TEST(TelnetInterpreter, commands_are_taken_out_of_the_data) {
  struct {
    const char* what;
    std::string in;
    uint8_t binary;
    std::string screen, record;
    std::vector<std::pair<uint8_t, uint8_t>> replies;
  } cases[] = {
      {"plain text", "login: ", 0, "login: ", "login: ", {}},
      {"IAC IAC is one 255 on the screen only", bytes({'a', 255, 255, 'b'}), 0, bytes({'a', 255, 'b'}), "ab", {}},
      {"GA and NOP show nothing", bytes({'x', 255, 249, 255, 241, 'y'}), 0, "xy", "xy", {}},
      {"after IAC SB the rest shows as data", bytes({255, 250, 24, 1, 255, 240, 'z'}), 0, bytes({24, 1, 'z'}),
       bytes({24, 1, 'z'}), {}},
      {"CR NUL and CR LF are plain data", bytes({'a', 13, 0, 'b', 13, 10}), 0, bytes({'a', 13, 0, 'b', 13, 10}),
       bytes({'a', 13, 0, 'b', 13, 10}), {}},
      {"the slow path shows seven bits", bytes({0xe9, 200, 254}), 0, bytes({0x69, 72, 126}), bytes({0x69, 72, 126}), {}},
      {"binary mode keeps eight bits", bytes({0xe9, 200, 254}), 1, bytes({0xe9, 200, 254}), bytes({0xe9, 200, 254}), {}},
      {"a login's opening requests", bytes({255, 253, 24, 255, 253, 32, 255, 251, 1, 255, 251, 3, 'L'}), 0, "L", "L",
       {{wont, 24}, {wont, 32}, {do_, 1}, {do_, 3}}},
  };
  for (const auto& c : cases) {
    echo_setting setting(0);
    telnet t{};
    // Sets the flag directly instead of negotiating, so no reply lands in the result. With it at
    // 0, the high bit is dropped: 0xe9 becomes 0x69, 200 becomes 72 and 254 becomes 126.
    t.remote_opts[opt_binary] = c.binary;
    result r;
    feed(t, c.in, r);
    EXPECT_EQ(r.screen, c.screen) << c.what;
    EXPECT_EQ(r.record, c.record) << c.what;
    EXPECT_EQ(r.replies, c.replies) << c.what;
    // Each input ends on a whole command or a data byte, so the interpreter must be back in its
    // data state.
    EXPECT_EQ(t.state, ts_data) << c.what;
  }
}

TEST(TelnetInterpreter, a_command_split_across_calls_is_completed_by_the_next_bytes) {
  echo_setting setting(0);
  const std::string whole = bytes({'a', 255, 251, 1, 'b', 255, 255, 'c', 255, 252, 1, 'd'});
  // The cuts at 0 and at the full 12 bytes leave one half empty. A cut at 2 ends the first call
  // right after the IAC, so the second begins with 251 and must still read it as WILL.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    telnet t{};
    result r;
    feed(t, whole.substr(0, cut), r);
    feed(t, whole.substr(cut), r);
    // The doubled 255 shows up once here but is absent from the record checked next.
    EXPECT_EQ(r.screen, bytes({'a', 'b', 255, 'c', 'd'})) << "cut at " << cut;
    EXPECT_EQ(r.record, "abcd") << "cut at " << cut;
    std::vector<std::pair<uint8_t, uint8_t>> want{{do_, 1}, {dont, 1}};
    EXPECT_EQ(r.replies, want) << "cut at " << cut;
    EXPECT_EQ(r.editor, edit_cooked) << "the later WONT ECHO wins";
    EXPECT_EQ(t.remote_opts[opt_echo], 0);
  }
}

TEST(TelnetInterpreter, echo_offer_switches_the_editor_unless_refused) {
  for (int16_t refuse : {0, 1}) {
    echo_setting setting(refuse);
    telnet t{};
    result r;
    feed(t, bytes({255, 251, 1}), r);
    // An ASSERT, because the next line reads replies[0], which must exist.
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0].first, refuse ? dont : do_);
    EXPECT_EQ(r.editor, refuse ? 0 : edit_raw);
    EXPECT_EQ(t.remote_opts[opt_echo], refuse ? 0 : 1);
  }
}

}  // namespace
}  // namespace tessary
