// Reading the server's reply lines: the reply code and whether a line ends
// a reply, and the figures some replies carry (the passive addresses of
// 227 and 229, the size of 213, the "(N bytes)" of a 150). Every reader
// takes a NUL-terminated line, looks at no byte past its end, and refuses
// numbers that do not fit their field.
#pragma once
#include <cstdint>

#include "core/addr.h"

namespace tessary {

// The code of a reply line: its first three characters when they are
// digits, the first of them 1 to 5; else 0.
uint16_t ftpc_reply_code(const char* line);

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the six numbers found
// from the first digit after the code on, each 0..255; the port must not
// be 0.
bool ftpc_parse_pasv(const char* line, ipaddr* address, uint16_t* port);

// "229 Entering Extended Passive Mode (|||port|)": within the parentheses
// a delimiter (any printable character but a digit), two empty fields,
// the port (1..65535) and the delimiter again.
bool ftpc_parse_epsv(const char* line, uint16_t* port);

// "213 N": the size a SIZE command asked for.
bool ftpc_parse_size(const char* line, uint32_t* size);

// A 150 reply's "(N bytes)", wherever it stands in the line.
bool ftpc_parse_bytes_note(const char* line, uint32_t* size);

}  // namespace tessary
