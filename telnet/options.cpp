// Option negotiation: the answers to WILL, WONT, DO and DONT.
//
// The client offers nothing of its own. It lets the host perform
// TRANSMIT-BINARY, ECHO (unless echo is refused) and SUPPRESS-GO-AHEAD, and
// refuses everything else. As RFC 1143 has it, only a change of state is
// answered: a request for what is already in force, and a refusal of what
// is not (WONT or DONT of an option that is off), get no answer. A request
// refused once is not answered again, and the options of the table, which
// a peer can turn on and off, are answered at most telnet_answers_max
// times: no peer can keep the two sides exchanging commands for ever.
#include "services/console.h"
#include "services/services_state.h"
#include "telnet/telnet.h"

namespace tessary {

namespace {
bool in_table(uint8_t option) { return option < telnet_nopts; }
bool accepted(uint8_t option) { return option == opt_binary || option == opt_echo || option == opt_sga; }

bool marked(const uint8_t (&bits)[32], uint8_t option) { return bits[option >> 3] & (1u << (option & 7)); }
void mark(uint8_t (&bits)[32], uint8_t option) { bits[option >> 3] = static_cast<uint8_t>(bits[option >> 3] | (1u << (option & 7))); }

// A refusal, the first time only.
telnet_answer refuse(uint8_t (&refused)[32], uint8_t option, uint8_t reply) {
  if (marked(refused, option)) return {0, 0};
  mark(refused, option);
  return {reply, 0};
}

// An answer about an option of the table, while its share lasts; the
// editor's change stands either way.
telnet_answer counted(telnet& t, uint8_t option, telnet_answer a) {
  if (t.answers[option] >= telnet_answers_max) return {0, a.editor};
  ++t.answers[option];
  return a;
}
}  // namespace

telnet_answer telnet_will(telnet& t, uint8_t option) {
  if (!accepted(option) || (option == opt_echo && services_layer.echo_refuse)) {
    if (in_table(option) && t.remote_opts[option]) return {0, 0};
    return refuse(t.refused_will, option, tel_dont);
  }
  if (t.remote_opts[option]) return {0, 0};
  t.remote_opts[option] = 1;
  return counted(t, option, {tel_do, static_cast<int16_t>(option == opt_echo ? edit_raw : 0)});
}

telnet_answer telnet_wont(telnet& t, uint8_t option) {
  if (!in_table(option) || !t.remote_opts[option]) return {0, 0};
  t.remote_opts[option] = 0;
  return counted(t, option, {tel_dont, static_cast<int16_t>(option == opt_echo ? edit_cooked : 0)});
}

telnet_answer telnet_do(telnet& t, uint8_t option) {
  if (in_table(option) && t.local_opts[option]) return {0, 0};
  return refuse(t.refused_do, option, tel_wont);
}

telnet_answer telnet_dont(telnet& t, uint8_t option) {
  if (!in_table(option) || !t.local_opts[option]) return {0, 0};
  t.local_opts[option] = 0;
  return counted(t, option, {tel_wont, 0});
}

}  // namespace tessary
