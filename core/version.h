// The program's version, shown at start-up, by --version and in the FTP
// server's greeting.
#pragma once

namespace tessary {

inline constexpr const char* version_text = "0.2 Brandle slip only (890421.1)";

}  // namespace tessary
