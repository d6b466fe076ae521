// The Telnet input interpreter, one received byte at a time.
//
// The state lives in the record, so a command split across segments or
// receive calls is completed by the bytes that follow. Subnegotiation is not
// interpreted: after IAC SB the option and the rest are ordinary data.
#include "telnet/telnet.h"

namespace tessary {

namespace {

telnet_action show(uint8_t byte, uint8_t to_record) { return {1, to_record, byte, 0, 0, 0}; }

telnet_action answer(uint8_t option, telnet_answer a) { return {0, 0, 0, a.reply, option, a.editor}; }

}  // namespace

telnet_action telnet_step(telnet& t, uint8_t c) {
  switch (t.state) {
    case ts_data:
      if (c == tel_iac) {
        t.state = ts_iac;
        return {};
      }
      // Outside binary mode the slow path shows seven bits.
      if (!t.remote_opts[opt_binary]) c &= 0x7f;
      return show(c, 1);
    case ts_iac:
      t.state = ts_data;
      switch (c) {
        case tel_will: t.state = ts_will; return {};
        case tel_wont: t.state = ts_wont; return {};
        case tel_do: t.state = ts_do; return {};
        case tel_dont: t.state = ts_dont; return {};
        // IAC IAC is one data byte 255, for the screen only.
        case tel_iac: return show(tel_iac, 0);
        // NOP, GA, SB and the other commands are dropped.
        default: return {};
      }
    case ts_will: t.state = ts_data; return answer(c, telnet_will(t, c));
    case ts_wont: t.state = ts_data; return answer(c, telnet_wont(t, c));
    case ts_do: t.state = ts_data; return answer(c, telnet_do(t, c));
    case ts_dont: t.state = ts_data; return answer(c, telnet_dont(t, c));
    default:
      // A state the interpreter never sets: start over with plain data.
      t.state = ts_data;
      return telnet_step(t, c);
  }
}

}  // namespace tessary
