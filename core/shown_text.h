// Text from the network made safe for the operator's screen: every byte
// that a terminal could take as a control is shown as \xNN (two lower-case
// hex digits) instead. That is each C0 control (0x00-0x1f, ESC among them),
// DEL (0x7f) and each C1 control, both as a lone byte (0x80-0x9f, 0x9b the
// 8-bit CSI among them) and in its UTF-8 form (0xc2 0x80 to 0xc2 0x9f, which
// a UTF-8 terminal takes as the same control). Other bytes pass: printable
// ASCII, whole UTF-8 sequences of U+00A0 and above, and lone bytes from
// 0xa0 up (Latin-1 text). A Telnet session's own data is meant for the
// terminal and does not come through here.
#pragma once
#include <cstddef>

namespace tessary {

// The room a shown copy of len bytes may need, its NUL included.
constexpr std::size_t shown_size(std::size_t len) { return len * 4 + 1; }

// Writes the shown form of text[0, len) into out (size bytes, at least 1),
// cut before an escape or a sequence that would not fit; returns the
// bytes written, the NUL not counted.
std::size_t shown_text(char* out, std::size_t size, const char* text, std::size_t len);

// The same for a NUL-ended text (none shows as empty).
std::size_t shown_text(char* out, std::size_t size, const char* text);

// Writes the shown form of text[0, len) to the console's stream; keep
// names bytes that pass as they are besides (a line's own LF and TAB).
void shown_write(const char* text, std::size_t len, const char* keep = "");

}  // namespace tessary
