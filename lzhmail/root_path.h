// Drive root stand-in for lzhmail: DOS paths resolved inside LZHMAIL_ROOT.
//
// LZHMAIL_ROOT (unset or empty: the working directory) stands for the root
// of the DOS drive. "/" and "\" both separate components, a drive prefix
// "A:" to "Z:" is dropped, every path starts at the root, and ".." at the
// root stays there. Each component matches an existing entry of the same
// name exactly, or else the first entry (in byte order) that matches it
// case-insensitively. The kernel's confined lookup (openat2 with
// RESOLVE_IN_ROOT) does the opening, so a symbolic link is followed as if
// the root were "/" and nothing resolves outside it.
#pragma once
#include <string>
#include <string_view>

namespace tessary::lzhmail {

// Opens `dir` as the root (in place of any root opened before); false with
// errno set when it cannot be opened. The stand-in passes LZHMAIL_ROOT,
// or "." when that is unset or empty.
bool root_open(const char* dir);
int root_fd();
// The root's directory name, for messages.
const std::string& root_name();

// The path relative to the root after dropping the drive, applying "." and
// "..", and matching each component's case against what exists; "." for the
// root itself.
std::string root_resolve(std::string_view dos_path);

// Opens a DOS path inside the root with the given open flags; -1 with errno
// set on failure (EBADF when no root is open).
int root_open_path(std::string_view dos_path, int flags);

}  // namespace tessary::lzhmail
