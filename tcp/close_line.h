// What the clients print about a connection that could not be opened or
// has ended: the Telnet and FTP clients show the same texts.
#pragma once
#include <cstdint>

namespace tessary {

struct tcb;

// The reason tcp_open gave (tcp_layer.last_error) as a few words.
const char* tcp_open_error_text(uint16_t code);
// The closing line: state, reason and, for ICMP, its cause, e.g.
// "Closed (ICMP: port unreachable)" or "Closed (Normal)".
void tcp_print_close_line(const tcb* t);

}  // namespace tessary
