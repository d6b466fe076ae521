// Option negotiation: the answers to WILL, WONT, DO and DONT.
//
// The client offers nothing of its own. It lets the host perform
// TRANSMIT-BINARY, ECHO (unless echo is refused) and SUPPRESS-GO-AHEAD, and
// refuses everything else. A request that matches what is already in force
// gets no answer, so two sides cannot loop on each other.
#include "shell/console.h"
#include "shell/settings.h"
#include "telnet/telnet.h"

namespace tessary {

namespace {
bool in_table(uint8_t option) { return option < telnet_nopts; }
bool accepted(uint8_t option) { return option == opt_binary || option == opt_echo || option == opt_sga; }
}  // namespace

telnet_answer telnet_will(telnet& t, uint8_t option) {
  if (!accepted(option)) return {tel_dont, 0};
  if (t.remote_opts[option]) return {0, 0};
  if (option == opt_echo) {
    if (echo_refuse) return {tel_dont, 0};
    t.remote_opts[option] = 1;
    return {tel_do, edit_raw};
  }
  t.remote_opts[option] = 1;
  return {tel_do, 0};
}

telnet_answer telnet_wont(telnet& t, uint8_t option) {
  if (!in_table(option)) return {tel_dont, 0};
  if (!t.remote_opts[option]) return {0, 0};
  t.remote_opts[option] = 0;
  if (option == opt_echo) return {tel_dont, edit_cooked};
  return {tel_dont, 0};
}

telnet_answer telnet_do(telnet&, uint8_t) { return {tel_wont, 0}; }

telnet_answer telnet_dont(telnet& t, uint8_t option) {
  if (!in_table(option)) return {tel_wont, 0};
  if (!t.local_opts[option]) return {0, 0};
  t.local_opts[option] = 0;
  return {tel_wont, 0};
}

}  // namespace tessary
