// Drive root stand-in: DOS paths resolved inside TESSARY_ROOT.
//
// "/" and "\" both separate components; a path that begins with one starts
// at the root, any other at the current directory, which is the root. Each
// component matches an existing entry exactly, or else the first entry in
// byte order that matches it case-insensitively; new names are created as
// given. ".." at the root stays at the root, and nothing resolves outside
// it: the kernel's confined lookup refuses a symbolic link that leaves the
// root as if the file did not exist.
#pragma once
#include <cstdio>
#include <string>

namespace tessary {

// Opens the root once (TESSARY_ROOT, or the working directory); returns
// false with errno set when it cannot be opened.
bool droot_init();
// The root's descriptor, and its directory name for messages.
int droot_fd();
const char* droot_name();

// Drops a drive prefix "A:" to "Z:" (there is one drive).
const char* dos_drop_drive(const char* path);

// The path relative to the root after case matching, or false when a
// component (other than the last, when it may be created) does not exist.
// Dot-dot components are applied before the lookup.
bool dos_resolve(const char* path, std::string& out, bool last_may_be_new);

// fopen inside the root. Modes as the C library's ("r", "w", "a", "r+",
// with or without "b"). Text-mode reads turn CR LF into LF and end at a
// Ctrl-Z byte; writes are unchanged either way.
FILE* dos_fopen(const char* path, const char* mode);
// Opens a descriptor inside the root with the kernel's confined lookup.
int dos_open(const char* path, int flags, int mode);

}  // namespace tessary
